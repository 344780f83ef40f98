// SPDX-License-Identifier: MIT
// histread.cc: reading a history file forward and at its end (see
// histread.h).
#include "common/histread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/io.h"

namespace history {

int64_t holeend(int fd, int64_t pos) {
	// SEEK_DATA finds the first data at or after pos.
	off_t data = lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
	if (data < 0) {
		// ENXIO means no data follows pos: the rest is a trailing hole that ends at the file's
		// size. Any other error returns pos, so the caller reads the bytes normally.
		if (errno != ENXIO)
			return pos;
		struct stat st;
		return fstat(fd, &st) == 0 && st.st_size > pos ? st.st_size : pos;
	}
	return data > pos ? data : pos;
}

bool histopen(histreader *r, const char *path) {
	r->fd = open(path, O_RDONLY | O_CLOEXEC);
	if (r->fd < 0)
		return false;
	struct stat st;
	if (fstat(r->fd, &st) != 0 || S_ISDIR(st.st_mode)) {
		// close() may change errno, so the cause is kept in e and put back after it.
		int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
		close(r->fd);
		r->fd = -1;
		errno = e;
		return false;
	}
	// Read front to back: the kernel may read ahead as far as it likes.
	posix_fadvise(r->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
	r->path = path;
	r->size = st.st_size;
	r->pos = 0;
	r->lines = 0;
	// Nothing is buffered and eof is clear, so the first histnext() reads from offset 0.
	r->start = r->end = 0;
	r->eof = false;
	return true;
}

int histnext(histreader *r, histline *line) {
	size_t kept = 0;
	int64_t length = 0;
	// pos is always the offset of chunk[start], so it is the first byte of the line about to be
	// read.
	int64_t offset = r->pos;
	for (;;) {
		if (r->start == r->end) {
			if (r->eof)
				break;
			// A hole is zeros: part of the line at hand, passed over
			// unread.
			int64_t skip = holeend(r->fd, r->pos);
			// Without the seek the read would start at the hole's beginning; if the seek fails the
			// hole is read as ordinary zeros.
			if (skip > r->pos && lseek(r->fd, static_cast<off_t>(skip), SEEK_SET) == skip) {
				int64_t gap = skip - r->pos;
				size_t room = kLineKeep - kept;
				// Only kLineKeep bytes of zeros are kept, while length counts the whole gap.
				size_t zeros = static_cast<uint64_t>(gap) < room ? static_cast<size_t>(gap) : room;
				memset(r->line + kept, 0, zeros);
				kept += zeros;
				length += gap;
				r->pos = skip;
			}
			ssize_t n = common::readsome(r->fd, r->chunk, sizeof r->chunk);
			if (n < 0)
				return -1;
			r->start = 0;
			r->end = static_cast<size_t>(n);
			if (n == 0) {
				r->eof = true;
				break;
			}
		}
		const char *from = r->chunk + r->start;
		size_t avail = r->end - r->start;
		auto *nl = static_cast<const char *>(memchr(from, '\n', avail));
		// Without a newline the rest of the chunk belongs to this line, and the loop reads on.
		size_t take = nl != nullptr ? static_cast<size_t>(nl - from) : avail;
		size_t room = kLineKeep - kept;
		size_t copy = take < room ? take : room;
		memcpy(r->line + kept, from, copy);
		kept += copy;
		length += static_cast<int64_t>(take);
		// The newline is consumed here but kept out of length and text.
		size_t used = take + (nl != nullptr ? 1 : 0);
		r->start += used;
		r->pos += static_cast<int64_t>(used);
		if (nl != nullptr) {
			// line has kLineKeep + 1 bytes, and kept is never more than kLineKeep, so the NUL
			// always fits.
			r->line[kept] = '\0';
			*line = histline{r->line, kept, length, offset, ++r->lines, true};
			return 1;
		}
	}
	// End of file: an unterminated last line, or nothing at all.
	if (length == 0)
		return 0;
	r->line[kept] = '\0';
	*line = histline{r->line, kept, length, offset, ++r->lines, false};
	return 1;
}

int histclose(histreader *r) {
	int fd = r->fd;
	// fd is cleared first, so a second call returns 0 without closing again.
	r->fd = -1;
	if (fd < 0)
		return 0;
	return close(fd);
}

bool histdone(histreader *r, int got) {
	// The read's errno is kept across the close so the caller can report it.
	int e = errno;
	histclose(r);
	errno = e;
	return got >= 0;
}

bool readtail(int fd, int64_t size, int64_t from, char *buf, tail *t) {
	// For size 10000 and from -1, back is 5904, so 4096 bytes are read; from 9000 reads 1000.
	int64_t back = size > static_cast<int64_t>(kTailBytes)
	                   ? size - static_cast<int64_t>(kTailBytes)
	                   : 0;
	if (from < back)
		from = back;
	t->from = from;
	t->n = 0;
	if (size <= from)
		return true;
	return common::readfull(fd, buf, static_cast<size_t>(size - from), from, &t->n);
}

void starttail(tailwalk *w, char *buf, const tail &t, bool whole) {
	w->buf = buf;
	w->whole = whole || t.from == 0;
	// Bytes after the last newline, a torn last line, are never returned by the walk.
	w->end = t.n > 0 ? static_cast<char *>(memrchr(buf, '\n', t.n)) : nullptr;
}

char *prevline(tailwalk *w, size_t *len) {
	if (w->end == nullptr)
		return nullptr;
	char *start = static_cast<char *>(
	    memrchr(w->buf, '\n', static_cast<size_t>(w->end - w->buf)));
	// With no earlier newline the buffer's first bytes may continue a line that began before from,
	// so the walk stops unless the tail starts at a line's beginning.
	if (start == nullptr && !w->whole) {
		w->end = nullptr;
		return nullptr;
	}
	char *line = start == nullptr ? w->buf : start + 1;
	*len = static_cast<size_t>(w->end - line);
	w->end = start;
	return line;
}

bool lineat(int fd, int64_t offset, std::string *line) {
	line->clear();
	char buf[8192];
	for (;;) {
		size_t got;
		if (!common::readfull(fd, buf, sizeof buf, offset, &got))
			return false;
		auto *nl = static_cast<const char *>(memchr(buf, '\n', got));
		size_t take = nl != nullptr ? static_cast<size_t>(nl - buf) + 1 : got;
		line->append(buf, take);
		// A short read means the file ended, so a last line without a newline is returned as it
		// stands.
		if (nl != nullptr || got < sizeof buf)
			return true;
		offset += static_cast<int64_t>(got);
	}
}

bool linestart(dbz_index *ix, int64_t offset, int64_t size) {
	// Offset 0 begins a line whenever the history has any bytes; any later offset must follow a
	// newline.
	if (offset == 0)
		return size > 0;
	if (offset < 0 || offset >= size)
		return false;
	char c[2];
	return dbz_readline(ix, offset - 1, c, sizeof c) == 1 && c[0] == '\n';
}

int64_t idat(dbz_index *ix, int64_t offset, char sep, char *buf, size_t cap) {
	if (offset < 0)
		return -1;
	char line[DBZ_MAXLOOKUPKEY + 2];
	// Reading cap + 1 bytes, at most the local buffer, lets a separator right after cap ID bytes
	// be seen while at most cap bytes are copied; with cap 10, "<abc>\t..." returns 5.
	size_t want = cap + 1 < sizeof line ? cap + 1 : sizeof line;
	int64_t got = dbz_readline(ix, offset, line, want);
	if (got <= 0)
		return -1;
	for (int64_t i = 0; i < got; i++) {
		if (line[i] == sep || line[i] == '\n') {
			memcpy(buf, line, static_cast<size_t>(i));
			return i;
		}
	}
	return -1;
}

}  // namespace history
