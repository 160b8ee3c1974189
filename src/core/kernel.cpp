#include "core/kernel.h"

#include "core/env.h"
#include "core/event_service.h"
#include "core/logging.h"
#include "core/ovd_event.h"
#include "core/version.h"

namespace ovd::core {

void initKernel() {
  static bool done = false;
  if (done) return;
  done = true;
  // Only the four level names apply here; a logging configuration file (or
  // anything else) is left to the command line's logging set-up.
  if (auto level = getEnv("OVD_LOGGING_LEVEL")) {
    auto parsed = parseLogLevel(*level);
    if (parsed && *parsed != LogLevel::Critical) configureGlobalLogLevel(*parsed);
  }
  applyVersionOverrides();
  EventService::instance();
  registerOvdEvents();
}

}  // namespace ovd::core
