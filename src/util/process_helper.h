// Liveness checks and termination of other processes by id, read from /proc.
#pragma once

#include <chrono>

namespace ovd::util {

class ProcessHelper {
 public:
  // True when the process exists and is neither a zombie nor dead. A pid of
  // zero or below, an unknown pid and a process this user may not inspect
  // give false.
  static bool isAlive(int pid);

  // Sends SIGKILL and waits up to `wait` for the process to end (a zombie
  // counts as ended; the parent still has to reap its own child). Returns
  // true when the process is gone or was not running, false when it could not
  // be signalled or outlived the wait. A pid of zero or below is refused
  // (false): those values address process groups, never one process.
  static bool kill(int pid, std::chrono::milliseconds wait = std::chrono::seconds(5));
};

}  // namespace ovd::util
