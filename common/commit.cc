// SPDX-License-Identifier: MIT
// commit.cc: the commit record of a new index, and the renames it stands
// for.
#include "common/commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/history.h"
#include "common/io.h"
#include "common/report.h"

namespace common {

namespace {

// A record is one short line; anything longer is not one of ours.
constexpr size_t kRecordMax = 4096;

struct record {
	uint64_t pagino, dirino;
	std::string name;  // the temporary base, without its folder
	bool history;      // the temporary base is a new history
	uint64_t histino;  // its inode
};

constexpr const char kHistoryLine[] = "history ";

// Parses the record text buf (have bytes, NUL-terminated). False when it
// is not one of ours.
bool parserecord(const char *buf, size_t have, record *rec) {
	int used = 0;
	if (have == 0 || buf[have - 1] != '\n' ||
	    sscanf(buf, "%" SCNu64 " %" SCNu64 " %n", &rec->pagino, &rec->dirino, &used) != 2 ||
	    used == 0)
		return false;
	// The first line ends the name; a second one names a new history.
	const char *first = static_cast<const char *>(memchr(buf, '\n', have));
	if (static_cast<size_t>(used) > static_cast<size_t>(first - buf))
		return false;
	size_t namelen = static_cast<size_t>(first - buf) - static_cast<size_t>(used);
	rec->history = false;
	rec->histino = 0;
	if (first != buf + have - 1) {
		const char *second = first + 1;
		int tail = 0;
		if (strncmp(second, kHistoryLine, sizeof kHistoryLine - 1) != 0 ||
		    sscanf(second + sizeof kHistoryLine - 1, "%" SCNu64 "%n", &rec->histino, &tail) != 1 ||
		    second + sizeof kHistoryLine - 1 + tail != buf + have - 1)
			return false;
		rec->history = true;
	}
	rec->name.assign(buf + used, namelen);
	return !rec->name.empty() && rec->name.find('/') == std::string::npos &&
	       rec->name.find('\n') == std::string::npos && rec->name != "." && rec->name != "..";
}

// What readrecord() found.
enum class found {
	none,        // no record
	record,      // a record, in *rec
	unreadable,  // errno tells why
	malformed,   // not one of ours
};

// Reads and parses the record at path.
found readrecord(const std::string &path, record *rec) {
	ownedfd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
	if (!fd.valid())
		return errno == ENOENT ? found::none : found::unreadable;
	char buf[kRecordMax + 1];
	size_t have = 0;
	for (;;) {
		ssize_t n = readsome(fd.get(), buf + have, sizeof buf - 1 - have);
		if (n < 0)
			return found::unreadable;
		if (n == 0 || (have += static_cast<size_t>(n)) == sizeof buf - 1)
			break;
	}
	buf[have] = '\0';
	return parserecord(buf, have, rec) ? found::record : found::malformed;
}

// What moving a new file into place came to.
enum class moved {
	done,     // now or before
	failed,   // errno tells why
	missing,  // the new file is gone and was not moved into place
};

// Moves from to to unless that was done already: from is gone and to is
// the file with inode ino.
moved movenew(const std::string &from, const std::string &to, uint64_t ino) {
	if (rename(from.c_str(), to.c_str()) == 0)
		return moved::done;
	if (errno != ENOENT)
		return moved::failed;
	struct stat st;
	if (stat(to.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_ino) == ino)
		return moved::done;
	return moved::missing;
}

// Moves the record's new files at temp into place for hist: the .pag,
// the .dir, then a new history, which goes last so that until it is moved
// the record stands for the rest of the work. *which gets the suffix of
// the file that was not moved.
moved putinplace(const std::string &hist, const std::string &temp, const record &rec,
                 const char **which) {
	*which = history::kPagSuffix;
	moved m = movenew(temp + history::kPagSuffix, hist + history::kPagSuffix, rec.pagino);
	if (m != moved::done)
		return m;
	*which = history::kDirSuffix;
	m = movenew(temp + history::kDirSuffix, hist + history::kDirSuffix, rec.dirino);
	if (m != moved::done || !rec.history)
		return m;
	*which = "";
	return movenew(temp, hist, rec.histino);
}

// Removes path; a path that is gone already is fine.
bool removegone(const std::string &path) {
	return unlink(path.c_str()) == 0 || errno == ENOENT;
}

// True when the record names a temporary of hist's builds, nothing else:
// only such files are renamed and removed.
bool ourtemp(const std::string &hist, const record &rec) {
	std::string ours = lastpart(hist) + history::kTempMark;
	return rec.name.compare(0, ours.size(), ours) == 0;
}

// Ends a commit whose files are in place: syncs the folder, so that the
// renames are durable before the record goes (a power loss must not leave
// the record gone and the renames undone), then removes the base link
// temp (none when empty) and the record. The removals need no sync: a
// record that comes back finds its renames made. False after printing the
// cause.
bool endrecord(const std::string &folder, const std::string &temp, const std::string &recpath,
               const char *prefix) {
	if (syncfolder(folder) != 0) {
		reportsys(errno, prefix, "%s", folder.c_str());
		return false;
	}
	if ((!temp.empty() && !removegone(temp)) || !removegone(recpath)) {
		reportsys(errno, prefix, "%s", recpath.c_str());
		return false;
	}
	return true;
}

}  // namespace

std::string folderof(const std::string &path) {
	size_t slash = path.rfind('/');
	if (slash == std::string::npos)
		return ".";
	if (slash == 0)
		return "/";
	return path.substr(0, slash);
}

std::string lastpart(const std::string &path) {
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string commitpath(const std::string &history) { return history + history::kCommitSuffix; }

bool pendingcommit(const char *history) {
	struct stat st;
	return lstat(commitpath(history).c_str(), &st) == 0 || errno != ENOENT;
}

int syncfolder(const std::string &folder) {
	ownedfd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!fd.valid() || fsync(fd.get()) != 0)
		return -1;
	return fd.close();
}

int writecommit(const char *history, const char *tempbase, const char *prefix,
                bool newhistory) {
	std::string temp = tempbase, pag = temp + history::kPagSuffix, dir = temp + history::kDirSuffix;
	struct stat pagst, dirst, histst;
	if (newhistory && lstat(tempbase, &histst) != 0) {
		reportsys(errno, prefix, "%s", tempbase);
		return -1;
	}
	if (stat(pag.c_str(), &pagst) != 0) {
		reportsys(errno, prefix, "%s", pag.c_str());
		return -1;
	}
	if (stat(dir.c_str(), &dirst) != 0) {
		reportsys(errno, prefix, "%s", dir.c_str());
		return -1;
	}
	char line[kRecordMax];
	int len = snprintf(line, sizeof line, "%" PRIu64 " %" PRIu64 " %s\n",
	                   static_cast<uint64_t>(pagst.st_ino),
	                   static_cast<uint64_t>(dirst.st_ino), lastpart(temp).c_str());
	if (len >= 0 && newhistory)
		len += snprintf(line + len, sizeof line - static_cast<size_t>(len),
		                "%s%" PRIu64 "\n", kHistoryLine,
		                static_cast<uint64_t>(histst.st_ino));
	if (len < 0 || static_cast<size_t>(len) >= sizeof line) {
		reportsys(ENAMETOOLONG, prefix, "%s", temp.c_str());
		return -1;
	}
	// The record is written under the temporary base's name, so that a
	// build killed while writing it leaves only a temporary, which the
	// next build's sweep removes.
	std::string draft = temp + history::kCommitSuffix, final = commitpath(history);
	int fd = open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
	if (fd < 0) {
		reportsys(errno, prefix, "%s", draft.c_str());
		return -1;
	}
	bool ok = write(fd, line, static_cast<size_t>(len)) == len && fsync(fd) == 0;
	int saved = errno;
	if (close(fd) != 0 && ok) {
		ok = false;
		saved = errno;
	}
	if (!ok || rename(draft.c_str(), final.c_str()) != 0) {
		if (ok)
			saved = errno;
		reportsys(saved, prefix, "%s", ok ? final.c_str() : draft.c_str());
		unlink(draft.c_str());
		return -1;
	}
	// Until the folder is synced a power loss could undo the rename; a
	// failure to sync leaves the decision made, so go on with it.
	if (syncfolder(folderof(history)) != 0)
		reportsys(errno, prefix, "%s", folderof(history).c_str());
	return 0;
}

int finishcommit(const char *history, int flags, const char *prefix) {
	std::string hist = history, recpath = commitpath(hist), folder = folderof(hist);
	record rec;
	found got = readrecord(recpath, &rec);
	if (got == found::none)
		return 0;
	if (got == found::unreadable) {
		reportsys(errno, prefix, "%s", recpath.c_str());
		report(prefix, "%s: cannot tell whether an interrupted dbz build left "
		       "its new index half in place; run dbz build %s",
		       history, history);
		return -1;
	}
	if (got == found::record && !ourtemp(hist, rec))
		got = found::malformed;
	std::string temp = folder + "/" + rec.name;
	const char *which = "";
	moved m = got == found::record ? putinplace(hist, temp, rec, &which) : moved::missing;
	if (m == moved::failed) {
		int saved = errno;
		reportsys(saved, prefix, "%s%s", history, which);
		report(prefix, "%s: an interrupted dbz build left its new index half "
		       "in place; run dbz check %s as a user who may write the index "
		       "to complete it",
		       history, history);
		errno = saved;
		return -1;
	}
	if (m == moved::missing) {
		// The record is malformed, or a new file is gone: the index
		// cannot be put together again.
		if (!(flags & kCommitReplace)) {
			report(prefix, "%s: an interrupted dbz build left its new index "
			       "half in place, and its files are missing; run dbz build %s",
			       history, history);
			errno = ENOENT;
			return -1;
		}
		if (got == found::record) {
			removegone(temp + history::kPagSuffix);
			removegone(temp + history::kDirSuffix);
		}
	}
	if (!endrecord(folder, got == found::record ? temp : "", recpath, prefix))
		return -1;
	if (m == moved::missing)
		report(prefix, "%s: dropped the unfinished commit of an interrupted "
		       "dbz build, whose new files are missing",
		       history);
	else if (!(flags & kCommitQuiet))
		report(prefix, "%s: completed putting in place the new index of an "
		       "interrupted dbz build",
		       history);
	return 0;
}

}  // namespace common
