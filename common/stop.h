// SPDX-License-Identifier: MIT
// stop.h: SIGINT, SIGTERM and SIGHUP, the signals that stop quorlin, dbz
// backup and the temporary index of dbz build, rebuild and expire. They
// either ask the process to stop (catchstops(): a flag, tested where the
// work can end cleanly, after which the process dies of the same signal so
// that a shell or a supervisor sees what ended it), or run a handler that
// cleans up and dies at once (handlestops()).
#ifndef QUORLIN_COMMON_STOP_H_
#define QUORLIN_COMMON_STOP_H_

#include <ctime>

namespace common {

// Makes the stop signals ask the process to stop, and has SIGXFSZ ignored,
// so that a write that reaches a file-size limit fails and is reported
// instead of killing the process. A stop signal that whoever started the
// process ignores (nohup, a background job) stays ignored.
void catchstops();
// The first stop signal that asked, or 0.
int stopsignal();
// Waits until fd is readable (1), timeout passes (0; nullptr waits without
// limit) or a stop signal comes (-1); waitfd() the same for the poll(2)
// events given.
int waitinput(int fd, const struct timespec *timeout);
int waitfd(int fd, short events, const struct timespec *timeout);
// Ends the process by the signal's default action.
[[noreturn]] void diefrom(int sig);

// Sets handler for the stop signals.
void handlestops(void (*handler)(int));
// Blocks (SIG_BLOCK) or unblocks (SIG_UNBLOCK) the stop signals.
void blockstops(int how);

}  // namespace common

#endif  // QUORLIN_COMMON_STOP_H_
