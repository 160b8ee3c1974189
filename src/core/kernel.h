// Kernel start-up: version overrides, the start-up log level from
// OVD_LOGGING_LEVEL, and the event service with the whole event catalogue.
#pragma once

namespace ovd::core {

// Idempotent; the first step of the program's start-up.
void initKernel();

}  // namespace ovd::core
