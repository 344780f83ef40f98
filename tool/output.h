// SPDX-License-Identifier: MIT
// output.h: standard output and the -a descriptor, never stuck. Log lines
// are gathered in a buffer and written when it is full and before the run
// waits for input. A write to an output that can block (a pipe nobody
// empties) waits for room, making the checkpoints and the hand-overs of
// the lock that come due (waitlimit()), until a stop signal comes: then
// the bytes not written are dropped and false returned. A hand-over may
// thus come in the middle of an ID's work: callers hold nothing of the
// index across an output call, and stop the run's work once the lease is
// lost.
#ifndef QUORLIN_TOOL_OUTPUT_H_
#define QUORLIN_TOOL_OUTPUT_H_

#include <cstddef>

namespace quorlin {

// Log lines are gathered in a buffer of this size.
inline constexpr size_t kOutBytes = 65536;

struct outputstate {
	size_t len;         // buf[0, len) is not written yet
	bool poll;          // standard output can block: wait for room first
	bool descpoll;      // the same for the -a descriptor
	bool failed;        // standard output refused a write
	char buf[kOutBytes];
};

extern outputstate output;

// Learns which of standard output and the descriptor can block.
void startoutput();
// Adds n bytes to standard output's buffer, writing it when full.
void out(const char *text, size_t n);
// Writes the buffer out. False once standard output has failed.
bool flushoutput();
// Writes all of n bytes to fd, waiting for room when poll is set. False
// with errno set (EINTR when a stop signal came).
bool fdwrite(int fd, const char *buf, size_t n, bool poll);

}  // namespace quorlin

#endif  // QUORLIN_TOOL_OUTPUT_H_
