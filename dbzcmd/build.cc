// SPDX-License-Identifier: MIT
// build.cc: dbz build and dbz rebuild: a new index for a history file,
// made under a temporary name beside it (dbzcmd/tempindex.h), filled as
// quorlin stores, and committed in place of the old one, which stays
// untouched until then. A failure, SIGINT, SIGTERM or SIGHUP removes the
// temporaries; those of a build killed outright go with the next one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/histread.h"
#include "common/history.h"
#include "common/openindex.h"
#include "dbzcmd/commands.h"
#include "dbzcmd/cli.h"
#include "dbzcmd/progress.h"
#include "dbzcmd/prologue.h"
#include "dbzcmd/fill.h"
#include "dbzcmd/tempindex.h"
#include "common/indexfit.h"
#include "dbz/dbz.h"

namespace {

using dbzcmd::progress;

// Makes sure the old configuration can be read, to name the file when it
// cannot; dbzrebuild() only fails. False after printing the cause.
bool olddirreadable(const std::string &history) {
	std::string olddir = history + history::kDirSuffix;
	int fd = open(olddir.c_str(), O_RDONLY | O_CLOEXEC);
	struct stat st;
	if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
		close(fd);
		fd = -1;
		errno = EISDIR;
	}
	if (fd < 0) {
		dbzcmd::syserr("%s", olddir.c_str());
		return false;
	}
	close(fd);
	return true;
}

// A directory under the name of the .dir or .pag cannot be replaced; find
// that out before any work, and before the .pag could be renamed into
// place without its .dir. False after printing the cause.
bool replaceable(const std::string &history) {
	for (const char *suffix : {history::kPagSuffix, history::kDirSuffix}) {
		std::string path = history + suffix;
		struct stat st;
		if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
			errno = EISDIR;
			dbzcmd::syserr("%s", path.c_str());
			return false;
		}
	}
	return true;
}

// The lines a new index is sized for: expected, or when it is < 0 the
// lines of the history open in r. A rebuild counts them: its table is
// sized for them as well as for the busiest period on record, which can be
// far fewer, so that a table that has overflowed is healthy after one
// rebuild. False after printing the cause.
bool linesfor(history::histreader &r, int64_t expected, int64_t *lines) {
	*lines = expected;
	if (expected < 0 && !dbzcmd::countlines(r.fd, lines)) {
		dbzcmd::syserr("%s", r.path);
		return false;
	}
	return true;
}

// Tells whether the old index's table size can serve the history (lines
// lines, bytes bytes): a rebuild carries it over, and an absurd one would
// be kept. False after printing why and what mends it; true also when the
// old .dir cannot be read, which the rebuild itself reports.
bool oldsizefits(const std::string &history, int64_t lines, int64_t bytes) {
	dbz_index *ix;
	if (dbz_open(history.c_str(), DBZ_RDONLY | DBZ_NOCORE, &ix) != 0)
		return true;
	dbzinfo info;
	const char *why = dbz_info(ix, &info) == 0 ? common::unfitsize(info.params, bytes, lines > 1)
	                                           : nullptr;
	dbz_close(ix);
	if (why == nullptr)
		return true;
	dbzcmd::errmsg("%s", common::unfitmessage(history.c_str(), why).c_str());
	return false;
}

// Sweeps stale temporaries and opens a new, empty index under a temporary
// name in *ix, for lines lines and a history of bytes bytes; a rebuild's
// configured from the old index. Returns the temporary base name, or
// nullptr after printing the cause.
const char *opentemp(const std::string &history, bool rebuild, int64_t lines, int64_t bytes,
                     dbz_index **ix) {
	dbzcmd::sweeptemps(history);
	const char *tmpbase = dbzcmd::maketemp(history);
	if (tmpbase == nullptr)
		return nullptr;
	dbzparams p;
	if (rebuild && dbz_readparams(history.c_str(), &p) == DBZ_ECORRUPT) {
		dbzcmd::errmsg("%s.dir: malformed index configuration: run \"dbz build %s\" for a new index",
		              history.c_str(), history.c_str());
		dbzcmd::droptemps();
		return nullptr;
	}
	// A rebuild also moves a tag layout that the history has outgrown, or
	// will outgrow before it is 16 times its size, to one with room.
	if (dbzcmd::createfor(tmpbase, rebuild ? history.c_str() : nullptr, lines, bytes, ix))
		return tmpbase;
	dbzcmd::droptemps();
	return nullptr;
}

// Warns of a new table that will work slowly.
void warnsizing(dbz_index *ix) {
	dbzinfo info;
	dbz_info(ix, &info);
	if (!info.incore)
		dbzcmd::errmsg("%s: no memory for the in-core table of %lld slots; "
		              "working through the file (slow)",
		              dbzcmd::temppag(), static_cast<long long>(info.params.tablesize));
}

// Writes the filled index back and commits it in place of the old one, or
// drops it when ok is false or that fails. Returns the exit status.
int commit(dbz_index *ix, const std::string &history, const char *tmpbase, bool ok,
           const dbzcmd::fillcounts &n) {
	int closed = dbz_close(ix);
	if (closed != 0 && ok) {
		dbzcmd::dbzerr(closed, "%s: cannot write index", tmpbase);
		ok = false;
	}
	if (ok)
		ok = dbzcmd::committemp(history);
	if (!ok) {
		dbzcmd::droptemps();
		return kExitFail;
	}
	dbzcmd::reportskipped(history.c_str(), n);
	return kExitOK;
}

// The common part of build and rebuild. expected < 0: size from the line
// count. With rebuild the configuration comes from the old index instead.
int run(dbzcmd::cmdline *cl, bool rebuild, int64_t expected, bool quiet) {
	std::string history = cl->history;
	// Held until the process ends: quorlin and other builds wait for the
	// new index.
	if (int status = dbzcmd::takelock(cl, common::lockmode::replace))
		return status;
	static history::histreader r;
	if (!history::histopen(&r, history.c_str())) {
		dbzcmd::syserr("%s", history.c_str());
		return kExitFail;
	}
	int64_t lines = 0;
	bool ready = (!rebuild || olddirreadable(history)) && linesfor(r, expected, &lines) &&
	             replaceable(history);
	if (ready && rebuild && !oldsizefits(history, lines, r.size)) {
		history::histclose(&r);
		return kExitNo;
	}
	dbz_index *ix = nullptr;
	const char *tmpbase = ready ? opentemp(history, rebuild, lines, r.size, &ix) : nullptr;
	if (tmpbase == nullptr) {
		history::histclose(&r);
		return kExitFail;
	}
	warnsizing(ix);

	progress pg;
	dbzcmd::progressstart(&pg, quiet, history.c_str(), r.size, "bytes");
	dbzcmd::fillcounts n{0, 0, 0, 0};
	bool ok = dbzcmd::fill(ix, r, pg, dbzcmd::temppag(), n);
	// The new index covers the history read.
	if (ok)
		ok = dbzcmd::recordcovered(ix, r, n);
	history::histclose(&r);
	return commit(ix, history, tmpbase, ok, n);
}

int parse(int argc, char **argv, bool rebuild) {
	int64_t expected = -1;
	bool quiet = false;
	dbzcmd::cmdline cl;
	int status = dbzcmd::readcmdline(
	    &cl, argc, argv, {.optstring = rebuild ? "qw:" : "e:qw:", .commits = true}, [&](int c, const char *arg) {
		    if (c == 'q') {
			    quiet = true;
			    return true;
		    }
		    return dbzcmd::parsenum(arg, 0, common::kMaxTableSlots / 3 * 2, "-e", &expected);
	    });
	return status != 0 ? status : run(&cl, rebuild, expected, quiet);
}

}  // namespace

int cmd_build(int argc, char **argv) { return parse(argc, argv, false); }

int cmd_rebuild(int argc, char **argv) { return parse(argc, argv, true); }
