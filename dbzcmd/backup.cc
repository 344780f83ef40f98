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
// dbz backup -V DIRECTORY verifies a backup against its manifest: each
// file's size and checksum (a manifest of the first version, without
// checksums, has its sizes checked alone).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "dbzcmd/commands.h"
#include "dbzcmd/cli.h"
#include "dbzcmd/prologue.h"
#include "dbzcmd/progress.h"
#include "dbzcmd/sha256.h"
#include "common/commit.h"
#include "common/history.h"
#include "common/io.h"
#include "common/stop.h"

namespace {

// The name of the list of the copied files inside a backup, and the
// version of its format that this writes: 2 gives each file's checksum.
constexpr const char *kManifest = "MANIFEST";
constexpr int kManifestVersion = 2;
// What sits between DIRECTORY and the random part of a partial one's name.
constexpr const char *kPartial = ".partial.";
constexpr size_t kRandom = 6;  // mkdtemp()'s XXXXXX
// Bytes copied at a time, and the unit in which zeros become holes.
constexpr size_t kChunk = 1 << 20;
constexpr size_t kBlock = 4096;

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
	int fd = -1;
	struct stat st;
	char sha[dbzcmd::kSha256Hex];
};

// Feeds n zero bytes (a hole of the file) to the checksum.
void hashzeros(dbzcmd::sha256 *h, int64_t n) {
	static const char zeros[kChunk] = {};
	for (; n > 0; n -= static_cast<int64_t>(kChunk))
		dbzcmd::sha256update(h, zeros, n < static_cast<int64_t>(kChunk) ? static_cast<size_t>(n) : kChunk);
}

bool samefile(const struct stat &a, const struct stat &b) {
	return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
	       a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ino == b.st_ino;
}

bool allzero(const char *p, size_t n) {
	return n == 0 || (p[0] == 0 && memcmp(p, p + 1, n - 1) == 0);
}

// The length of the block at at of a chunk of got bytes.
size_t blocklen(size_t at, size_t got) {
	return got - at < kBlock ? got - at : kBlock;
}

// Writes n bytes at offset off; -1 with errno set on failure.
int writeall(int fd, const char *p, size_t n, off_t off) {
	while (n > 0) {
		ssize_t w = pwrite(fd, p, n, off);
		if (w < 0 && errno == EINTR)
			continue;
		if (w < 0)
			return -1;
		p += w;
		n -= static_cast<size_t>(w);
		off += w;
	}
	return 0;
}

// Copies the first size bytes of from into to, leaving holes where from
// has them (the .pag of a large table is mostly holes) and where a block
// is all zero bytes, and puts the checksum of the bytes (the holes' zeros
// with them) in sha. Returns 0, or -1 with errno set and *where saying
// which side failed (0 read, 1 write); -2 when from ended early; -3 when a
// stop signal came. Shows the progress, *done bytes before this file.
int copyfile(int from, int to, int64_t size, int *where, dbzcmd::progress *pg,
             int64_t *done, char *sha) {
	static char buf[kChunk];
	dbzcmd::sha256 h;
	dbzcmd::sha256init(&h);
	off_t off = 0;
	while (off < size) {
		off_t data = lseek(from, off, SEEK_DATA);
		if (data < 0 && errno == ENXIO)
			break;  // only a hole is left
		if (data < 0)
			data = off;  // no SEEK_DATA here: read it all
		if (data >= size)
			break;
		hashzeros(&h, data - off);
		off_t hole = lseek(from, data, SEEK_HOLE);
		if (hole < 0 || hole > size)
			hole = static_cast<off_t>(size);
		for (off = data; off < hole;) {
			if (common::stopsignal() != 0)
				return -3;
			size_t want = static_cast<size_t>(hole - off) < kChunk
			                  ? static_cast<size_t>(hole - off)
			                  : kChunk;
			ssize_t n = pread(from, buf, want, off);
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0) {
				*where = 0;
				return -1;
			}
			if (n == 0)
				return -2;
			dbzcmd::sha256update(&h, buf, static_cast<size_t>(n));
			// Each run of blocks that are not all zero is written; the
			// rest stays a hole.
			auto got = static_cast<size_t>(n);
			for (size_t at = 0; at < got;) {
				size_t end = at;
				while (end < got && !allzero(buf + end, blocklen(end, got)))
					end += blocklen(end, got);
				if (end > at && writeall(to, buf + at, end - at,
				                         off + static_cast<off_t>(at)) != 0) {
					*where = 1;
					return -1;
				}
				at = end;
				while (at < got && allzero(buf + at, blocklen(at, got)))
					at += blocklen(at, got);
			}
			off += n;
			*done += n;
			dbzcmd::progressshow(pg, *done, -1, false);
		}
	}
	hashzeros(&h, size - off);
	dbzcmd::sha256hex(&h, sha);
	if (ftruncate(to, static_cast<off_t>(size)) != 0 || fsync(to) != 0) {
		*where = 1;
		return -1;
	}
	return 0;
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
		int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		if (fd < 0)
			continue;
		if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
			removetree(path);
			dbzcmd::errmsg("%s: removed, the remains of an interrupted backup",
			              path.c_str());
		}
		close(fd);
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

// Writes the manifest into dir: what was copied from where, then "end".
bool writemanifest(const std::string &dir, const std::string &history,
                   const source *files, size_t n) {
	std::string path = dir + "/" + kManifest;
	FILE *f = fopen(path.c_str(), "wx");
	if (f == nullptr) {
		dbzcmd::syserr("%s", path.c_str());
		return false;
	}
	char when[64];
	time_t now = time(nullptr);
	struct tm tm;
	strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", gmtime_r(&now, &tm));
	// Where to put it back: the history's full path where it can be had.
	char *full = realpath(history.c_str(), nullptr);
	fprintf(f, "dbz backup %d\nfrom %s\nmade %s\n", kManifestVersion,
	        full != nullptr ? full : history.c_str(), when);
	free(full);
	for (size_t i = 0; i < n; i++)
		fprintf(f, "file %s %" PRId64 " %s\n", files[i].name.c_str(),
		        static_cast<int64_t>(files[i].st.st_size), files[i].sha);
	fputs("end\n", f);
	if (fflush(f) != 0 || fsync(fileno(f)) != 0 || ferror(f)) {
		dbzcmd::syserr("%s", path.c_str());
		fclose(f);
		return false;
	}
	if (fclose(f) != 0) {
		dbzcmd::syserr("%s", path.c_str());
		return false;
	}
	return true;
}

// The copy, under the lock held on the history (whose descriptor is
// histfd). Returns the exit status; the partial directory is gone unless
// the backup is in place.
int copyall(const std::string &history, int histfd, const std::string &dest,
            bool quiet) {
	std::string base = common::lastpart(history);
	if (base == kManifest) {
		dbzcmd::errmsg("%s: a history of that name cannot be backed up beside "
		              "its %s",
		              history.c_str(), kManifest);
		return kExitFail;
	}
	source files[3];
	files[0] = source{history, base, histfd, {}, {}};
	files[1] = source{history + history::kDirSuffix, base + history::kDirSuffix, -1, {}, {}};
	files[2] = source{history + history::kPagSuffix, base + history::kPagSuffix, -1, {}, {}};
	auto closeall = [&files] {
		for (int i = 1; i < 3; i++)
			if (files[i].fd >= 0)
				close(files[i].fd);
	};
	for (source &s : files) {
		if (s.fd < 0)
			s.fd = open(s.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
		if (s.fd < 0 || fstat(s.fd, &s.st) != 0) {
			dbzcmd::syserr("%s", s.path.c_str());
			closeall();
			return kExitFail;
		}
		if (!S_ISREG(s.st.st_mode)) {
			dbzcmd::errmsg("%s: not a regular file", s.path.c_str());
			closeall();
			return kExitFail;
		}
	}

	sweeppartials(dest);
	std::string partial = dest + kPartial + "XXXXXX";
	if (mkdtemp(partial.data()) == nullptr) {
		dbzcmd::syserr("%s", partial.c_str());
		closeall();
		return kExitFail;
	}
	// Held while the directory is being made: no sweep takes it away.
	int lockfd = open(partial.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (lockfd < 0 || flock(lockfd, LOCK_EX | LOCK_NB) != 0) {
		dbzcmd::syserr("%s", partial.c_str());
		if (lockfd >= 0)
			close(lockfd);
		removetree(partial);
		closeall();
		return kExitFail;
	}
	auto fail = [&] {
		removetree(partial);
		closeall();
		close(lockfd);
		return kExitFail;
	};
	mode_t mask = umask(0);
	umask(mask);
	if (fchmod(lockfd, 0777 & ~mask) != 0) {
		dbzcmd::syserr("%s", partial.c_str());
		return fail();
	}

	dbzcmd::progress pg;
	int64_t total = 0, done = 0;
	for (const source &s : files)
		total += s.st.st_size;
	dbzcmd::progressstart(&pg, quiet, history.c_str(), total, "bytes");
	for (source &s : files) {
		std::string to = partial + "/" + s.name;
		int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
		              s.st.st_mode & 0666);
		if (fd < 0 || fchmod(fd, s.st.st_mode & 0777) != 0) {
			dbzcmd::syserr("%s", to.c_str());
			if (fd >= 0)
				close(fd);
			return fail();
		}
		int where = 0;
		int r = copyfile(s.fd, fd, s.st.st_size, &where, &pg, &done, s.sha);
		int e = errno;
		// The copy keeps the file's times, as cp -p does.
		struct timespec times[2] = {s.st.st_atim, s.st.st_mtim};
		if (r == 0 && futimens(fd, times) != 0) {
			r = -1;
			where = 1;
			e = errno;
		}
		if (close(fd) != 0 && r == 0) {
			r = -1;
			where = 1;
			e = errno;
		}
		if (r == -3)
			diefromstop(partial);
		if (r == -1) {
			dbzcmd::syserrnum(e, "%s", where == 0 ? s.path.c_str() : to.c_str());
			return fail();
		}
		if (r == -2) {
			dbzcmd::errmsg("%s: shrank while being copied", s.path.c_str());
			return fail();
		}
	}
	dbzcmd::progressshow(&pg, total, -1, true);
	// Under the lock nothing may change them; a writer that ignores the
	// lock would have made the copy inconsistent.
	for (const source &s : files) {
		struct stat now;
		if (fstat(s.fd, &now) != 0 || !samefile(now, s.st)) {
			dbzcmd::errmsg("%s: changed while being copied (by a writer that "
			              "does not take the history lock?)",
			              s.path.c_str());
			return fail();
		}
	}
	if (!writemanifest(partial, history, files, 3))
		return fail();
	if (common::stopsignal() != 0)
		diefromstop(partial);
	if (fsync(lockfd) != 0) {
		dbzcmd::syserr("%s", partial.c_str());
		return fail();
	}
	if (rename(partial.c_str(), dest.c_str()) != 0) {
		dbzcmd::syserr("%s", dest.c_str());
		return fail();
	}
	closeall();
	close(lockfd);
	if (common::syncfolder(common::folderof(dest)) != 0) {
		dbzcmd::syserr("%s", common::folderof(dest).c_str());
		return kExitFail;
	}
	return kExitOK;
}

// The checksum of the file at path into sha (holes read as zeros).
// Returns 0, or -1 with errno set.
int hashfile(const std::string &path, char *sha) {
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
	if (fd < 0)
		return -1;
	static char buf[kChunk];
	dbzcmd::sha256 h;
	dbzcmd::sha256init(&h);
	ssize_t n;
	while ((n = common::readsome(fd, buf, sizeof buf)) > 0)
		dbzcmd::sha256update(&h, buf, static_cast<size_t>(n));
	int e = errno;
	close(fd);
	if (n < 0) {
		errno = e;
		return -1;
	}
	dbzcmd::sha256hex(&h, sha);
	return 0;
}

// dbz backup -V: checks the files of the backup in dir against its
// manifest, printing "NAME: OK" or "NAME: FAILED (why)" for each. Returns
// 0 when all agree, 1 when any does not or the manifest is not whole (the
// backup is not to be trusted), 3 when a file cannot be read.
int verify(const std::string &dir) {
	std::string path = dir + "/" + kManifest;
	FILE *f = fopen(path.c_str(), "re");
	if (f == nullptr) {
		dbzcmd::syserr("%s", path.c_str());
		return errno == ENOENT ? kExitNo : kExitFail;
	}
	char line[4096];
	int version = 0;
	bool ended = false, malformed = false;
	int files = 0, bad = 0, unreadable = 0;
	for (int number = 1; fgets(line, sizeof line, f) != nullptr; number++) {
		if (ended || strchr(line, '\n') == nullptr) {
			malformed = true;
			break;
		}
		line[strcspn(line, "\n")] = '\0';
		if (number == 1) {
			if (sscanf(line, "dbz backup %d", &version) != 1 || version < 1 ||
			    version > kManifestVersion) {
				malformed = true;
				break;
			}
			continue;
		}
		if (strcmp(line, "end") == 0) {
			ended = true;
			continue;
		}
		if (strncmp(line, "file ", 5) != 0)
			continue;  // from, made
		char name[1024], want[dbzcmd::kSha256Hex + 1] = "";
		long long size;
		int fields = sscanf(line, "file %1023s %lld %65s", name, &size, want);
		if (fields < 2 || (version >= 2 && (fields != 3 || strlen(want) != 2 * dbzcmd::kSha256Bytes)) ||
		    strchr(name, '/') != nullptr) {
			malformed = true;
			break;
		}
		files++;
		std::string file = dir + "/" + name;
		struct stat st;
		bool found = lstat(file.c_str(), &st) == 0;
		if (!found && errno != ENOENT) {
			dbzcmd::syserr("%s", file.c_str());
			unreadable++;
			continue;
		}
		if (!found || !S_ISREG(st.st_mode)) {
			printf("%s: FAILED (%s)\n", name, found ? "not a regular file" : "missing");
			bad++;
			continue;
		}
		if (st.st_size != size) {
			printf("%s: FAILED (%lld bytes, the manifest says %lld)\n", name,
			       static_cast<long long>(st.st_size), size);
			bad++;
			continue;
		}
		if (version < 2) {
			printf("%s: OK (size only: the manifest has no checksums)\n", name);
			continue;
		}
		char have[dbzcmd::kSha256Hex];
		if (hashfile(file, have) != 0) {
			dbzcmd::syserr("%s", file.c_str());
			unreadable++;
			continue;
		}
		if (strcmp(have, want) != 0) {
			printf("%s: FAILED (its SHA-256 differs from the manifest's)\n", name);
			bad++;
			continue;
		}
		printf("%s: OK\n", name);
	}
	bool readerr = ferror(f) != 0;
	fclose(f);
	if (readerr) {
		dbzcmd::syserr("%s", path.c_str());
		return kExitFail;
	}
	if (malformed || !ended || files == 0) {
		dbzcmd::errmsg("%s: %s: not the manifest of a whole backup", dir.c_str(), kManifest);
		return kExitNo;
	}
	if (!dbzcmd::stdoutflushed())
		return kExitFail;
	if (unreadable > 0)
		return kExitFail;
	if (bad > 0) {
		dbzcmd::errmsg("%s: %d of %d files do not match the manifest", dir.c_str(), bad, files);
		return kExitNo;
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
	if (check)
		return verify(dest);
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
