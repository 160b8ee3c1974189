// Ctrl+C handling.
//
// The first SIGINT sets a flag that the main thread turns into a UserInterrupt
// at its next check (throwIfInterrupted, or a wait on interruptFd()); the
// second SIGINT ends the process at once with status 0. Signal handlers can
// only set flags, so long waits of the main thread must check the flag or poll
// the descriptor.
#pragma once

namespace ovd::core {

void installInterruptHandler();
bool interruptRequested();
// Throws UserInterrupt when an interrupt arrived and was not yet taken.
void throwIfInterrupted();
// Readable once an interrupt arrived (a self-pipe); -1 before installation.
int interruptFd();
// Sleeps up to `seconds`, returning early and throwing UserInterrupt on Ctrl+C.
void interruptibleSleep(double seconds);
// Tests only.
void resetInterruptForTests();

}  // namespace ovd::core
