/*
 * Builds once, on first use, the table that maps the names "user" and "password" to HTTPAuth's two
 * members for record conversion.
 */
#include "http/http_auth.h"

namespace ovd::http {

const util::FieldTable<HTTPAuth>& HTTPAuth::recordFields() {
  static const util::FieldTable<HTTPAuth> table{util::field("user", &HTTPAuth::user),
                                                util::field("password", &HTTPAuth::password)};
  return table;
}

}  // namespace ovd::http
