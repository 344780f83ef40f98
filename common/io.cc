// SPDX-License-Identifier: MIT
// io.cc: whole reads and writes, the descriptor's owner, and the clock
// (see io.h).
#include "common/io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace common {

// Only EINTR is retried. The caller still sees 0 at end of file and -1 with errno for other
// errors.
ssize_t readsome(int fd, void *buf, size_t n) {
	ssize_t r;
	do
		r = read(fd, buf, n);
	while (r < 0 && errno == EINTR);
	return r;
}

// Hitting end of file early still returns true, with *got below n. After an error, *got holds the
// bytes read before it.
bool readfull(int fd, void *buf, size_t n, int64_t offset, size_t *got) {
	auto *p = static_cast<char *>(buf);
	size_t have = 0;
	while (have < n) {
		ssize_t r = pread(fd, p + have, n - have, static_cast<off_t>(offset) + static_cast<off_t>(have));
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0) {
			*got = have;
			return false;
		}
		if (r == 0)
			break;
		have += static_cast<size_t>(r);
	}
	*got = have;
	return true;
}

bool writefull(int fd, const void *buf, size_t n) {
	const auto *p = static_cast<const char *>(buf);
	while (n > 0) {
		ssize_t w = write(fd, p, n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w < 0)
			return false;
		// A write of zero bytes for n > 0 would loop forever, so it is turned into EIO.
		if (w == 0) {
			errno = EIO;
			return false;
		}
		p += w;
		n -= static_cast<size_t>(w);
	}
	return true;
}

// errno is saved around close() so that a failure path's errno survives the cleanup.
void ownedfd::reset(int fd) {
	if (fd_ >= 0) {
		int saved = errno;
		::close(fd_);
		errno = saved;
	}
	fd_ = fd;
}

int ownedfd::close() {
	// Releasing first leaves fd_ at -1, so the destructor cannot close the descriptor a second
	// time.
	int fd = release();
	return fd < 0 ? 0 : ::close(fd);
}

int64_t clocknow() {
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
	// For example, 2 s and 5 ns give 2000000005.
	return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

double clockseconds() {
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

const char *blockingkind(const char *path) {
	struct stat st;
	// stat() follows symlinks, and a path it cannot stat is left to the caller's open.
	if (stat(path, &st) != 0)
		return nullptr;
	if (S_ISFIFO(st.st_mode))
		return "a FIFO";
	if (S_ISSOCK(st.st_mode))
		return "a socket";
	return nullptr;
}

}  // namespace common
