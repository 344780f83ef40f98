// SPDX-License-Identifier: MIT
// output.cc: standard output and the -a descriptor (see output.h). The log
// is written before the run waits for input, so that a reader of the log
// sees every ID handled while the feed is idle. A write to an output that
// can block waits for room in ppoll(), where a stop signal ends the wait
// and the checkpoints and the hand-overs of the lock still come on time.
#include "tool/output.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/io.h"
#include "common/stop.h"
#include "tool/quorlin.h"
#include "tool/settings.h"

namespace quorlin {

outputstate output;

namespace {

// Whether a write to fd can block for long: a pipe, a socket or a
// terminal. Regular files and devices such as /dev/null take writes at
// once, and are written without a wait first.
bool canblock(int fd) {
	struct stat st;
	if (fd < 0 || fstat(fd, &st) != 0)
		return false;
	return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || isatty(fd);
}

}  // namespace

void startoutput() {
	output.len = 0;
	output.failed = false;
	output.poll = canblock(STDOUT_FILENO);
	output.descpoll = !config.reportonly && canblock(config.descriptor);
}

bool fdwrite(int fd, const char *buf, size_t n, bool poll) {
	if (!poll)
		return common::writefull(fd, buf, n);
	while (n > 0) {
		// Once the output has room, a write of PIPE_BUF bytes at most goes
		// in at once.
		struct timespec left;
		int ready = common::waitfd(fd, POLLOUT, waitlimit(&left));
		if (ready < 0) {
			errno = EINTR;
			return false;
		}
		if (ready == 0)
			continue;
		size_t chunk = n > PIPE_BUF ? PIPE_BUF : n;
		ssize_t w = write(fd, buf, chunk);
		if (w < 0) {
			if (errno == EINTR || errno == EAGAIN)
				continue;
			return false;
		}
		if (w == 0) {
			errno = EIO;
			return false;
		}
		buf += w;
		n -= static_cast<size_t>(w);
	}
	return true;
}

bool flushoutput() {
	size_t n = output.len;
	output.len = 0;
	if (n == 0 || output.failed)
		return !output.failed;
	// A reader that went away, or a full disk, loses the log; the run's
	// work goes on.
	if (!fdwrite(STDOUT_FILENO, output.buf, n, output.poll) && errno != EINTR)
		output.failed = true;
	return !output.failed;
}

void out(const char *text, size_t n) {
	while (n > 0) {
		if (output.len == sizeof output.buf)
			flushoutput();
		size_t take = sizeof output.buf - output.len;
		if (take > n)
			take = n;
		memcpy(output.buf + output.len, text, take);
		output.len += take;
		text += take;
		n -= take;
	}
}

}  // namespace quorlin
