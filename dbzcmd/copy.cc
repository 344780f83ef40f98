// SPDX-License-Identifier: MIT
// copy.cc: the copy of a file that keeps its holes, with its checksum (see
// copy.h).
#include "dbzcmd/copy.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/stop.h"

namespace dbzcmd {

namespace {

// Bytes copied at a time, and the unit in which zeros become holes.
constexpr size_t kChunk = 1 << 20;
constexpr size_t kBlock = 4096;

// Feeds n zero bytes (a hole of the file) to the checksum.
void hashzeros(sha256 *h, int64_t n) {
	static const char zeros[kChunk] = {};
	for (; n > 0; n -= static_cast<int64_t>(kChunk))
		sha256update(h, zeros, n < static_cast<int64_t>(kChunk) ? static_cast<size_t>(n) : kChunk);
}

bool allzero(const char *p, size_t n) {
	return n == 0 || (p[0] == 0 && memcmp(p, p + 1, n - 1) == 0);
}

// The length of the block at at of a chunk of got bytes.
size_t blocklen(size_t at, size_t got) {
	return got - at < kBlock ? got - at : kBlock;
}

// Writes n bytes at offset off; false with errno set on failure.
bool writeall(int fd, const char *p, size_t n, off_t off) {
	while (n > 0) {
		ssize_t w = pwrite(fd, p, n, off);
		if (w < 0 && errno == EINTR)
			continue;
		if (w < 0)
			return false;
		p += w;
		n -= static_cast<size_t>(w);
		off += w;
	}
	return true;
}

// Writes the blocks of buf (got bytes, from offset off of the file) that
// are not all zero bytes; the rest stays a hole. False with errno set.
bool writedata(int to, const char *buf, size_t got, off_t off) {
	for (size_t at = 0; at < got;) {
		size_t end = at;
		while (end < got && !allzero(buf + end, blocklen(end, got)))
			end += blocklen(end, got);
		if (end > at && !writeall(to, buf + at, end - at, off + static_cast<off_t>(at)))
			return false;
		at = end;
		while (at < got && allzero(buf + at, blocklen(at, got)))
			at += blocklen(at, got);
	}
	return true;
}

}  // namespace

copyresult copyfailed(copyend end) { return {end, errno}; }

copyresult copyfile(int from, int to, int64_t size, progress *pg, int64_t *done,
                    char *sha) {
	static char buf[kChunk];
	sha256 h;
	sha256init(&h);
	off_t off = 0;
	while (off < size) {
		off_t data = lseek(from, off, SEEK_DATA);
		if (data < 0 && errno == ENXIO)
			break;  // only a hole is left
		if (data < 0)
			data = off;  // no SEEK_DATA here: read it all
		if (data >= size)
			break;
		hashzeros(&h, data - off);
		off_t hole = lseek(from, data, SEEK_HOLE);
		if (hole < 0 || hole > size)
			hole = static_cast<off_t>(size);
		for (off = data; off < hole;) {
			if (common::stopsignal() != 0)
				return {copyend::stopped};
			size_t want = static_cast<size_t>(hole - off) < kChunk
			                  ? static_cast<size_t>(hole - off)
			                  : kChunk;
			ssize_t n = pread(from, buf, want, off);
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0)
				return copyfailed(copyend::readfailed);
			if (n == 0)
				return {copyend::shrank};
			sha256update(&h, buf, static_cast<size_t>(n));
			if (!writedata(to, buf, static_cast<size_t>(n), off))
				return copyfailed(copyend::writefailed);
			off += n;
			*done += n;
			progressshow(pg, *done, -1, false);
		}
	}
	hashzeros(&h, size - off);
	sha256hex(&h, sha);
	if (ftruncate(to, static_cast<off_t>(size)) != 0 || fsync(to) != 0)
		return copyfailed(copyend::writefailed);
	return {copyend::done};
}


}  // namespace dbzcmd
