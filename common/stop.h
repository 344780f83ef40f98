// stop.h: stopping a run safely. SIGINT, SIGTERM and SIGHUP only ask the
// run to stop: the input loop ends after the ID at hand, the index is
// written back and closed, and the process then dies of the same signal.
#ifndef QUORLIN_TOOL_STOP_H_
#define QUORLIN_TOOL_STOP_H_

#include <ctime>

namespace quorlin {

// Makes SIGINT, SIGTERM and SIGHUP ask the run to stop, and has SIGXFSZ
// ignored.
void catchstops();
// The first signal that asked, or 0.
int stopsignal();
// Waits until fd is readable (1), timeout passes (0; nullptr waits without
// limit) or a stop signal comes (-1); waitfd() the same for the poll(2)
// events given.
int waitinput(int fd, const struct timespec *timeout);
int waitfd(int fd, short events, const struct timespec *timeout);
// Ends the process by the signal's default action.
[[noreturn]] void diefrom(int sig);

}  // namespace quorlin

#endif  // QUORLIN_TOOL_STOP_H_
