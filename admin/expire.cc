// expire.cc: dbz expire: keeps the history bounded. Lines that arrived
// more than -d days ago lose their article files and their locations, lines
// that arrived more than -r days ago are dropped, and the history, its .dir
// and its .pag are replaced together.
//
// Under the history's exclusive lock: one pass over the old history writes
// the new one beside it (a temporary of admin/tempindex.h, a new file) and
// disposes of the expired lines' files; the new index is then made for the
// new history, configured from the old .dir as a rebuild derives it but
// never smaller than the surviving lines need, and filled from the new
// history while its pages are still in the page cache; last the three
// files are committed in one record (common/commit.h). A kill before the
// record leaves the old three in force and temporaries that the next
// expiry or build sweeps; a kill after it leaves work that the next lock
// holder completes. Files removed before a failure stay removed: their
// lines then name files that are gone, which cancels take as no error.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "admin/commands.h"
#include "common/io.h"
#include "admin/cli.h"
#include "admin/fill.h"
#include "admin/prologue.h"
#include "admin/progress.h"
#include "admin/tempindex.h"
#include "common/commit.h"
#include "common/histread.h"
#include "common/history.h"
#include "common/openindex.h"
#include "common/paths.h"
#include "dbz/dbz.h"

namespace {

constexpr int64_t kDay = 86400;
// Lines between two looks at the clock for the progress display.
constexpr int64_t kProgressLines = 65536;
// The new history is written in blocks of this size.
constexpr size_t kOutBlock = 1 << 20;
// Room kept free beyond the new files' estimated size.
constexpr int64_t kSpareBytes = 1 << 20;

struct settings {
	bool dryrun = false;      // -n
	bool quiet = false;       // -q
	bool json = false;        // -j
	int64_t days = 10;        // -d
	int64_t dropdays = -1;    // -r; -1: the larger of 14 and -d
	const char *spool = QUORLIN_PATH_SPOOL;  // -s
	int descriptor = -1;      // -a
	int wait = -1;            // -w
};

struct tally {
	int64_t lines = 0, kept = 0, stripped = 0, dropped = 0, undated = 0;
	int64_t removed = 0, gone = 0, failed = 0;
	int64_t before = 0, after = 0;
};

// The work at hand: settings, the spool, the new history's output.
struct expiry {
	settings set;
	int spoolfd = -1;
	int64_t expirebefore = 0;  // lines that arrived before this are expired
	int64_t dropbefore = 0;    // and before this dropped
	const char *histpath = nullptr;  // the old history
	int outfd = -1;            // the new history; -1 with -n
	const char *outname = nullptr;
	size_t outlen = 0;
	char out[kOutBlock];
	tally t;
};

bool flushout(expiry &x) {
	if (x.outlen > 0 && !common::writefull(x.outfd, x.out, x.outlen)) {
		admin::syserr("%s", x.outname);
		return false;
	}
	x.outlen = 0;
	return true;
}

// Appends n bytes to the new history.
bool put(expiry &x, const char *text, size_t n) {
	x.t.after += static_cast<int64_t>(n);
	if (x.outfd < 0)
		return true;
	if (x.outlen + n > sizeof x.out && !flushout(x))
		return false;
	if (n > sizeof x.out) {
		if (!common::writefull(x.outfd, text, n)) {
			admin::syserr("%s", x.outname);
			return false;
		}
		return true;
	}
	memcpy(x.out + x.outlen, text, n);
	x.outlen += n;
	return true;
}

// The whole of a line that the reader cut, its newline included when it
// has one, read again from the file.
bool readwhole(int fd, const history::histline &line, std::string *text) {
	size_t n = static_cast<size_t>(line.length) + (line.newline ? 1 : 0);
	text->resize(n);
	size_t got;
	if (!common::readfull(fd, text->data(), n, line.offset, &got))
		return false;
	if (got < n) {
		errno = EIO;
		return false;
	}
	return true;
}

// Disposes of the article files that the line text (NUL-terminated, whole)
// lists, as quorlin does: removed under the spool, handed to the
// descriptor, or with -n printed.
void disposefiles(expiry &x, char *text) {
	history::locations locs;
	history::startlocations(&locs, text, true);
	char *path;
	history::location kind;
	while ((kind = history::nextlocation(&locs, &path)) != history::location::end) {
		if (kind != history::location::path) {
			admin::errmsg("article location %s is outside the spool, left alone",
			              path);
			x.t.failed++;
			continue;
		}
		if (x.set.dryrun) {
			if (!x.set.json)
				printf("unlink %s\n", path);
			x.t.removed++;
		} else if (x.set.descriptor >= 0) {
			size_t n = strlen(path);
			path[n] = '\n';
			if (common::writefull(x.set.descriptor, path, n + 1)) {
				x.t.removed++;
			} else {
				admin::syserr("descriptor %d", x.set.descriptor);
				x.t.failed++;
			}
			path[n] = '\0';
		} else if (unlinkat(x.spoolfd, path, 0) == 0) {
			x.t.removed++;
		} else if (errno == ENOENT) {
			x.t.gone++;
		} else {
			admin::syserr("%s/%s", x.set.spool, path);
			x.t.failed++;
		}
	}
}

// Handles one line of the old history: copies it whole, without its
// locations, or not at all.
bool expireline(expiry &x, int fd, const history::histline &line, std::string &whole) {
	x.t.lines++;
	int64_t arrived = history::arrival(line.text, line.len);
	bool cut = static_cast<int64_t>(line.len) < line.length;
	if (arrived < 0 || arrived >= x.expirebefore) {
		if (arrived < 0)
			x.t.undated++;
		else
			x.t.kept++;
		if (!cut) {
			if (!put(x, line.text, line.len))
				return false;
			return !line.newline || put(x, "\n", 1);
		}
		if (!readwhole(fd, line, &whole)) {
			admin::syserr("%s: line %lld", x.histpath, static_cast<long long>(line.number));
			return false;
		}
		return put(x, whole.data(), whole.size());
	}
	// Expired or dropped: its files go, read from the whole line.
	size_t at = history::locationsat(line.text, line.len);
	char *text = const_cast<char *>(line.text);
	if (cut) {
		if (!readwhole(fd, line, &whole)) {
			admin::syserr("%s: line %lld", x.histpath, static_cast<long long>(line.number));
			return false;
		}
		text = &whole[0];
	}
	size_t len = cut ? whole.size() : line.len;
	bool haslocs = history::haslocations(text + at, len - at);
	std::string keep;
	if (haslocs && arrived >= x.dropbefore)
		keep.assign(text, at);
	if (haslocs) {
		// startlocations() changes the text; the reader's line buffer is
		// not read again.
		if (!cut)
			text[len] = '\0';
		else
			whole.push_back('\0');
		disposefiles(x, text);
	}
	if (arrived < x.dropbefore) {
		x.t.dropped++;
		return true;
	}
	if (!haslocs) {
		x.t.kept++;
		if (!put(x, text, len))
			return false;
		return !line.newline || cut || put(x, "\n", 1);
	}
	x.t.stripped++;
	keep.push_back('\n');
	return put(x, keep.data(), keep.size());
}

// The one pass over the old history.
bool expirelines(expiry &x, const char *history) {
	static history::histreader r;
	if (!history::histopen(&r, history)) {
		admin::syserr("%s", history);
		return false;
	}
	x.t.before = r.size;
	x.histpath = history;
	admin::progress pg;
	admin::progressstart(&pg, x.set.quiet, history, r.size, "bytes");
	std::string whole;
	history::histline line;
	int got;
	while ((got = history::histnext(&r, &line)) == 1) {
		if (pg.on && line.number % kProgressLines == 0)
			admin::progressshow(&pg, line.offset, line.number, false);
		if (!expireline(x, r.fd, line, whole)) {
			history::histclose(&r);
			return false;
		}
	}
	int e = errno;
	admin::progressshow(&pg, r.pos, r.lines, true);
	history::histclose(&r);
	if (got < 0) {
		admin::syserrnum(e, "%s", history);
		return false;
	}
	return x.outfd < 0 || flushout(x);
}

// The old index's configuration moved on as a rebuild moves it (a new
// usage period, the table for the busiest period). False when the old .dir
// cannot be read; the new index is then sized for its lines alone.
bool oldconfig(const char *history, dbzparams *p) {
	dbz_index *ix;
	if (dbz_open(history, DBZ_RDONLY | DBZ_NOCORE, &ix) != 0)
		return false;
	dbzinfo info;
	bool ok = dbz_info(ix, &info) == 0;
	dbz_close(ix);
	if (!ok)
		return false;
	*p = info.params;
	dbzrebuildconf(p);
	return true;
}

// Checks that the folder of history has room for a new history as large as
// the old one and a table of tablesize slots.
bool roomfor(const char *history, int64_t histsize, int64_t tablesize) {
	std::string folder = common::folderof(history);
	struct statvfs vfs;
	if (statvfs(folder.c_str(), &vfs) != 0)
		return true;  // cannot tell: the writes will say
	int64_t need = histsize + dbztablebytes(tablesize) + kSpareBytes;
	int64_t free = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
	if (free >= need)
		return true;
	admin::errmsg("%s: %lld bytes free, an expiry may need %lld; nothing done",
	              folder.c_str(), static_cast<long long>(free),
	              static_cast<long long>(need));
	return false;
}

// Makes the new, empty index for the new history at base (size bytes,
// lines lines), open in *ix: the derived configuration, when there is one,
// with a table for the lines and the tag layout for the new size.
bool makeindex(const char *base, bool haveold, const dbzparams &old, int64_t size,
               int64_t lines, dbz_index **ix) {
	int64_t tablesize = dbzpicksize(lines < 2 ? 2 : lines);
	if (haveold && old.tablesize > tablesize)
		tablesize = old.tablesize;
	char sep = haveold ? old.separator : '\t';
	char casemode = haveold ? old.casemode : 'C';
	dbzparams p;
	int made = dbz_params(&p, tablesize, sep, casemode, admin::tagmaskfor(size));
	// The old usage periods, moved on, carry over.
	if (made == 0 && haveold) {
		memcpy(p.usage, old.usage, sizeof p.usage);
		memcpy(p.untagged, old.untagged, sizeof p.untagged);
	}
	// The whole table is reached by the fill: it is held in memory.
	if (made == 0)
		made = dbz_create(base, &p, DBZ_COREALL, ix);
	if (made != 0) {
		admin::syserrnum(common::statuserrno(made), "%s: cannot create index", base);
		return false;
	}
	return true;
}

void summary(const char *history, const expiry &x) {
	const tally &t = x.t;
	if (x.set.json) {
		printf("{\"history\":");
		admin::jsonstring(history, strlen(history));
		printf(",\"dryrun\":%s,\"lines\":%" PRId64 ",\"kept\":%" PRId64
		       ",\"stripped\":%" PRId64 ",\"dropped\":%" PRId64 ",\"undated\":%" PRId64
		       ",\"removed\":%" PRId64 ",\"gone\":%" PRId64 ",\"failed\":%" PRId64
		       ",\"bytesbefore\":%" PRId64 ",\"bytesafter\":%" PRId64 "}\n",
		       x.set.dryrun ? "true" : "false", t.lines, t.kept, t.stripped,
		       t.dropped, t.undated, t.removed, t.gone, t.failed, t.before, t.after);
		return;
	}
	printf("%s: %s%" PRId64 " lines read, %" PRId64 " kept, %" PRId64
	       " stripped, %" PRId64 " dropped, %" PRId64 " undated; %" PRId64
	       " files removed, %" PRId64 " already gone, %" PRId64
	       " failed; %" PRId64 " bytes before, %" PRId64 " after\n",
	       history, x.set.dryrun ? "would expire: " : "", t.lines, t.kept,
	       t.stripped, t.dropped, t.undated, t.removed, t.gone, t.failed, t.before,
	       t.after);
}

// The expiry itself, under the lock.
int expire(const char *history, expiry &x) {
	int64_t now = static_cast<int64_t>(time(nullptr));
	x.expirebefore = now - x.set.days * kDay;
	x.dropbefore = now - x.set.dropdays * kDay;
	if (x.set.dryrun) {
		if (!expirelines(x, history))
			return kExitFail;
		summary(history, x);
		return kExitOK;
	}

	dbzparams old;
	bool haveold = oldconfig(history, &old);
	if (!haveold)
		admin::errmsg("%s.dir: cannot read the index's configuration; the new "
		              "index is sized for its lines as dbz build sizes it",
		              history);
	int fd = open(history, O_RDONLY | O_CLOEXEC);
	int64_t lines = 0;
	struct stat st;
	if (fd < 0 || fstat(fd, &st) != 0 || !admin::countlines(fd, &lines)) {
		admin::syserr("%s", history);
		if (fd >= 0)
			close(fd);
		return kExitFail;
	}
	close(fd);
	int64_t most = dbzpicksize(lines);
	if (haveold && old.tablesize > most)
		most = old.tablesize;
	if (!roomfor(history, st.st_size, most))
		return kExitFail;
	// A directory under the name of the .dir or .pag cannot be replaced.
	for (const char *suffix : {history::kPagSuffix, history::kDirSuffix}) {
		std::string path = std::string(history) + suffix;
		if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
			admin::syserrnum(EISDIR, "%s", path.c_str());
			return kExitFail;
		}
	}

	admin::sweeptemps(history);
	x.outfd = admin::maketempfile(history, &x.outname);
	if (x.outfd < 0)
		return kExitFail;
	// Held until the process ends: once the new history is in place,
	// whoever locks it waits for the rest of the commit.
	flock(x.outfd, LOCK_EX);
	if (!expirelines(x, history)) {
		admin::droptemps();
		return kExitFail;
	}

	int64_t survivors = x.t.kept + x.t.stripped + x.t.undated;
	dbz_index *ix;
	if (!makeindex(x.outname, haveold, old, x.t.after, survivors, &ix)) {
		admin::droptemps();
		return kExitFail;
	}
	static history::histreader r;
	if (!history::histopen(&r, x.outname)) {
		admin::syserr("%s", x.outname);
		dbz_close(ix);
		admin::droptemps();
		return kExitFail;
	}
	admin::progress pg;
	admin::progressstart(&pg, x.set.quiet, x.outname, r.size, "bytes");
	admin::fillcounts n{0, 0, 0, 0};
	bool ok = admin::fill(ix, r, pg, admin::temppag(), n);
	// The new index covers the new history.
	if (ok)
		ok = admin::recordcovered(ix, r, n);
	history::histclose(&r);
	int closed = dbz_close(ix);
	if (closed != 0 && ok) {
		errno = common::statuserrno(closed);
		admin::syserr("%s: cannot write index", x.outname);
		ok = false;
	}
	if (ok)
		ok = admin::committemp(history, true);
	else
		admin::droptemps();
	if (!ok)
		return kExitFail;
	admin::reportskipped(history, n);
	summary(history, x);
	return x.t.failed > 0 ? kExitFail : kExitOK;
}

}  // namespace

int cmd_expire(int argc, char **argv) {
	static expiry x;
	settings &s = x.set;
	admin::optstart();
	int c;
	while ((c = admin::optnext(argc, argv, "nd:r:s:a:w:qj")) != -1) {
		int64_t v;
		switch (c) {
		case 'n':
			s.dryrun = true;
			break;
		case 'd':
			if (!admin::parsenum(optarg, 0, 100000, "-d", &s.days))
				return kExitUsage;
			break;
		case 'r':
			if (!admin::parsenum(optarg, 0, 100000, "-r", &s.dropdays))
				return kExitUsage;
			break;
		case 's':
			s.spool = optarg;
			break;
		case 'a':
			if (!admin::parsenum(optarg, 0, INT32_MAX, "-a", &v))
				return kExitUsage;
			s.descriptor = static_cast<int>(v);
			break;
		case 'w':
			if (!admin::parsewait(optarg, &s.wait))
				return kExitUsage;
			break;
		case 'q':
			s.quiet = true;
			break;
		case 'j':
			s.json = true;
			break;
		default:
			return kExitUsage;
		}
	}
	if (!admin::historyoperand(&argc, &argv))
		return kExitUsage;
	const char *history = argv[0];
	if (s.dropdays < 0)
		s.dropdays = s.days > 14 ? s.days : 14;
	if (s.dropdays < s.days) {
		admin::errmsg("-r %lld: lines are dropped before they expire at -d %lld",
		              static_cast<long long>(s.dropdays),
		              static_cast<long long>(s.days));
		return kExitUsage;
	}
	if (!s.dryrun && s.descriptor >= 0 && fcntl(s.descriptor, F_GETFD) < 0) {
		admin::syserr("descriptor %d", s.descriptor);
		return kExitFail;
	}
	if (!s.dryrun && s.descriptor < 0) {
		x.spoolfd = open(s.spool, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (x.spoolfd < 0) {
			admin::syserr("%s", s.spool);
			return kExitFail;
		}
	}

	// A writer that replaces the history: no other may append or store
	// meanwhile. A dry run only reads, as check does.
	static common::histlock lock;
	if (int status = admin::takelock(&lock, history,
	                                 s.dryrun ? common::lockmode::shared
	                                          : common::lockmode::exclusive,
	                                 s.wait))
		return status;
	int status = expire(history, x);
	if (!admin::stdoutflushed())
		return kExitFail;
	return status;
}
