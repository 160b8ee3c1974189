/*
 * Turns exceptions into message text, rethrowing a captured exception_ptr so its dynamic type can
 * be matched.
 */
#include "core/errors.h"

namespace ovd::core {

std::string describe(const std::exception& error) { return error.what(); }

std::string describeError(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return describe(e);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace ovd::core
