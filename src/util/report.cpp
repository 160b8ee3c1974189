#include "util/report.h"

#include <cstdio>

#include "config/service_endpoints.h"
#include "core/env.h"

namespace ovd::util {

namespace {
// One line per call, written under the stream's own lock: lines printed from
// several connection threads at once never run into each other.
void printLine(const std::string& text, FILE* stream) {
  flockfile(stream);
  fwrite_unlocked(text.data(), 1, text.size(), stream);
  fputc_unlocked('\n', stream);
  fflush_unlocked(stream);
  funlockfile(stream);
}
}  // namespace

void flushPrint(const std::string& text) { printLine(text, stdout); }

void flushPrintErr(const std::string& text) { printLine(text, stderr); }

namespace {
std::function<std::string(const std::string&)>& translatorSlot() {
  static std::function<std::string(const std::string&)> t;
  return t;
}
}  // namespace

void setTranslator(std::function<std::string(const std::string&)> translator) {
  translatorSlot() = std::move(translator);
}

std::string translate(const std::string& text) {
  const auto& t = translatorSlot();
  return t ? t(text) : text;
}

void sendException(const core::Logger& logger, std::exception_ptr error, const std::string& message,
                   const std::optional<std::string>& action, const std::optional<std::string>& errorPrefix,
                   const PrintFn& print) {
  if (!message.empty() && errorPrefix) {
    print(translateFormat("{prefix}: {error}", fmt::arg("prefix", translate(*errorPrefix)),
                          fmt::arg("error", message)));
  } else if (!message.empty()) {
    print(message);
  } else {
    logger.error("Incorrect argument: error={} errorPrefix={}", message, errorPrefix.value_or(""));
  }
  print(action.value_or(translate("Please try again or try later.")));
  std::string support = config::serviceEndpoints().supportURL;
  print("");
  print(translateFormat("If you still get the same problem, please contact us at {}.", support));
  print(translate("We will fix the problem as soon as possible."));
  print("");
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      logger.exception(message, e);
    } catch (...) {
      logger.error("{}", message);
    }
  } else {
    logger.error("{}", message);
  }
  if (error && core::getEnv("RAISE_EXCEPTION", "") == "True") std::rethrow_exception(error);
}

}  // namespace ovd::util
