// process.cc: the work on one ID: cancelling a recorded ID (do_one) and
// recording an unseen one (do_new).
#include <cerrno>
#include <cstring>
#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

#include "common/history.h"
#include "dbz/dbz.h"
#include "tool/quorlin.h"

namespace quorlin {

namespace {

// An error print: prefix, ": " and the error text. When the failing call
// set no error number, fallback names the cause instead, so that the text
// is never one left over from an earlier call.
void errprint(const char *prefix, const char *fallback) {
	if (errno != 0)
		perror(prefix);
	else
		fprintf(stderr, "%s: %s\n", prefix, fallback);
}

// Prints the log line of id with mark ('-' cancelled, '+' recorded) put at
// the format's mark; an empty prefix turns log lines off.
void logline(const char *id, char mark) {
	if (tool.logprefix[0] == '\0')
		return;
	if (tool.logmark != nullptr)
		*tool.logmark = mark;
	// printf("%s%s%s\n") without parsing the format for every ID.
	output(tool.logprefix, strlen(tool.logprefix));
	output(id, strlen(id));
	output(tool.logsuffix, strlen(tool.logsuffix));
	output("\n", 1);
}

// Disposes of the article file at path, listed for id: prints it (-d),
// hands it to the descriptor (-a), or removes it. A file that is gone
// already is no failure; any other failed removal is reported with its
// path, a failing descriptor once for the run. The location counts either
// way. path lies in the line buffer, where the byte after it may be lent
// for a moment.
void dispose(const char *id, char *path) {
	if (tool.reportonly) {
		output("unlink ", 7);
		output(path, strlen(path));
		output("\n", 1);
	} else if (tool.descriptor >= 0) {
		// The path and its newline in one write: half the calls, and a
		// reader never sees a path without its end.
		size_t len = strlen(path);
		path[len] = '\n';
		bool ok = fdwrite(tool.descriptor, path, len + 1, tool.descpoll);
		path[len] = '\0';
		if (!ok && !tool.descwarned) {
			fprintf(stderr, "warning: %s write to descriptor %d: %s\n", id,
			        tool.descriptor, strerror(errno));
			tool.descwarned = true;
		}
	} else if (unlink(path) != 0 && errno != ENOENT) {
		fprintf(stderr, "warning: %s unlink %s: %s\n", id, path, strerror(errno));
	}
}

// Takes back the part of a line that a failed append left at [start, end)
// of the history: cut off when nothing follows it, so that the next append
// does not run on from it. What another writer appended after it must stay,
// so the part is then left in place, and the next append first closes the
// line it leaves unfinished.
void takeback(int fd, off_t start, off_t end) {
	int saved = errno;
	struct stat st;
	if (fstat(fd, &st) != 0 || st.st_size != end || ftruncate(fd, start) != 0) {
		fprintf(stderr, "warning: history has a partial line at %lld\n",
		        static_cast<long long>(start));
		tool.histclosed = false;
		tool.coverok = false;
	}
	errno = saved;
}

// Makes sure that the history ends with a newline before the first line of
// the run goes in: a writer that died in the middle of a line leaves it
// open, and a line appended to it would be glued to it and lost.
bool closelastline(int fd) {
	struct stat st;
	if (fstat(fd, &st) != 0) {
		perror("do_new: fstat");
		return false;
	}
	char last = '\n';
	if (st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) != 1) {
		perror("do_new: pread");
		return false;
	}
	if (last != '\n') {
		if (write(fd, "\n", 1) != 1) {
			perror("fflush");
			return false;
		}
		fprintf(stderr, "warning: history ended in a partial line, closed it\n");
		// The newline belongs to a line before the covered end, or ends
		// the covered part's partial line: either way no gap.
		if (tool.covered == st.st_size)
			tool.covered++;
	}
	tool.histclosed = true;
	return true;
}

// Appends line (n bytes) at the end of the history file and sets *offset
// to where it begins. The stream's descriptor is in append mode, so the
// line goes in whole at the end, wherever other writers have moved it,
// and can neither overwrite their lines nor be overwritten; it is in the
// file, visible to every reader, when this returns. The cost is one
// write() and one lseek() that tells where the line ended.
// Nothing is read or written through histstream's buffer: history lines
// are read through the index (dbzreadline()).
bool append(const char *line, size_t n, int64_t *offset) {
	int fd = fileno(tool.histstream);
	if (!tool.histclosed && !closelastline(fd))
		return false;
	ssize_t w;
	while ((w = write(fd, line, n)) < 0 && errno == EINTR)
		;
	if (w < 0) {
		perror("fflush");
		return false;
	}
	off_t end = lseek(fd, 0, SEEK_CUR);
	if (end < 0) {
		perror("do_new: ftell");
		return false;
	}
	if (static_cast<size_t>(w) < n) {
		// A file system that takes part of a line refuses the rest, and
		// says why; if it took the rest after all, the line is whole only
		// when nobody appended in between.
		size_t rest = n - static_cast<size_t>(w);
		ssize_t r = write(fd, line + w, rest);
		off_t after = r > 0 ? lseek(fd, 0, SEEK_CUR) : -1;
		if (r == static_cast<ssize_t>(rest) && after == end + static_cast<off_t>(rest)) {
			*offset = end - w;
			return true;
		}
		if (r >= 0)
			errno = EIO;
		int saved = errno;
		if (r > 0)
			takeback(fd, after - r, after);
		takeback(fd, end - w, end);
		errno = saved;
		perror("fflush");
		return false;
	}
	*offset = end - static_cast<off_t>(n);
	return true;
}

// Syncs the history's lines appended since the last sync.
void synclines() {
	if (tool.histsynced)
		return;
	if (fdatasync(fileno(tool.histstream)) != 0) {
		perror("do_new: fdatasync");
		return;
	}
	tool.histsynced = true;
}

// After a store into the in-core table: one that spilled beyond the first
// table went to the .pag at once. Its line is synced now, and from then on
// every line before its store: the table is full enough to spill again.
void watchspill() {
	dbzinfo info;
	if (dbzgetinfo(&info) != 0 || info.spilled == tool.spilled)
		return;
	tool.spilled = info.spilled;
	tool.directstores = true;
	synclines();
}

// Keeps account of what the index covers after the line at offset (n
// bytes) went in: the covered end grows over it while the run's lines
// follow one another and are stored; a line of another writer in between
// or a failed store ends the growth, the end staying where it was true.
// A line whose ID is too long for a store is no gap: no line is indexed
// with it.
void recordcover(int64_t offset, size_t n, bool stored, bool toolong) {
	tool.histsynced = false;
	if (tool.firstline < 0)
		tool.firstline = offset;
	if (stored)
		tool.unflushed++;
	else if (!toolong)
		tool.unindexed++;
	bool indexed = stored || toolong;
	if (!tool.coverok)
		return;
	if (offset != tool.covered || !indexed)
		tool.coverok = false;
	else
		tool.covered = offset + static_cast<int64_t>(n);
}

}  // namespace

void do_one(const char *id, int cancel) {
	size_t idlen = strlen(id);
	dbzitem found = dbzlookup(dbzidkey(id, idlen));
	if (found.ptr == nullptr) {
		do_new(id);
		return;
	}
	if (found.dsize != 8) {
		fprintf(stderr, "dbz: invalid dsize %d", found.dsize);
		return;
	}
	if (!cancel)
		return;
	int64_t offset;
	memcpy(&offset, found.ptr, sizeof offset);

	// The line comes from the index's reads of the history (its mapping,
	// where the candidate was just confirmed), not through histstream:
	// what a seek and one fgets() of kLineBytes there would read.
	char *line = tool.histline;
	if (offset < 0) {
		errno = EINVAL;
		perror("do_one: fseek");
		return;
	}
	errno = 0;
	if (dbzreadline(offset, line, kLineBytes) <= 0) {
		errprint("do_one: fgets", "no history line at the indexed offset");
		return;
	}
	size_t len = strlen(line);
	if (len == 0 || line[len - 1] != '\n')
		fprintf(stderr, "warning: %s long history line\n", id);

	history::locations locs;
	history::startlocations(&locs, line, false);
	char *path;
	history::location kind;
	while ((kind = history::nextlocation(&locs, &path)) != history::location::end &&
	       kind != history::location::cut) {
		if (kind == history::location::outside) {
			fprintf(stderr,
			        "warning: %s article location %s is outside the spool, "
			        "left alone\n",
			        id, path);
			continue;
		}
		dispose(id, path);
		tool.files_deleted++;
	}
	logline(id, '-');
	tool.arts_deleted++;
}

void do_new(const char *id) {
	unsigned long now = static_cast<unsigned long>(time(nullptr));
	if (tool.norecord)
		return;
	if (tool.reportonly) {
		int n = history::formatline(tool.histline, sizeof tool.histline, id, now);
		if (n > 0)
			output(tool.histline, static_cast<size_t>(n));
	} else {
		// An ID from the input loop is shorter than a line buffer, so the
		// history line always fits.
		int n = history::formatline(tool.histline, sizeof tool.histline, id, now);
		if (n < 0) {
			fprintf(stderr, "do_new: %s: message ID too long\n", id);
			return;
		}
		int64_t offset;
		if (!append(tool.histline, static_cast<size_t>(n), &offset))
			return;
		// A slot that goes to the .pag at once must not reach the disk
		// before its line: the line is synced first.
		tool.histsynced = false;
		if (tool.directstores)
			synclines();
		size_t idlen = strlen(id);
		bool stored = history::storeline(id, idlen, offset) == 0;
		if (stored && !tool.directstores)
			watchspill();
		if (!stored)
			// Longer IDs are appended to the history but cannot be
			// indexed.
			errprint("do_new: dbzstore", history::storable(idlen)
			                                 ? "store refused by the index"
			                                 : "message ID too long for the index");
		recordcover(offset, static_cast<size_t>(n), stored,
		            !history::storable(idlen));
	}
	logline(id, '+');
	tool.arts_added++;
}

}  // namespace quorlin
