// SPDX-License-Identifier: MIT
// recorder.cc: appending to the history, storing IDs and keeping account of
// what the index covers (see recorder.h).
#include "common/recorder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "common/history.h"
#include "common/report.h"
#include "dbz/dbz.h"

namespace history {

namespace {

// Takes back the part of a line that a failed append left at [start, end)
// of the history: cut off when nothing follows it, so that the next append
// does not run on from it. What another writer appended after it must stay,
// so the part is then left in place, and the next append first closes the
// line it leaves unfinished.
void takeback(recorder *r, off_t start, off_t end) {
	int saved = errno;
	struct stat st;
	if (fstat(r->fd, &st) != 0 || st.st_size != end || ftruncate(r->fd, start) != 0) {
		fprintf(stderr, "warning: history has a partial line at %lld\n",
		        static_cast<long long>(start));
		r->closed = false;
		r->coverok = false;
	}
	errno = saved;
}

// Makes sure that the history ends with a newline before the first line
// goes in: a writer that died in the middle of a line leaves it open, and a
// line appended to it would be glued to it and lost.
bool closelastline(recorder *r) {
	struct stat st;
	if (fstat(r->fd, &st) != 0) {
		perror("do_new: fstat");
		return false;
	}
	char last = '\n';
	if (st.st_size > 0 && pread(r->fd, &last, 1, st.st_size - 1) != 1) {
		perror("do_new: pread");
		return false;
	}
	if (last != '\n') {
		if (write(r->fd, "\n", 1) != 1) {
			perror("fflush");
			return false;
		}
		fprintf(stderr, "warning: history ended in a partial line, closed it\n");
		// The newline belongs to a line before the covered end, or ends
		// the covered part's partial line: either way no gap.
		if (r->covered == st.st_size)
			r->covered++;
	}
	r->closed = true;
	return true;
}

// Appends line (n bytes) at the end of the history and sets *offset to
// where it begins. The descriptor is in append mode, so the line goes in
// whole at the end, wherever other writers have moved it, and can neither
// overwrite their lines nor be overwritten; it is in the file, visible to
// every reader, when this returns. The cost is one write() and one lseek()
// that tells where the line ended.
bool append(recorder *r, const char *line, size_t n, int64_t *offset) {
	if (!r->closed && !closelastline(r))
		return false;
	ssize_t w;
	while ((w = write(r->fd, line, n)) < 0 && errno == EINTR)
		;
	if (w < 0) {
		perror("fflush");
		return false;
	}
	off_t end = lseek(r->fd, 0, SEEK_CUR);
	if (end < 0) {
		perror("do_new: ftell");
		return false;
	}
	if (static_cast<size_t>(w) < n) {
		// A file system that takes part of a line refuses the rest, and
		// says why; if it took the rest after all, the line is whole only
		// when nobody appended in between.
		size_t rest = n - static_cast<size_t>(w);
		ssize_t more = write(r->fd, line + w, rest);
		off_t after = more > 0 ? lseek(r->fd, 0, SEEK_CUR) : -1;
		if (more == static_cast<ssize_t>(rest) &&
		    after == end + static_cast<off_t>(rest)) {
			*offset = end - w;
			return true;
		}
		if (more >= 0)
			errno = EIO;
		int saved = errno;
		if (more > 0)
			takeback(r, after - more, after);
		takeback(r, end - w, end);
		errno = saved;
		perror("fflush");
		return false;
	}
	*offset = end - static_cast<off_t>(n);
	return true;
}

// Syncs the lines appended since the last sync. False (the cause
// printed) when the sync failed.
bool synclines(recorder *r) {
	if (r->synced || r->fd < 0)
		return true;
	if (fdatasync(r->fd) != 0) {
		int e = errno;
		perror("do_new: fdatasync");
		errno = e;  // for the refused store's message
		return false;
	}
	r->synced = true;
	return true;
}

// The index calls this before it writes a slot to the .pag at once.
int syncfirst(void *r) { return synclines(static_cast<recorder *>(r)) ? 0 : -1; }

// Keeps account of what the index covers after the line at offset (n
// bytes) went in: the covered end grows over it while the recorder's lines
// follow one another and are stored; a line of another writer in between
// or a failed store ends the growth, the end staying where it was true. A
// line whose ID is too long for a store is no gap: no line is indexed with
// it.
void extendcover(recorder *r, int64_t offset, size_t n, bool indexed) {
	if (!r->coverok)
		return;
	if (offset != r->covered || !indexed)
		r->coverok = false;
	else
		r->covered = offset + static_cast<int64_t>(n);
}

}  // namespace

void startrecorder(recorder *r, int fd, dbz_index *index) {
	*r = recorder{};
	r->fd = fd;
	r->index = index;
}

void watchend(recorder *r) {
	struct stat st;
	r->end = r->fd >= 0 && fstat(r->fd, &st) == 0 ? st.st_size : -1;
	r->lastat = -1;
	r->lastlen = 0;
}

bool unchanged(recorder *r) {
	if (r->changed)
		return false;
	if (r->end < 0 || r->fd < 0)
		return true;
	struct stat st;
	char now[sizeof r->last];
	bool same = fstat(r->fd, &st) == 0 && st.st_size >= r->end &&
	            (r->lastat < 0 ||
	             (pread(r->fd, now, r->lastlen, r->lastat) == static_cast<ssize_t>(r->lastlen) &&
	              memcmp(now, r->last, r->lastlen) == 0));
	r->changed = !same;
	return same;
}

void coverto(recorder *r, int64_t end, bool synced) {
	r->covered = end;
	r->coverok = true;
	r->synced = synced;
}

void forgetcover(recorder *r) {
	r->covered = -1;
	r->coverok = false;
	r->synced = true;
}

int store(recorder *r, const char *id, size_t len, int64_t offset) {
	dbz_setslothook(r->index, syncfirst, r);
	int result = storeline(r->index, id, len, offset);
	dbz_setslothook(r->index, nullptr, nullptr);
	if (result == 0)
		r->unflushed++;
	else if (storable(len))
		r->unindexed++;
	return result;
}

int record(recorder *r, const char *id, size_t idlen, const char *line, size_t n) {
	int64_t offset;
	if (r->changed || !append(r, line, n, &offset))
		return -1;
	// Before the writer's own lines end: the history was cut back or
	// copied over, and the index points into what was there.
	if (r->end >= 0 && offset < r->end) {
		takeback(r, offset, offset + static_cast<int64_t>(n));
		r->changed = true;
		return -1;
	}
	if (r->end >= 0) {
		r->end = offset + static_cast<int64_t>(n);
		r->lastat = offset;
		r->lastlen = n < sizeof r->last ? n : sizeof r->last;
		memcpy(r->last, line, r->lastlen);
	}
	if (r->firstline < 0)
		r->firstline = offset;
	r->synced = false;
	bool stored = store(r, id, idlen, offset) == 0;
	if (!stored)
		// Longer IDs are appended to the history but cannot be indexed.
		common::errprint("do_new: dbzstore", storable(idlen)
		                                 ? "store refused by the index"
		                                 : "message ID too long for the index");
	extendcover(r, offset, n, stored || !storable(idlen));
	return stored ? 0 : 1;
}

bool cover(recorder *r) {
	// The lines first: the index must not reach the disk before the
	// history lines it points to. Without them synced, what the index
	// covers is not recorded either.
	if (!r->synced) {
		if (fdatasync(r->fd) != 0)
			return false;
		r->synced = true;
	}
	if (r->covered >= 0 && dbz_covered(r->index) != r->covered)
		dbz_setcovered(r->index, r->covered);
	return true;
}

}  // namespace history
