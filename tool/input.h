// SPDX-License-Identifier: MIT
// input.h: reading standard input, in blocks, with the IDs of the lines
// ahead announced to the index.
#ifndef QUORLIN_TOOL_INPUT_H_
#define QUORLIN_TOOL_INPUT_H_

#include <cstddef>

namespace quorlin {

// Size of the input line buffer. It starts with the seven fixed bytes
// "<cancel", so one line of standard input gets kLineBytes - 7 bytes, its
// terminating NUL included.
inline constexpr int kLineBytes = 10000;
inline constexpr int kCancelBytes = 7;
// Standard input is read in blocks of this size.
inline constexpr size_t kInputBlock = 65536;

struct inputstate {
	// inbuf[pos, end) is read but not handed out.
	size_t pos, end;
	// The lines of inbuf before ahead, aheadlines of them not handed out
	// yet, have had their IDs announced to the index.
	size_t ahead;
	int aheadlines;
	bool ended;  // end of input or a read error
	bool error;  // a read error, or the index lost to a failed hand-over
	bool readfailed;  // a read error, reported: the run fails
	// line holds "<cancel" for good: every line is read in behind it, so
	// that the derived cancel ID of a line is made by writing '.' over the
	// ID's '<'.
	char line[kLineBytes];
	char inbuf[kInputBlock];
};

extern inputstate input;

// Puts the defaults back: nothing buffered, "<cancel" in place.
void resetinput();

// Reads one line of standard input into buf, at most limit - 1 bytes and
// up to a newline, and NUL-terminates it. Returns the number of bytes read
// (a NUL byte inside the line counts too); 0 at end of input, on a read
// error and when a stop signal came, also when part of a line came before.
// While it waits for input, it makes the checkpoints and hand-overs that
// come due (waitlimit()).
size_t readinput(char *buf, size_t limit);

}  // namespace quorlin

#endif  // QUORLIN_TOOL_INPUT_H_
