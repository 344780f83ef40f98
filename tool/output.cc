// output.cc: standard output and the -a descriptor. Log lines are gathered
// in a buffer and written when it is full and before the run waits for
// input, so that a reader of the log sees every ID handled while the feed
// is idle. A write to an output that can block (a pipe nobody empties)
// waits for room in ppoll(), where a stop signal ends the wait and the
// checkpoints and the hand-overs of the lock still come on time.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tool/quorlin.h"

namespace quorlin {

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
	tool.outlen = 0;
	tool.outfailed = false;
	tool.outpoll = canblock(STDOUT_FILENO);
	tool.descpoll = !tool.reportonly && canblock(tool.descriptor);
}

bool fdwrite(int fd, const char *buf, size_t n, bool poll) {
	while (n > 0) {
		size_t chunk = n;
		if (poll) {
			// Once the output has room, a write of PIPE_BUF bytes at most
			// goes in at once.
			struct timespec left;
			int w = waitfd(fd, POLLOUT, waitlimit(&left));
			if (w < 0) {
				errno = EINTR;
				return false;
			}
			if (w == 0)
				continue;
			if (chunk > PIPE_BUF)
				chunk = PIPE_BUF;
		}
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
	size_t n = tool.outlen;
	tool.outlen = 0;
	if (n == 0 || tool.outfailed)
		return !tool.outfailed;
	// A reader that went away, or a full disk, loses the log; the run's
	// work goes on.
	if (!fdwrite(STDOUT_FILENO, tool.outbuf, n, tool.outpoll) && errno != EINTR)
		tool.outfailed = true;
	return !tool.outfailed;
}

void output(const char *text, size_t n) {
	while (n > 0) {
		if (tool.outlen == sizeof tool.outbuf)
			flushoutput();
		size_t take = sizeof tool.outbuf - tool.outlen;
		if (take > n)
			take = n;
		memcpy(tool.outbuf + tool.outlen, text, take);
		tool.outlen += take;
		text += take;
		n -= take;
	}
}

}  // namespace quorlin
