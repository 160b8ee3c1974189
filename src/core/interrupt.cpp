/*
 * Handles Ctrl+C with a signal handler that counts interrupts and writes one byte to a
 * non-blocking self-pipe. Polling code asks interruptRequested or throwIfInterrupted, while
 * waiting code can watch interruptFd or use interruptibleSleep, which wakes early on the pipe.
 * installInterruptHandler must run before the pipe exists; without it, sleeps fall back to usleep
 * in steps of at most 100 ms.
 */
#include "core/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "core/errors.h"

namespace ovd::core {
namespace {

std::atomic<int> interruptCount{0};
std::atomic<bool> taken{false};
int pipeFds[2] = {-1, -1};

void onSigint(int) {
  // fetch_add returns the earlier count, so a second Ctrl+C ends the process at once with status
  // 0.
  if (interruptCount.fetch_add(1) >= 1) _exit(0);
  if (pipeFds[1] >= 0) {
    char c = 1;
    ssize_t ignored = ::write(pipeFds[1], &c, 1);
    (void)ignored;
  }
}

}  // namespace

void installInterruptHandler() {
  // The pipe is created only once; on failure both ends stay -1 and the handler skips the write.
  if (pipeFds[0] < 0 && ::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    pipeFds[0] = pipeFds[1] = -1;
  }
  struct sigaction sa {};
  sa.sa_handler = onSigint;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART makes most interrupted system calls resume instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
}

bool interruptRequested() { return interruptCount.load() > 0; }

void throwIfInterrupted() {
  // exchange lets exactly one caller throw UserInterrupt per interrupt; later calls only return.
  if (interruptCount.load() > 0 && !taken.exchange(true)) throw UserInterrupt();
}

int interruptFd() { return pipeFds[0]; }

void interruptibleSleep(double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    throwIfInterrupted();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    if (pipeFds[0] >= 0) {
      pollfd p{pipeFds[0], POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno != EINTR) return;
    } else {
      ::usleep(static_cast<useconds_t>(std::min<long long>(left.count(), 100) * 1000));
    }
  }
}

void resetInterruptForTests() {
  interruptCount = 0;
  taken = false;
  if (pipeFds[0] >= 0) {
    char buf[16];
    // The read end is non-blocking, so this loop stops once the pipe is empty.
    while (::read(pipeFds[0], buf, sizeof buf) > 0) {
    }
  }
}

}  // namespace ovd::core
