// SPDX-License-Identifier: MIT
// backup.cc: dbz backup: a copy of a history and its index, taken under the
// shared lock so that no writer changes them meanwhile, into a directory
// that appears whole or not at all.
//
// The copy is made in a new directory beside the destination,
// DIRECTORY.partial.XXXXXX: the three files, each synced, then MANIFEST
// (their names, sizes and SHA-256 checksums, "end" on its last line), then
// the directory is
// synced and renamed to DIRECTORY, and the folder above synced. A backup
// that dies at any point leaves no DIRECTORY, only the .partial one. Its
// maker holds an flock(2) lock on it while it is being made, and the next
// backup to the same DIRECTORY removes those whose lock it can take. On SIGINT,
// SIGTERM or SIGHUP the partial directory is removed at once.
//
// dbz backup -V DIRECTORY verifies a backup against its manifest
// (manifest.h).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dbzcmd/commands.h"
#include "dbzcmd/cli.h"
#include "dbzcmd/prologue.h"
#include "dbzcmd/progress.h"
#include "dbzcmd/copy.h"
#include "dbzcmd/manifest.h"
#include "dbzcmd/sha256.h"
#include "common/commit.h"
#include "common/history.h"
#include "common/io.h"
#include "common/stop.h"

namespace {

using dbzcmd::kManifest;
// What sits between DIRECTORY and the random part of a partial one's name.
constexpr const char *kPartial = ".partial.";
constexpr size_t kRandom = 6;  // mkdtemp()'s XXXXXX

// Removes the partial directory and its files; quiet, for the way out.
void removetree(const std::string &path) {
	std::error_code ec;
	std::filesystem::remove_all(path, ec);
}

// Ends the process for the stop signal that came, after removing partial.
[[noreturn]] void diefromstop(const std::string &partial) {
	removetree(partial);
	common::diefrom(common::stopsignal());
}

// One file of the backup: where it comes from, as it was when the copy
// began, and the checksum of what was copied.
struct source {
	std::string path;  // as named to the user
	std::string name;  // its name inside the backup
	int fd = -1;       // own's, or the history's lock's
	common::ownedfd own;
	struct stat st;
	char sha[dbzcmd::kSha256Hex];
};

// The directory a backup is made in, locked while it is being made so that
// no sweep takes it away; removed when its owner ends unless it was put in
// place.
struct partialdir {
	std::string path;
	common::ownedfd lock;
	bool placed = false;

	partialdir() = default;
	partialdir(const partialdir &) = delete;
	partialdir &operator=(const partialdir &) = delete;
	~partialdir() {
		if (!placed && !path.empty())
			removetree(path);
	}
};

bool samefile(const struct stat &a, const struct stat &b) {
	return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
	       a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ino == b.st_ino;
}

// Removes the partial directories of earlier backups to dest that died:
// those whose lock can be taken. Their makers held it until they ended.
void sweeppartials(const std::string &dest) {
	std::string folder = common::folderof(dest);
	std::string prefix = common::lastpart(dest) + kPartial;
	DIR *d = opendir(folder.c_str());
	if (d == nullptr)
		return;
	while (struct dirent *e = readdir(d)) {
		std::string name = e->d_name;
		if (name.size() != prefix.size() + kRandom || name.compare(0, prefix.size(), prefix) != 0)
			continue;
		std::string path = folder + "/" + name;
		common::ownedfd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
		if (fd.valid() && flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
			removetree(path);
			dbzcmd::errmsg("%s: removed, the remains of an interrupted backup",
			              path.c_str());
		}
	}
	closedir(d);
}

// True when path does not exist or is an empty directory, which rename()
// replaces; otherwise prints why not.
bool freedest(const std::string &path) {
	struct stat st;
	if (lstat(path.c_str(), &st) != 0) {
		if (errno == ENOENT)
			return true;
		dbzcmd::syserr("%s", path.c_str());
		return false;
	}
	if (S_ISDIR(st.st_mode)) {
		DIR *d = opendir(path.c_str());
		if (d == nullptr) {
			dbzcmd::syserr("%s", path.c_str());
			return false;
		}
		bool empty = true;
		while (struct dirent *e = readdir(d))
			if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
				empty = false;
		closedir(d);
		if (empty)
			return true;
	}
	dbzcmd::errmsg("%s: exists; a backup goes into a new or empty directory",
	              path.c_str());
	return false;
}

// Opens the history's index files beside it (the history itself is open
// on histfd) and notes each one's state. False after printing the cause.
bool opensources(const std::string &history, int histfd, source (&files)[3]) {
	std::string base = common::lastpart(history);
	files[0].path = history;
	files[0].name = base;
	files[0].fd = histfd;
	files[1].path = history + history::kDirSuffix;
	files[1].name = base + history::kDirSuffix;
	files[2].path = history + history::kPagSuffix;
	files[2].name = base + history::kPagSuffix;
	for (source &s : files) {
		if (s.fd < 0) {
			s.own.reset(open(s.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
			s.fd = s.own.get();
		}
		if (s.fd < 0 || fstat(s.fd, &s.st) != 0) {
			dbzcmd::syserr("%s", s.path.c_str());
			return false;
		}
		if (!S_ISREG(s.st.st_mode)) {
			dbzcmd::errmsg("%s: not a regular file", s.path.c_str());
			return false;
		}
	}
	return true;
}

// Makes the partial directory for dest, locked, with the permissions the
// umask gives a new directory. False after printing the cause.
bool makepartial(const std::string &dest, partialdir *part) {
	std::string path = dest + kPartial + "XXXXXX";
	if (mkdtemp(path.data()) == nullptr) {
		dbzcmd::syserr("%s", path.c_str());
		return false;
	}
	part->path = path;
	part->lock.reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!part->lock.valid() || flock(part->lock.get(), LOCK_EX | LOCK_NB) != 0) {
		dbzcmd::syserr("%s", path.c_str());
		return false;
	}
	mode_t mask = umask(0);
	umask(mask);
	if (fchmod(part->lock.get(), 0777 & ~mask) != 0) {
		dbzcmd::syserr("%s", path.c_str());
		return false;
	}
	return true;
}

// Copies s into the partial directory, keeping its mode and times (as
// cp -p does). False after printing the cause; a stop signal ends the
// process.
bool copyinto(const partialdir &part, source &s, dbzcmd::progress *pg, int64_t *done) {
	std::string to = part.path + "/" + s.name;
	common::ownedfd fd(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, s.st.st_mode & 0666));
	if (!fd.valid() || fchmod(fd.get(), s.st.st_mode & 0777) != 0) {
		dbzcmd::syserr("%s", to.c_str());
		return false;
	}
	dbzcmd::copyresult r = dbzcmd::copyfile(s.fd, fd.get(), s.st.st_size, pg, done, s.sha);
	struct timespec times[2] = {s.st.st_atim, s.st.st_mtim};
	if (r.end == dbzcmd::copyend::done && futimens(fd.get(), times) != 0)
		r = dbzcmd::copyfailed(dbzcmd::copyend::writefailed);
	if (fd.close() != 0 && r.end == dbzcmd::copyend::done)
		r = dbzcmd::copyfailed(dbzcmd::copyend::writefailed);
	switch (r.end) {
	case dbzcmd::copyend::done:
		return true;
	case dbzcmd::copyend::stopped:
		diefromstop(part.path);
	case dbzcmd::copyend::readfailed:
		dbzcmd::syserrnum(r.err, "%s", s.path.c_str());
		return false;
	case dbzcmd::copyend::writefailed:
		dbzcmd::syserrnum(r.err, "%s", to.c_str());
		return false;
	case dbzcmd::copyend::shrank:
		dbzcmd::errmsg("%s: shrank while being copied", s.path.c_str());
		return false;
	}
	return false;
}

// Under the lock nothing may change the sources; a writer that ignores the
// lock would have made the copy inconsistent. False after saying which.
bool unchanged(const source (&files)[3]) {
	for (const source &s : files) {
		struct stat now;
		if (fstat(s.fd, &now) != 0 || !samefile(now, s.st)) {
			dbzcmd::errmsg("%s: changed while being copied (by a writer that "
			              "does not take the history lock?)",
			              s.path.c_str());
			return false;
		}
	}
	return true;
}

// Syncs the partial directory and renames it to dest. False after printing
// the cause.
bool putinplace(partialdir *part, const std::string &dest) {
	if (fsync(part->lock.get()) != 0) {
		dbzcmd::syserr("%s", part->path.c_str());
		return false;
	}
	if (rename(part->path.c_str(), dest.c_str()) != 0) {
		dbzcmd::syserr("%s", dest.c_str());
		return false;
	}
	part->placed = true;
	return true;
}

// The copy, under the lock held on the history (whose descriptor is
// histfd). Returns the exit status; the partial directory is gone unless
// the backup is in place.
int copyall(const std::string &history, int histfd, const std::string &dest,
            bool quiet) {
	if (common::lastpart(history) == kManifest) {
		dbzcmd::errmsg("%s: a history of that name cannot be backed up beside "
		              "its %s",
		              history.c_str(), kManifest);
		return kExitFail;
	}
	source files[3];
	if (!opensources(history, histfd, files))
		return kExitFail;
	sweeppartials(dest);
	partialdir part;
	if (!makepartial(dest, &part))
		return kExitFail;

	dbzcmd::progress pg;
	int64_t total = 0, done = 0;
	for (const source &s : files)
		total += s.st.st_size;
	dbzcmd::progressstart(&pg, quiet, history.c_str(), total, "bytes");
	for (source &s : files)
		if (!copyinto(part, s, &pg, &done))
			return kExitFail;
	dbzcmd::progressshow(&pg, total, -1, true);
	if (!unchanged(files))
		return kExitFail;
	std::vector<dbzcmd::manifestfile> listed;
	for (const source &s : files)
		listed.push_back({s.name, static_cast<int64_t>(s.st.st_size), s.sha});
	if (!dbzcmd::writemanifest(part.path, history, listed))
		return kExitFail;
	if (common::stopsignal() != 0)
		diefromstop(part.path);
	if (!putinplace(&part, dest))
		return kExitFail;
	if (common::syncfolder(common::folderof(dest)) != 0) {
		dbzcmd::syserr("%s", common::folderof(dest).c_str());
		return kExitFail;
	}
	return kExitOK;
}

}  // namespace

int cmd_backup(int argc, char **argv) {
	bool quiet = false, check = false;
	// -V takes the backup's folder alone; a backup, the history and the
	// folder to make.
	dbzcmd::cmdline cl;
	if (int status = dbzcmd::readcmdline(&cl, argc, argv, {"qVw:", 1, 2, false},
	                                    [&](int c, const char *) {
		                                    (c == 'q' ? quiet : check) = true;
		                                    return true;
	                                    }))
		return status;
	if (cl.count != (check ? 1 : 2) || (!check && !dbzcmd::historyarg(cl.history)))
		return kExitUsage;
	std::string dest = cl.operands[check ? 0 : 1];
	while (dest.size() > 1 && dest.back() == '/')
		dest.pop_back();
	if (check) {
		dbzcmd::manifest m;
		return dbzcmd::checkbackup(dest, &m, true);
	}
	const char *history = cl.history;
	if (!freedest(dest))
		return kExitFail;

	// A reader that needs a quiet index, like dbz check: writers wait
	// until the copy is made.
	if (int status = dbzcmd::takelock(&cl, common::lockmode::shared))
		return status;
	common::catchstops();
	int status = copyall(history, cl.lock.fd, dest, quiet);
	common::unlockhistory(&cl.lock);
	return status;
}
