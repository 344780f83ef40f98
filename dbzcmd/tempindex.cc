// SPDX-License-Identifier: MIT
// tempindex.cc: the temporary index of dbz build and rebuild, from its
// name to its commit.
#include "dbzcmd/tempindex.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dbzcmd/cli.h"
#include "common/commit.h"
#include "common/history.h"
#include "common/stop.h"

namespace dbzcmd {

namespace {

// The temporaries, in fixed buffers so that the signal handler can remove
// them. A name is cleared once its file is committed or removed. The .dir
// and .pag names have room for the base and the longest suffix a temporary
// gets.
constexpr size_t kTempName = 4096;
constexpr size_t kTempSuffix = sizeof history::kCommitSuffix;
// How many base names a build tries before it gives up.
constexpr int kTempAttempts = 1000;
char tmpbase[kTempName], tmpdir[kTempName + kTempSuffix],
    tmppag[kTempName + kTempSuffix];

void removetemps() {
	// The base link goes last: while it exists its name is taken, and no
	// other build can pick the same .dir and .pag names.
	if (tmppag[0] != '\0')
		unlink(tmppag);
	if (tmpdir[0] != '\0')
		unlink(tmpdir);
	if (tmpbase[0] != '\0')
		unlink(tmpbase);
}

void forgettemps() { tmpbase[0] = tmpdir[0] = tmppag[0] = '\0'; }

// Signals are blocked while the names change and during the commit, so
// the handler sees whole names, and none once they are no longer ours.
void onsignal(int sig) {
	removetemps();
	signal(sig, SIG_DFL);
	raise(sig);
}

// Gives path the permissions and, where allowed, the owner of like, so that
// a rebuilt index stays writable for the news server's user.
void copymode(const char *path, const std::string &like) {
	struct stat st;
	if (stat(like.c_str(), &st) != 0)
		return;
	if (chown(path, st.st_uid, st.st_gid) != 0) {
		// Only the owner's own files can be given away; keep ours.
	}
	chmod(path, st.st_mode & 07777);
}

bool syncfile(const char *path) {
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0 || fsync(fd) != 0) {
		syserr("%s", path);
		if (fd >= 0)
			close(fd);
		return false;
	}
	if (close(fd) != 0) {
		syserr("%s", path);
		return false;
	}
	return true;
}

// True when name (in history's folder) is a temporary of a build of the
// history whose last component is prefix minus ".new": prefix, digits, '.',
// digits, and nothing or one of the temporary suffixes.
bool istemp(const char *name, const std::string &prefix) {
	if (strncmp(name, prefix.c_str(), prefix.size()) != 0)
		return false;
	const char *p = name + prefix.size();
	char *end;
	long pid = strtol(p, &end, 10);
	if (end == p || *end != '.' || pid <= 0)
		return false;
	p = end + 1;
	strtol(p, &end, 10);
	return end != p && (*end == '\0' || strcmp(end, history::kDirSuffix) == 0 ||
	                    strcmp(end, history::kPagSuffix) == 0 || strcmp(end, history::kCommitSuffix) == 0);
}

// What left the temporaries of the base name base (a path): an expiry
// writes its new history under that name, a file of its own; a build's is
// a link to the history.
const char *leftby(const std::string &base) {
	struct stat st;
	if (lstat(base.c_str(), &st) != 0)
		return "an interrupted build or expiry";
	return S_ISREG(st.st_mode) && st.st_nlink == 1 ? "an interrupted expiry"
	                                                : "an interrupted build";
}

// The base name of a temporary's name: without its suffix.
std::string tempbase(const std::string &path) {
	for (const char *suffix : {history::kDirSuffix, history::kPagSuffix, history::kCommitSuffix}) {
		size_t n = strlen(suffix);
		if (path.size() > n && path.compare(path.size() - n, n, suffix) == 0)
			return path.substr(0, path.size() - n);
	}
	return path;
}

// The temporaries of builds and expiries of history, by path, with what
// left each.
std::vector<std::pair<std::string, const char *>> staletemps(const std::string &history) {
	std::vector<std::pair<std::string, const char *>> found;
	std::string folder = common::folderof(history);
	std::string prefix = common::lastpart(history) + history::kTempMark;
	DIR *d = opendir(folder.c_str());
	if (d == nullptr)
		return found;
	while (struct dirent *e = readdir(d))
		if (istemp(e->d_name, prefix))
			found.emplace_back(folder + "/" + e->d_name, nullptr);
	closedir(d);
	// Named before any is removed: the base tells what left them.
	for (auto &f : found)
		f.second = leftby(tempbase(f.first));
	return found;
}

}  // namespace

void sweeptemps(const std::string &history) {
	for (const auto &[path, who] : staletemps(history))
		if (unlink(path.c_str()) == 0)
			errmsg("%s: removed, left by %s", path.c_str(), who);
}

std::string leftover(const std::string &history) {
	std::string who;
	for (const auto &[path, by] : staletemps(history))
		if (who.empty() || strcmp(by, "an interrupted expiry") == 0)
			who = by;
	return who;
}

bool expiryinterrupted(const std::string &history) {
	for (const auto &[path, who] : staletemps(history))
		if (strcmp(who, "an interrupted expiry") == 0)
			return true;
	return false;
}

namespace {

// Claims a temporary base name beside history: a link to it, or with
// fdout a new empty file whose descriptor goes to *fdout.
const char *claim(const std::string &history, int *fdout = nullptr) {
	std::string last = common::lastpart(history);
	for (int attempt = 0; attempt < kTempAttempts; attempt++) {
		snprintf(tmpbase, sizeof tmpbase, "%s%s%ld.%d", history.c_str(), history::kTempMark,
		         static_cast<long>(getpid()), attempt);
		// Room for the longest suffix a temporary gets.
		if (strlen(tmpbase) + kTempSuffix > sizeof tmpdir) {
			tmpbase[0] = '\0';
			errno = ENAMETOOLONG;
			syserr("%s", history.c_str());
			return nullptr;
		}
		int r;
		if (fdout != nullptr) {
			*fdout = open(tmpbase, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
			              0644);
			r = *fdout >= 0 ? 0 : -1;
		} else {
			r = link(history.c_str(), tmpbase);
			if (r != 0 && errno != EEXIST)
				r = symlink(last.c_str(), tmpbase);
		}
		if (r == 0) {
			snprintf(tmpdir, sizeof tmpdir, "%s.dir", tmpbase);
			snprintf(tmppag, sizeof tmppag, "%s.pag", tmpbase);
			return tmpbase;
		}
		if (errno != EEXIST) {
			syserr("%s", tmpbase);
			tmpbase[0] = '\0';
			return nullptr;
		}
	}
	syserr("%s", tmpbase);
	tmpbase[0] = '\0';
	return nullptr;
}

}  // namespace

const char *maketemp(const std::string &history) {
	common::blockstops(SIG_BLOCK);
	common::handlestops(onsignal);
	const char *name = claim(history);
	common::blockstops(SIG_UNBLOCK);
	return name;
}

int maketempfile(const std::string &history, const char **name) {
	common::blockstops(SIG_BLOCK);
	common::handlestops(onsignal);
	int fd = -1;
	*name = claim(history, &fd);
	common::blockstops(SIG_UNBLOCK);
	return *name != nullptr ? fd : -1;
}

const char *temppag() { return tmppag; }

void droptemps() {
	common::blockstops(SIG_BLOCK);
	removetemps();
	forgettemps();
	common::blockstops(SIG_UNBLOCK);
}

bool committemp(const std::string &history, bool newhistory) {
	std::string pag = history + history::kPagSuffix, dir = history + history::kDirSuffix;
	copymode(tmppag, pag);
	copymode(tmpdir, dir);
	if (newhistory)
		copymode(tmpbase, history);
	if (!syncfile(tmppag) || !syncfile(tmpdir) ||
	    (newhistory && !syncfile(tmpbase))) {
		droptemps();
		return false;
	}
	// From the record on, the new index is the history's: a signal now
	// must neither remove the temporaries nor stop the renames half way.
	common::blockstops(SIG_BLOCK);
	if (common::writecommit(history.c_str(), tmpbase, "dbz", newhistory) != 0) {
		removetemps();
		forgettemps();
		common::blockstops(SIG_UNBLOCK);
		return false;
	}
	bool ok = common::finishcommit(history.c_str(), common::kCommitQuiet, "dbz") == 0;
	// Done, or recorded for the next lock holder to complete: the files
	// are no longer ours to remove.
	forgettemps();
	common::blockstops(SIG_UNBLOCK);
	return ok;
}

}  // namespace dbzcmd
