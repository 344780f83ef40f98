// SPDX-License-Identifier: MIT
// expire.cc: dbz expire: keeps the history bounded. Lines that arrived
// more than -d days ago lose their article files and their locations, lines
// that arrived more than -r days ago are dropped, and the history, its .dir
// and its .pag are replaced together.
//
// Under the exclusive lock one pass writes the new history beside the old
// (a temporary of dbzcmd/tempindex.h) and disposes of the expired lines'
// files; the new index, configured as a rebuild would configure it for the
// new history, is filled while that history is still in the page cache;
// one commit record (common/commit.h) puts the three files in place. Files
// removed before a failure stay removed: cancels take them as gone.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "dbzcmd/commands.h"
#include "common/articles.h"
#include "common/io.h"
#include "dbzcmd/cli.h"
#include "dbzcmd/jsonerror.h"
#include "dbzcmd/fill.h"
#include "dbzcmd/prologue.h"
#include "dbzcmd/progress.h"
#include "dbzcmd/tempindex.h"
#include "common/commit.h"
#include "common/histread.h"
#include "common/health.h"
#include "common/history.h"
#include "common/indexfit.h"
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
	bool force = false;       // -f
	int64_t days = 10;        // -d
	int64_t dropdays = -1;    // -r; -1: the larger of 14 and -d
	const char *spool = QUORLIN_PATH_SPOOL;  // -s
	int descriptor = -1;      // -a
};

struct expirecounts {
	int64_t lines = 0, kept = 0, stripped = 0, dropped = 0, undated = 0;
	int64_t removed = 0, gone = 0, failed = 0;
	int64_t before = 0, after = 0;
};

// The work at hand: settings, the spool, the new history's output.
struct expiry {
	settings set;
	articles::disposal to{-1, -1};  // the spool (-1 with -a), or -a's descriptor
	int64_t now = 0;           // the clock's time at the start
	int64_t expirebefore = 0;  // lines that arrived before this are expired
	int64_t dropbefore = 0;    // and before this dropped
	const char *histpath = nullptr;  // the old history
	int outfd = -1;            // the new history; -1 with -n
	bool handfailed = false;   // a write to the descriptor of -a failed:
	                           // the locations left all stay
	const char *outname = nullptr;
	size_t outlen = 0;
	char out[kOutBlock];
	expirecounts t;
};

bool flushout(expiry &x) {
	if (x.outlen > 0 && !common::writefull(x.outfd, x.out, x.outlen)) {
		dbzcmd::syserr("%s", x.outname);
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
			dbzcmd::syserr("%s", x.outname);
			return false;
		}
		return true;
	}
	memcpy(x.out + x.outlen, text, n);
	x.outlen += n;
	return true;
}

// The whole of a line that the reader cut, its newline included when it
// has one, read again from the file. The string's data stays
// NUL-terminated after the line's bytes.
bool readwhole(int fd, const history::histline &line, std::string *text) {
	if (!history::lineat(fd, line.offset, text))
		return false;
	// Under the lock the history cannot change: a line that reads back
	// otherwise than the reader cut it is a fault of the file system.
	if (text->size() != static_cast<size_t>(line.length) + (line.newline ? 1 : 0)) {
		errno = EIO;
		return false;
	}
	return true;
}

// Disposes of the article files that the line text (NUL-terminated, read
// whole; whole is false for a last line that the file ends in the middle
// of) lists, as quorlin does: removed under the spool, handed to the
// descriptor, or with -n looked at and printed. original is an unchanged
// copy of text. A file that could not be removed or handed on is counted
// as failed and its location added to *kept as the line held it, so that
// the line keeps it and the next expiry tries again; a location outside
// the spool is never used, and not kept. The last location of a torn line
// may be cut short and name another file: it is kept, unused.
void disposefiles(expiry &x, char *text, const char *original, bool whole,
                  std::string *kept) {
	articles::locations locs;
	articles::start(&locs, text, whole);
	char *path;
	articles::location kind;
	auto keep = [&] {
		kept->push_back('\t');
		kept->append(articles::source(locs, original, path));
	};
	auto write = [](int fd, const char *bytes, size_t n) {
		return common::writefull(fd, bytes, n);
	};
	while ((kind = articles::next(&locs, &path)) != articles::location::end) {
		if (kind == articles::location::cut) {
			keep();
			break;
		}
		if (kind != articles::location::path) {
			dbzcmd::errmsg("article location %s is outside the spool, left alone",
			              path);
			x.t.failed++;
			continue;
		}
		if (x.set.dryrun) {
			// Without the descriptor, what the spool holds tells what
			// would be removed.
			if (x.to.spool >= 0 && articles::missing(x.to.spool, path)) {
				x.t.gone++;
				continue;
			}
			if (!x.set.json)
				printf("unlink %s\n", path);
			x.t.removed++;
			continue;
		}
		// After a failed write to the descriptor, the locations left stay.
		articles::outcome o = x.handfailed ? articles::outcome::failed
		                                   : articles::dispose(x.to, path, write);
		if (o == articles::outcome::removed || o == articles::outcome::handed) {
			x.t.removed++;
		} else if (o == articles::outcome::gone) {
			x.t.gone++;
		} else {
			if (x.to.descriptor < 0) {
				dbzcmd::syserr("%s/%s", x.set.spool, path);
			} else if (!x.handfailed) {
				// Said once: the reader is gone, or never was.
				dbzcmd::syserr("descriptor %d", x.to.descriptor);
				x.handfailed = true;
			}
			x.t.failed++;
			keep();
		}
	}
}

// Handles one line of the old history: copies it whole, without its
// locations, or not at all. A line of any length is read whole before its
// files go.
bool expireline(expiry &x, int fd, const history::histline &line, std::string &whole) {
	x.t.lines++;
	int64_t arrived = history::arrival(line.text, line.len);
	bool cut = static_cast<int64_t>(line.len) < line.length;
	const char *text = line.text;
	size_t len = line.len;  // with the newline for a line read whole
	if (cut) {
		if (!readwhole(fd, line, &whole)) {
			dbzcmd::syserr("%s: line %lld", x.histpath, static_cast<long long>(line.number));
			return false;
		}
		text = whole.data();
		len = whole.size();
	}
	if (arrived < 0 || arrived >= x.expirebefore) {
		if (arrived < 0)
			x.t.undated++;
		else
			x.t.kept++;
		if (!put(x, text, len))
			return false;
		return cut || !line.newline || put(x, "\n", 1);
	}
	// Expired or dropped: its files go.
	size_t at = history::locationsat(text, len);
	bool haslocs = history::haslocations(text + at, len - at);
	std::string kept;
	if (haslocs) {
		// Reading the locations changes the text: the reader's line
		// buffer, which is not read again, or the copy in whole. head
		// keeps the bytes as they were, then becomes the new line.
		std::string head(text, len);
		char *mutabletext = cut ? &whole[0] : const_cast<char *>(line.text);
		disposefiles(x, mutabletext, head.c_str(), line.newline, &kept);
		// The files that stay keep their locations, whatever the line's
		// age: only a line whose files all went may be dropped.
		if (kept.empty() && arrived < x.dropbefore) {
			x.t.dropped++;
			return true;
		}
		x.t.stripped++;
		head.resize(at);
		head += kept;
		head.push_back('\n');
		return put(x, head.data(), head.size());
	}
	if (arrived < x.dropbefore) {
		x.t.dropped++;
		return true;
	}
	x.t.kept++;
	if (!put(x, text, len))
		return false;
	return cut || !line.newline || put(x, "\n", 1);
}

// The one pass over the old history.
bool expirelines(expiry &x, const char *history) {
	static history::histreader r;
	if (!history::histopen(&r, history)) {
		dbzcmd::syserr("%s", history);
		return false;
	}
	x.t.before = r.size;
	x.histpath = history;
	dbzcmd::progress pg;
	dbzcmd::progressstart(&pg, x.set.quiet, history, r.size, "bytes");
	std::string whole;
	history::histline line;
	int got;
	while ((got = history::histnext(&r, &line)) == 1) {
		if (pg.on && line.number % kProgressLines == 0)
			dbzcmd::progressshow(&pg, line.offset, line.number, false);
		if (!expireline(x, r.fd, line, whole)) {
			history::histclose(&r);
			return false;
		}
	}
	if (!history::histdone(&r, got)) {
		dbzcmd::syserr("%s", history);
		return false;
	}
	dbzcmd::progressshow(&pg, r.pos, r.lines, true);
	return x.outfd < 0 || flushout(x);
}

// The old index's configuration moved on as a rebuild moves it (a new
// usage period, the table for the busiest period). False, with *why set,
// when the old index cannot be read or cannot serve the history; the new
// index is then sized for its lines alone.
bool oldconfig(const char *history, dbzparams *p, std::string *why) {
	dbz_index *ix;
	dbzinfo info;
	if (dbz_open(history, DBZ_RDONLY | DBZ_NOCORE, &ix) != 0) {
		*why = "cannot read the index's configuration";
		return false;
	}
	if (dbz_info(ix, &info) != 0)
		*why = "cannot read the index's configuration";
	else
		*why = common::unfit(ix, history);
	dbz_close(ix);
	if (!why->empty())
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
	dbzcmd::errmsg("%s: %lld bytes free, an expiry may need %lld; nothing done",
	              folder.c_str(), static_cast<long long>(free),
	              static_cast<long long>(need));
	return false;
}

void summary(const char *history, const expiry &x) {
	const expirecounts &t = x.t;
	if (x.set.json) {
		dbzcmd::jsonanswered();
		printf("{\"history\":");
		dbzcmd::jsonstring(history, strlen(history));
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

// What an expiry would do, learnt before it changes anything: how many
// lines it would strip or drop, and whether the spool holds any of the
// files that those lines list.
struct survey {
	int64_t lines = 0;
	int64_t expiring = 0;  // lines that would be stripped or dropped
	int64_t listed = 0;    // files they list inside the spool, looked at
	                       // until one is found
	bool found = false;    // one of them is in the spool
	int64_t newest = -1;   // the latest arrival time of a line
};

// The look at the history before the expiry. With the spool at hand (no
// -a), the files of the expiring lines are looked up until one is there;
// only a spool that holds none of them costs a look at every file.
bool surveylines(const expiry &x, const char *history, survey *sv) {
	static history::histreader r;
	if (!history::histopen(&r, history)) {
		dbzcmd::syserr("%s", history);
		return false;
	}
	history::histline line;
	int got;
	while ((got = history::histnext(&r, &line)) == 1) {
		sv->lines++;
		int64_t arrived = history::arrival(line.text, line.len);
		if (arrived > sv->newest)
			sv->newest = arrived;
		if (arrived < 0 || arrived >= x.expirebefore)
			continue;
		size_t at = history::locationsat(line.text, line.len);
		bool haslocs = history::haslocations(line.text + at, line.len - at);
		if (haslocs || arrived < x.dropbefore)
			sv->expiring++;
		if (!haslocs || sv->found || x.to.spool < 0)
			continue;
		// The reader's line buffer is not read again. The first bytes of a
		// long line are enough to find a file.
		articles::locations locs;
		articles::start(&locs, const_cast<char *>(line.text),
		                static_cast<int64_t>(line.len) == line.length);
		char *path;
		articles::location kind;
		while (!sv->found &&
		       (kind = articles::next(&locs, &path)) != articles::location::end) {
			if (kind != articles::location::path)
				continue;
			sv->listed++;
			sv->found = !articles::missing(x.to.spool, path);
		}
	}
	if (!history::histdone(&r, got)) {
		dbzcmd::syserr("%s", history);
		return false;
	}
	return true;
}

// The guard rails: an expiry whose spool holds none of the files that the
// expiring lines list (a wrong -s), or that would strip or drop more than
// nine lines in ten (a clock set wrong, dates that cannot be right), is
// refused unless -f is given. An expiry that was interrupted after it
// removed its files finds them gone, and is let through. True when the
// expiry may go on; false after printing why.
bool guarded(const expiry &x, const char *history, const survey &sv) {
	if (x.set.force)
		return true;
	if (sv.listed > 0 && !sv.found) {
		if (dbzcmd::expiryinterrupted(history)) {
			dbzcmd::errmsg("%s: none of the files of the lines to expire is in %s; "
			              "an interrupted expiry removed them",
			              history, x.set.spool);
		} else {
			dbzcmd::errmsg("%s: none of the %lld files that the lines to expire list "
			              "is in the spool %s: is -s right? Nothing done; -f expires "
			              "all the same",
			              history, static_cast<long long>(sv.listed), x.set.spool);
			return false;
		}
	}
	if (sv.expiring * 10 > sv.lines * 9) {
		char now[32];
		time_t t = time(nullptr);
		struct tm tm;
		strftime(now, sizeof now, "%Y-%m-%d %H:%M UTC", gmtime_r(&t, &tm));
		dbzcmd::errmsg("%s: %lld of its %lld lines would be stripped or dropped, more "
		              "than 90%%: is the clock right (it says %s), and -d and -r? "
		              "Nothing done; -f expires all the same",
		              history, static_cast<long long>(sv.expiring),
		              static_cast<long long>(sv.lines), now);
		return false;
	}
	return true;
}

// The checks that come before any change, the same for -n: the survey and
// its guard rails, the room for the new files, and .dir and .pag names that
// can be replaced. The old index's configuration goes to *old, and
// *haveold tells whether there is one.
bool preflight(const char *history, expiry &x, dbzparams *old, bool *haveold) {
	std::string why;
	*haveold = oldconfig(history, old, &why);
	if (!*haveold)
		dbzcmd::errmsg("%s.dir: %s; the new index is sized for its lines as dbz build "
		              "sizes it",
		              history, why.c_str());
	survey sv;
	struct stat st;
	if (!surveylines(x, history, &sv))
		return false;
	// A clock set back strips nothing that should go: said, not refused,
	// since lines dated wrong by another writer look the same.
	if (std::string late = common::clockbehind(sv.newest, x.now); !late.empty())
		dbzcmd::errmsg("warning: %s: %s", history, late.c_str());
	if (!guarded(x, history, sv))
		return false;
	if (stat(history, &st) != 0) {
		dbzcmd::syserr("%s", history);
		return false;
	}
	// At most the table of a new index for every line.
	int64_t most = dbzcmd::sizefor(sv.lines, st.st_size).tablesize;
	if (*haveold && old->tablesize > most)
		most = old->tablesize;
	if (!roomfor(history, st.st_size, most))
		return false;
	// A directory under the name of the .dir or .pag cannot be replaced.
	for (const char *suffix : {history::kPagSuffix, history::kDirSuffix}) {
		std::string path = std::string(history) + suffix;
		if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
			dbzcmd::syserrnum(EISDIR, "%s", path.c_str());
			return false;
		}
	}
	return true;
}

// The expiry itself, under the lock.
int expire(const char *history, expiry &x) {
	x.now = static_cast<int64_t>(time(nullptr));
	x.expirebefore = x.now - x.set.days * kDay;
	x.dropbefore = x.now - x.set.dropdays * kDay;
	dbzparams old;
	bool haveold;
	if (!preflight(history, x, &old, &haveold))
		return kExitFail;
	if (x.set.dryrun) {
		if (!expirelines(x, history))
			return kExitFail;
		summary(history, x);
		return kExitOK;
	}

	dbzcmd::sweeptemps(history);
	x.outfd = dbzcmd::maketempfile(history, &x.outname);
	if (x.outfd < 0)
		return kExitFail;
	// Held until the process ends: once the new history is in place,
	// whoever locks it waits for the rest of the commit.
	flock(x.outfd, LOCK_EX);
	if (!expirelines(x, history)) {
		dbzcmd::droptemps();
		return kExitFail;
	}

	int64_t survivors = x.t.kept + x.t.stripped + x.t.undated;
	dbz_index *ix;
	if (!dbzcmd::createfor(x.outname, haveold ? history : nullptr, survivors, x.t.after, &ix)) {
		dbzcmd::droptemps();
		return kExitFail;
	}
	static history::histreader r;
	if (!history::histopen(&r, x.outname)) {
		dbzcmd::syserr("%s", x.outname);
		dbz_close(ix);
		dbzcmd::droptemps();
		return kExitFail;
	}
	dbzcmd::progress pg;
	dbzcmd::progressstart(&pg, x.set.quiet, x.outname, r.size, "bytes");
	dbzcmd::fillcounts n{0, 0, 0, 0};
	bool ok = dbzcmd::fill(ix, r, pg, dbzcmd::temppag(), n);
	// The new index covers the new history.
	if (ok)
		ok = dbzcmd::recordcovered(ix, r, n);
	history::histclose(&r);
	int closed = dbz_close(ix);
	if (closed != 0 && ok) {
		dbzcmd::dbzerr(closed, "%s: cannot write index", x.outname);
		ok = false;
	}
	if (ok)
		ok = dbzcmd::committemp(history, true);
	else
		dbzcmd::droptemps();
	if (!ok)
		return kExitFail;
	dbzcmd::reportskipped(history, n);
	summary(history, x);
	return x.t.failed > 0 ? kExitFail : kExitOK;
}

}  // namespace

int cmd_expire(int argc, char **argv) {
	static expiry x;
	settings &s = x.set;
	// Held until the process ends.
	static dbzcmd::cmdline cl;
	int status = dbzcmd::readcmdline(&cl, argc, argv, {.optstring = "nfd:r:s:a:w:qj", .commits = true}, [&](int c, const char *arg) {
		int64_t v;
		switch (c) {
		case 'n':
			s.dryrun = true;
			return true;
		case 'f':
			s.force = true;
			return true;
		case 'd':
			return dbzcmd::parsenum(arg, 0, 100000, "-d", &s.days);
		case 'r':
			return dbzcmd::parsenum(arg, 0, 100000, "-r", &s.dropdays);
		case 's':
			s.spool = arg;
			return true;
		case 'a':
			if (!dbzcmd::parsenum(arg, 0, INT32_MAX, "-a", &v))
				return false;
			s.descriptor = static_cast<int>(v);
			return true;
		case 'q':
			s.quiet = true;
			return true;
		default:  // 'j'
			s.json = true;
			return true;
		}
	});
	if (status != 0)
		return status;
	const char *history = cl.history;
	if (s.dropdays < 0)
		s.dropdays = s.days > 14 ? s.days : 14;
	if (s.dropdays < s.days) {
		dbzcmd::errmsg("-r %lld: lines are dropped before they expire at -d %lld",
		              static_cast<long long>(s.dropdays),
		              static_cast<long long>(s.days));
		return kExitUsage;
	}
	// -n checks what the expiry itself would check.
	// A reader of -a's descriptor that goes away fails the writes, which
	// keep their locations, instead of killing the expiry midway.
	if (s.descriptor >= 0)
		signal(SIGPIPE, SIG_IGN);
	if (s.descriptor >= 0 && fcntl(s.descriptor, F_GETFD) < 0) {
		dbzcmd::syserr("descriptor %d", s.descriptor);
		return kExitFail;
	}
	x.to.descriptor = s.descriptor;
	if (s.descriptor < 0) {
		x.to.spool = open(s.spool, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (x.to.spool < 0) {
			dbzcmd::syserr("%s", s.spool);
			return kExitFail;
		}
	}

	// A writer that replaces the history: no other may append or store
	// meanwhile. A dry run only reads, as check does.
	if ((status = dbzcmd::takelock(&cl, s.dryrun ? common::lockmode::shared
	                                             : common::lockmode::exclusive)) != 0)
		return status;
	status = expire(history, x);
	if (!dbzcmd::stdoutflushed())
		return kExitFail;
	return status;
}
