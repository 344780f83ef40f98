// SPDX-License-Identifier: MIT
// restore.cc: dbz restore: puts a backup made by dbz backup in place of a
// history and its index.
//
// The backup is verified against its manifest first, before anything is
// touched. Then, under the history's exclusive lock (which a running
// quorlin lends, as to an expiry), its three files are copied beside the
// history under a temporary base name (dbzcmd/tempindex.h), each checked
// against the manifest again as it is copied, and committed in place of
// the history and its index as an expiry commits its new history
// (common/commit.h): a restore killed before the commit record leaves the
// old files whole and temporaries that the next build, expiry or restore
// removes; one killed after it leaves the record, which the next command
// that takes the lock completes. A running quorlin finds the history
// replaced when it takes the lock back, and goes on with the new one.
//
// A history holding lines whose IDs the backup does not know (recorded
// since the backup was made) is replaced only with -f: they would be lost.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "common/histread.h"
#include "common/history.h"
#include "common/io.h"
#include "dbz/dbz.h"
#include "dbzcmd/cli.h"
#include "dbzcmd/commands.h"
#include "dbzcmd/copy.h"
#include "dbzcmd/fill.h"
#include "dbzcmd/manifest.h"
#include "dbzcmd/progress.h"
#include "dbzcmd/prologue.h"
#include "dbzcmd/tempindex.h"

namespace {

// Makes an empty history at path when there is none, so that a history
// lost with its disk can be restored: its mode is the backup's copy's.
// False after printing the cause.
bool ensurehistory(const char *path, const std::string &like) {
	struct stat st;
	if (lstat(path, &st) == 0 || errno != ENOENT)
		return true;  // the lock's open reports what is wrong with it
	mode_t mode = stat(like.c_str(), &st) == 0 ? st.st_mode & 0666 : 0644;
	common::ownedfd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
	if (!fd.valid() && errno != EEXIST) {
		dbzcmd::syserr("%s", path);
		return false;
	}
	return true;
}

// Counts the lines of the history that the backup lacks: those with an ID
// that the backup's index (of its history at base) does not find. False
// after printing the cause.
bool lacking(const std::string &base, const char *history, int64_t *count) {
	dbz_index *ix;
	if (int s = dbz_open(base.c_str(), DBZ_RDONLY, &ix); s != 0) {
		dbzcmd::errmsg("%s: cannot open its index: %s", base.c_str(), dbz_strerror(s));
		return false;
	}
	char sep = history::separator(ix);
	static history::histreader r;
	if (!history::histopen(&r, history)) {
		dbzcmd::syserr("%s", history);
		dbz_close(ix);
		return false;
	}
	*count = 0;
	history::histline line;
	int got;
	int status = 0;
	while (status >= 0 && (got = history::histnext(&r, &line)) > 0) {
		size_t idlen;
		history::lineid(line.text, line.len, sep, &idlen);
		if (!history::indexable(line.text, idlen))
			continue;
		// A key ends in a NUL, not in the line's separator.
		char key[DBZ_MAXSTOREKEY + 1];
		memcpy(key, line.text, idlen);
		key[idlen] = '\0';
		status = history::findid(ix, key, idlen);
		if (status == DBZ_NOTFOUND) {
			++*count;
			status = 0;
		}
	}
	dbz_close(ix);
	if (status < 0) {
		dbzcmd::errmsg("%s: cannot look up its IDs: %s", base.c_str(), dbz_strerror(status));
		history::histclose(&r);
		return false;
	}
	if (!history::histdone(&r, got)) {
		dbzcmd::syserr("%s", history);
		return false;
	}
	return true;
}

// Copies the backup's file f (in dir) to path, opened on to, and checks
// what was copied against the manifest. False after printing the cause.
bool copyback(const std::string &dir, const dbzcmd::manifestfile &f, int to,
              const std::string &path, dbzcmd::progress *pg, int64_t *done) {
	std::string from = dir + "/" + f.name;
	common::ownedfd fd(open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
	if (!fd.valid()) {
		dbzcmd::syserr("%s", from.c_str());
		return false;
	}
	char sha[dbzcmd::kSha256Hex];
	dbzcmd::copyresult r = dbzcmd::copyfile(fd.get(), to, f.size, pg, done, sha);
	switch (r.end) {
	case dbzcmd::copyend::done:
		break;
	case dbzcmd::copyend::readfailed:
		dbzcmd::syserrnum(r.err, "%s", from.c_str());
		return false;
	case dbzcmd::copyend::writefailed:
		dbzcmd::syserrnum(r.err, "%s", path.c_str());
		return false;
	case dbzcmd::copyend::shrank:
	case dbzcmd::copyend::stopped:
		dbzcmd::errmsg("%s: shrank while being copied", from.c_str());
		return false;
	}
	struct stat st;
	if (fstat(fd.get(), &st) != 0 || st.st_size != f.size || (!f.sha.empty() && f.sha != sha)) {
		dbzcmd::errmsg("%s: changed since it was verified; nothing restored", from.c_str());
		return false;
	}
	return true;
}

// Copies the backup's three files beside history under a temporary base
// name and commits them in place of history and its index. False after
// printing the cause; the old files are then in force, or the commit is
// recorded for the next lock holder to complete.
bool putback(const std::string &dir, const dbzcmd::manifest &m, const char *history,
             bool quiet) {
	dbzcmd::sweeptemps(history);
	const char *tmp;
	common::ownedfd histfd(dbzcmd::maketempfile(history, &tmp));
	if (!histfd.valid())
		return false;
	int64_t total = 0, done = 0;
	for (const dbzcmd::manifestfile &f : m.files)
		total += f.size;
	dbzcmd::progress pg;
	dbzcmd::progressstart(&pg, quiet, history, total, "bytes");
	bool ok = true;
	for (const dbzcmd::manifestfile &f : m.files) {
		std::string to = tmp + f.name.substr(m.history.size());
		common::ownedfd out;
		if (f.name == m.history)
			out = std::move(histfd);
		else
			out.reset(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
		if (!out.valid())
			dbzcmd::syserr("%s", to.c_str());
		ok = out.valid() && copyback(dir, f, out.get(), to, &pg, &done);
		if (ok && out.close() != 0) {
			dbzcmd::syserr("%s", to.c_str());
			ok = false;
		}
		if (!ok)
			break;
	}
	if (!ok) {
		dbzcmd::droptemps();
		return false;
	}
	dbzcmd::progressshow(&pg, total, -1, true);
	return dbzcmd::committemp(history, true);
}

// The restore itself, under the lock. Returns the exit status.
int restore(const std::string &dir, const dbzcmd::manifest &m, const char *history,
            bool force, bool quiet) {
	std::string copy = dir + "/" + m.history;
	int64_t lost = 0, lines = 0;
	if (!lacking(copy, history, &lost))
		return kExitFail;
	if (lost > 0 && !force) {
		dbzcmd::errmsg("%s: holds %" PRId64 " lines whose IDs the backup (made %s) lacks; "
		               "restoring would lose them; nothing restored (-f restores all the same)",
		               history, lost, m.made.c_str());
		return kExitFail;
	}
	{
		common::ownedfd fd(open(copy.c_str(), O_RDONLY | O_CLOEXEC));
		if (!fd.valid() || !dbzcmd::countlines(fd.get(), &lines)) {
			dbzcmd::syserr("%s", copy.c_str());
			return kExitFail;
		}
	}
	if (!putback(dir, m, history, quiet))
		return kExitFail;
	printf("%s: restored from %s (made %s): %" PRId64 " lines", history, dir.c_str(),
	       m.made.c_str(), lines);
	if (lost > 0)
		printf(", %" PRId64 " lines recorded since dropped; the next quorlin appends after "
		       "them and takes the IDs of the dropped lines for unseen\n",
		       lost);
	else
		printf("; the next quorlin appends after them\n");
	return dbzcmd::stdoutflushed() ? kExitOK : kExitFail;
}

}  // namespace

int cmd_restore(int argc, char **argv) {
	bool quiet = false, force = false;
	dbzcmd::cmdline cl;
	if (int status = dbzcmd::readcmdline(&cl, argc, argv, {"fqw:", 2, 2, false},
	                                    [&](int c, const char *) {
		                                    (c == 'q' ? quiet : force) = true;
		                                    return true;
	                                    }))
		return status;
	std::string dir = cl.operands[0];
	while (dir.size() > 1 && dir.back() == '/')
		dir.pop_back();
	cl.history = cl.operands[1];
	if (!dbzcmd::historyarg(cl.history))
		return kExitUsage;

	// Nothing is touched before the backup is known to be whole.
	dbzcmd::manifest m;
	if (int status = dbzcmd::checkbackup(dir, &m, false)) {
		dbzcmd::errmsg("%s: does not match its manifest; nothing restored", dir.c_str());
		return status;
	}
	if (!ensurehistory(cl.history, dir + "/" + m.history))
		return kExitFail;
	// A writer that replaces the history, as an expiry does.
	if (int status = dbzcmd::takelock(&cl, common::lockmode::exclusive))
		return status;
	return restore(dir, m, cl.history, force, quiet);
}
