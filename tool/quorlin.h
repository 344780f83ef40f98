// SPDX-License-Identifier: MIT
// quorlin.h: one quorlin run. Its state lies with its owners, each in its
// own file with its procedures:
//   settings.cc the options, fixed once read
//   input.cc    reading standard input
//   output.cc   standard output and the -a descriptor, never stuck
//   record.cc   the history, the recorder and the checkpoints
//   tail.cc     the start-up checks of the history against its index
//   process.cc  cancelling a recorded ID and recording an unseen one
//   lease.cc    the history lock and its hand-over to a maintainer
//   run.cc      start-up, the input loop, the waits and the end of the run
//   quorlin.cc  main(), which calls run()
// The stop signals are common/stop.h's.
#ifndef QUORLIN_TOOL_QUORLIN_H_
#define QUORLIN_TOOL_QUORLIN_H_

#include <ctime>

namespace quorlin {

// Puts every owner's state back to its defaults, so that one process can
// run() more than once (the fuzz target does).
void resetrun();

// The whole command: options, start-up, the input loop and the end.
// Returns the exit status (usage errors exit at once).
int run(int argc, char **argv);

// For a wait (for input, or for room in an output): asks each owner for
// its next deadline, making the checkpoint and the hand-over of the lock
// that are due, and returns the time left until the next of them in
// *left, or nullptr when neither is pending. After a hand-over that
// failed (lease.lost) no more come due; the caller ends the run at the
// next point where no ID is half handled.
const struct timespec *waitlimit(struct timespec *left);

}  // namespace quorlin

#endif  // QUORLIN_TOOL_QUORLIN_H_
