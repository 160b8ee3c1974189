#include "util/report.h"

#include <cstdio>

#include "config/service_endpoints.h"
#include "core/env.h"

namespace ovd::util {

void flushPrint(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void flushPrintErr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void sendException(const core::Logger& logger, std::exception_ptr error, const std::string& message,
                   const std::optional<std::string>& action, const std::optional<std::string>& errorPrefix,
                   const PrintFn& print) {
  if (!message.empty() && errorPrefix) {
    print(*errorPrefix + ": " + message);
  } else if (!message.empty()) {
    print(message);
  } else {
    logger.error("Incorrect argument: error={} errorPrefix={}", message, errorPrefix.value_or(""));
  }
  print(action.value_or("Please try again or try later."));
  std::string support = config::serviceEndpoints().supportURL;
  print("");
  print("If you still get the same problem, please contact us at " + support + ".");
  print("We will fix the problem as soon as possible.");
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
