// SPDX-License-Identifier: MIT
// io.h: the system-call loops every program here needs: whole reads and
// writes across interrupted and short calls, a descriptor's owner, and the
// monotonic clock.
#ifndef QUORLIN_COMMON_IO_H_
#define QUORLIN_COMMON_IO_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace common {

// "a FIFO" or "a socket" when path names one (an open of it could block,
// or fails), else NULL: a missing file and every other kind are left to
// the open that follows.
const char *blockingkind(const char *path);

// read(2) of at most n bytes, tried again when a signal interrupts it.
ssize_t readsome(int fd, void *buf, size_t n);

// Reads n bytes at offset (pread(2)), or up to the file's end: *got is the
// number read. False with errno set on a read error.
bool readfull(int fd, void *buf, size_t n, int64_t offset, size_t *got);

// Writes all of n bytes to fd, across interrupted and short writes. False
// with errno set when a write fails or takes nothing (EIO).
bool writefull(int fd, const void *buf, size_t n);

// An open descriptor, closed when its owner ends (keeping errno as it
// was, for the error paths that end it) unless released first.
class ownedfd {
public:
	ownedfd() = default;
	explicit ownedfd(int fd) : fd_(fd) {}
	ownedfd(ownedfd &&o) noexcept : fd_(o.release()) {}
	ownedfd &operator=(ownedfd &&o) noexcept {
		reset(o.release());
		return *this;
	}
	ownedfd(const ownedfd &) = delete;
	ownedfd &operator=(const ownedfd &) = delete;
	~ownedfd() { reset(); }

	int get() const { return fd_; }
	bool valid() const { return fd_ >= 0; }
	int release() {
		int fd = fd_;
		fd_ = -1;
		return fd;
	}
	// Closes the descriptor held, if any, and holds fd instead.
	void reset(int fd = -1);
	// Closes it now: 0, or -1 with errno set (a written file's close can
	// report a failed write).
	int close();

private:
	int fd_ = -1;
};

// The monotonic clock in nanoseconds, at the coarse resolution that
// deadlines of a second or more need.
int64_t clocknow();

// The monotonic clock in seconds, at its full resolution.
double clockseconds();

}  // namespace common

#endif  // QUORLIN_COMMON_IO_H_
