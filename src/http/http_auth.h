// HTTP basic-authentication credentials: those a share demands, or those a
// downloader presents.
#pragma once

#include <optional>
#include <string>

#include "util/record.h"

namespace ovd::http {

struct HTTPAuth {
  std::optional<std::string> user;
  std::optional<std::string> password;

  // Authentication is on when the password is non-empty.
  bool isEnabled() const { return password && !password->empty(); }

  // Fields "user" and "password" for util::toDict / fromDict.
  static const util::FieldTable<HTTPAuth>& recordFields();
};

}  // namespace ovd::http
