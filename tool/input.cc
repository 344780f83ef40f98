// SPDX-License-Identifier: MIT
// input.cc: reading standard input. It is read in blocks into input.inbuf
// and lines are copied out of it. Reading it ourselves, not through stdio,
// tells when the next read would wait, which is where a checkpoint, a
// hand-over of the lock or a stop signal must be able to come in.
#include "tool/input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <unistd.h>

#include "common/histread.h"
#include "common/history.h"
#include "common/stop.h"
#include "dbz/dbz.h"
#include "tool/lease.h"
#include "tool/output.h"
#include "tool/record.h"
#include "tool/quorlin.h"

namespace quorlin {

inputstate input;

namespace {

// IDs are announced to the index (dbz_prefetch()) this many lines before
// they are handed out, so that fetching their slots overlaps the work on
// the IDs before them.
constexpr int kAhead = 4;

// Refills the buffer. Returns false at the end of input, on a read error
// and when a stop signal came; stopsignal() tells which.
bool fill() {
	// The log lines of the IDs handled so far go out before the run may
	// wait: one write per block of input.
	flushoutput();
	while (!input.ended) {
		struct timespec left;
		const struct timespec *timeout = waitlimit(&left);
		// A hand-over that failed, here or while the output was written,
		// closed the index: the run ends.
		if (lease.lost) {
			input.ended = input.error = true;
			return false;
		}
		int w = common::waitinput(STDIN_FILENO, timeout);
		if (w < 0)
			return false;
		if (w == 0)
			continue;  // the deadline, tested above
		ssize_t n = read(STDIN_FILENO, input.inbuf, sizeof input.inbuf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			// A read error is no end of input: the IDs behind it were
			// never seen.
			if (n < 0) {
				fprintf(stderr, "stdin: read: %s\n", strerror(errno));
				input.readfailed = true;
			}
			input.ended = true;
			input.error = n < 0;
			break;
		}
		input.pos = 0;
		input.end = static_cast<size_t>(n);
		input.ahead = 0;
		input.aheadlines = 0;
		return true;
	}
	return false;
}

// Announces the IDs of the whole lines that follow in the buffer, up to
// kAhead lines ahead of the ones handed out. The ID is cut from the line
// as the input loop cuts it; a line that holds none is passed over.
void announce() {
	if (input.ahead < input.pos) {
		input.ahead = input.pos;
		input.aheadlines = 0;
	}
	while (input.aheadlines < kAhead && input.ahead < input.end) {
		const char *from = input.inbuf + input.ahead;
		const auto *nl = static_cast<const char *>(
		    memchr(from, '\n', input.end - input.ahead));
		if (nl == nullptr)
			break;
		size_t len = history::inputid(from, static_cast<size_t>(nl - from));
		input.ahead += static_cast<size_t>(nl - from) + 1;
		input.aheadlines++;
		char id[DBZ_MAXLOOKUPKEY];
		if (history::isid(from, len) && len < sizeof id) {
			memcpy(id, from, len);
			id[len] = '\0';
			dbzitem key = dbzidkey(id, len);
			dbz_prefetch(record.rec.index, key.ptr, static_cast<size_t>(key.dsize));
		}
	}
}

}  // namespace

void resetinput() {
	input = inputstate{};
	memcpy(input.line, "<cancel", kCancelBytes);
}

size_t readinput(char *buf, size_t limit) {
	size_t n = 0;
	while (n + 1 < limit) {
		if (input.pos == input.end && !fill()) {
			// A read error or a stop ends the input; what came before
			// it in the line is no line, and no long one either.
			if (input.error || common::stopsignal() != 0)
				n = 0;
			break;
		}
		size_t take = input.end - input.pos;
		if (take > limit - 1 - n)
			take = limit - 1 - n;
		const char *from = input.inbuf + input.pos;
		const char *nl = static_cast<const char *>(memchr(from, '\n', take));
		if (nl != nullptr)
			take = static_cast<size_t>(nl - from) + 1;
		memcpy(buf + n, from, take);
		bool announced = input.pos < input.ahead;
		input.pos += take;
		n += take;
		if (nl != nullptr) {
			if (announced && input.aheadlines > 0)
				input.aheadlines--;
			announce();
			break;
		}
	}
	buf[n] = '\0';
	return n;
}

}  // namespace quorlin
