// SPDX-License-Identifier: MIT
// manifest.cc: a backup's MANIFEST written, read, and its files checked
// against it (see manifest.h).
#include "dbzcmd/manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/history.h"
#include "common/io.h"
#include "dbzcmd/cli.h"
#include "dbzcmd/commands.h"
#include "dbzcmd/sha256.h"

namespace dbzcmd {

namespace {

// The longest manifest line read; longer ones make it malformed.
constexpr size_t kLineMax = 4096;
// Reads are done in chunks of 1 MiB.
constexpr size_t kChunk = 1 << 20;

// The checksum of the file at path into sha (holes read as zeros).
// Returns 0, or -1 with errno set.
int hashfile(const std::string &path, char *sha) {
	common::ownedfd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
	if (!fd.valid())
		return -1;
	// Static, so the 1 MiB buffer is shared by every call and not kept on the stack.
	static char buf[kChunk];
	sha256 h;
	sha256init(&h);
	ssize_t n;
	// readsome gives the bytes read, 0 at the end of the file and a negative count on error; only
	// the end of the file leaves n at 0.
	while ((n = common::readsome(fd.get(), buf, sizeof buf)) > 0)
		sha256update(&h, buf, static_cast<size_t>(n));
	if (n < 0)
		return -1;
	sha256hex(&h, sha);
	return 0;
}

// Parses one "file" line of a manifest of version into *f. False when it
// is malformed.
bool parsefile(const char *line, int version, manifestfile *f) {
	char name[1024], want[kSha256Hex + 1] = "";
	long long size;
	// The name and size must be read; the checksum is the optional third field, and want stays ""
	// when it is absent.
	int fields = sscanf(line, "file %1023s %lld %65s", name, &size, want);
	// Version 1 lines need only name and size. From version 2 on, all three fields are required,
	// with a checksum of exactly 2 * kSha256Bytes hex digits. A name with a slash is refused, so
	// the file checked is always directly inside the backup folder.
	if (fields < 2 || (version >= 2 && (fields != 3 || strlen(want) != 2 * kSha256Bytes)) ||
	    strchr(name, '/') != nullptr)
		return false;
	f->name = name;
	f->size = size;
	// A version-1 line gets an empty sha, which later makes checkfile answer sizeonly.
	f->sha = version >= 2 ? want : "";
	return true;
}

// The checksum of text, in hex, for the manifest's "sum" line.
std::string linessum(const std::string &text) {
	sha256 h;
	sha256init(&h);
	sha256update(&h, text.data(), text.size());
	char hex[kSha256Hex];
	sha256hex(&h, hex);
	return hex;
}

// True when the files of m are a history and its .dir and .pag, each
// once, as dbz backup copies them; sets m->history to the history's name.
bool historyof(manifest *m) {
	// Any other count, more or fewer, is not a whole backup.
	if (m->files.size() != 3)
		return false;
	for (const manifestfile &f : m->files) {
		int dirs = 0, pags = 0;
		for (const manifestfile &g : m->files) {
			// For the entries "h", "h.dir" and "h.pag", f = "h" finds dirs = 1 and pags = 1. A
			// duplicate "h.dir" gives 2 and fails the test.
			dirs += g.name == f.name + history::kDirSuffix;
			pags += g.name == f.name + history::kPagSuffix;
		}
		if (dirs == 1 && pags == 1) {
			m->history = f.name;
			return true;
		}
	}
	return false;
}

}  // namespace

bool writemanifest(const std::string &dir, const std::string &history,
                   const std::vector<manifestfile> &files) {
	char when[64];
	time_t now = time(nullptr);
	struct tm tm;
	// The time is taken in UTC, which is why the format ends in Z.
	strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", gmtime_r(&now, &tm));
	// Where to put it back: the history's full path where it can be had.
	char *full = realpath(history.c_str(), nullptr);
	std::string text = "dbz backup " + std::to_string(kManifestVersion) + "\nfrom " +
	                   (full != nullptr ? full : history) + "\nmade " + when + "\n";
	free(full);
	for (const manifestfile &file : files)
		text += "file " + file.name + " " + std::to_string(file.size) + " " + file.sha + "\n";
	// The sum covers every line written before it, header and file lines alike. "end" comes after
	// and is not summed.
	text += "sum " + linessum(text) + "\nend\n";

	std::string path = dir + "/" + kManifest;
	// O_EXCL makes the open fail when a MANIFEST is already there, so an existing one is never
	// overwritten.
	common::ownedfd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
	// The checks run in order: write, then fsync, then close. A failure in any of them, including
	// a close error, fails the whole write.
	if (!fd.valid() || !common::writefull(fd.get(), text.data(), text.size()) ||
	    fsync(fd.get()) != 0 || fd.close() != 0) {
		syserr("%s", path.c_str());
		return false;
	}
	return true;
}

manifestread readmanifest(const std::string &dir, manifest *m) {
	std::string path = dir + "/" + kManifest;
	FILE *f = fopen(path.c_str(), "re");
	if (f == nullptr)
		return errno == ENOENT ? manifestread::missing : manifestread::unreadable;
	char line[kLineMax];
	std::string above;  // the lines before "sum", which it sums
	std::string sum;
	bool ended = false, malformed = false;
	for (int number = 1; !malformed && fgets(line, sizeof line, f) != nullptr; number++) {
		// A line without a newline was cut at kLineMax - 1 bytes, or ends the file unterminated;
		// either is malformed. Any line after "end" is malformed too.
		if (ended || strchr(line, '\n') == nullptr) {
			malformed = true;
			break;
		}
		// The copy keeps the newline, so the summed text matches what writemanifest built.
		std::string whole = line;
		line[strcspn(line, "\n")] = '\0';
		if (number == 1) {
			// Only versions 1 to kManifestVersion are read.
			malformed = sscanf(line, "dbz backup %d", &m->version) != 1 || m->version < 1 ||
			            m->version > kManifestVersion;
		} else if (strcmp(line, "end") == 0) {
			ended = true;
		} else if (!sum.empty()) {
			malformed = true;  // only "end" follows the sum
		} else if (strncmp(line, "sum ", 4) == 0) {
			sum = line + 4;
			malformed = m->version < 3 || sum.empty();
		} else if (strncmp(line, "from ", 5) == 0) {
			m->from = line + 5;
		} else if (strncmp(line, "made ", 5) == 0) {
			m->made = line + 5;
		} else if (strncmp(line, "file ", 5) == 0) {
			manifestfile file;
			malformed = !parsefile(line, m->version, &file);
			// A malformed file line is still kept, but the loop stops and the result is malformed.
			m->files.push_back(file);
		}
		// Lines with no known prefix are ignored but still summed. Once sum is set, neither the
		// sum line nor "end" is added.
		if (sum.empty())
			above += whole;
	}
	// errno is saved first because fclose may change it.
	int e = errno;
	bool readerr = ferror(f) != 0;
	fclose(f);
	if (readerr) {
		errno = e;
		return manifestread::unreadable;
	}
	// A missing "end" means the file was cut short.
	if (malformed || !ended || !historyof(m))
		return manifestread::malformed;
	// A version-3 manifest whose sum line was removed leaves sum empty, which never equals a
	// checksum, so it is reported tampered.
	if (m->version >= 3 && sum != linessum(above))
		return manifestread::tampered;
	return manifestread::ok;
}

filematch checkfile(const std::string &dir, const manifestfile &f, int64_t *have) {
	std::string path = dir + "/" + f.name;
	struct stat st;
	// lstat does not follow a symbolic link, so a link is reported notregular.
	if (lstat(path.c_str(), &st) != 0)
		return errno == ENOENT ? filematch::missing : filematch::unreadable;
	if (!S_ISREG(st.st_mode))
		return filematch::notregular;
	*have = st.st_size;
	if (st.st_size != f.size)
		return filematch::wrongsize;
	if (f.sha.empty())
		return filematch::sizeonly;
	char sha[kSha256Hex];
	if (hashfile(path, sha) != 0)
		return filematch::unreadable;
	return f.sha == sha ? filematch::ok : filematch::wrongsum;
}

std::string mismatch(filematch m, const manifestfile &f, int64_t have) {
	switch (m) {
	case filematch::missing:
		return "missing";
	case filematch::notregular:
		return "not a regular file";
	case filematch::wrongsize:
		return std::to_string(have) + " bytes, the manifest says " + std::to_string(f.size);
	case filematch::wrongsum:
		return "its SHA-256 differs from the manifest's";
	case filematch::unreadable:
		// This relies on errno still holding the cause that checkfile left.
		return strerror(errno);
	case filematch::ok:
	case filematch::sizeonly:
		break;
	}
	return "";
}

int checkbackup(const std::string &dir, manifest *m, bool print) {
	// A missing, malformed or tampered manifest gives kExitNo; one that cannot be read gives
	// kExitFail.
	switch (readmanifest(dir, m)) {
	case manifestread::ok:
		break;
	case manifestread::missing:
		syserr("%s/%s", dir.c_str(), kManifest);
		return kExitNo;
	case manifestread::unreadable:
		syserr("%s/%s", dir.c_str(), kManifest);
		return kExitFail;
	case manifestread::malformed:
		errmsg("%s: %s: not the manifest of a whole backup", dir.c_str(), kManifest);
		return kExitNo;
	case manifestread::tampered:
		errmsg("%s: %s: its lines do not match its own checksum (changed or removed)",
		       dir.c_str(), kManifest);
		return kExitNo;
	}
	// files starts at the listed count and grows with each unlisted entry, so the summary counts
	// both.
	int bad = 0, unreadable = 0, files = static_cast<int>(m->files.size());
	auto failed = [&](const std::string &name, const std::string &why) {
		if (print)
			printf("%s: FAILED (%s)\n", name.c_str(), why.c_str());
		else
			errmsg("%s/%s: %s", dir.c_str(), name.c_str(), why.c_str());
		bad++;
	};
	for (const manifestfile &f : m->files) {
		int64_t have = 0;
		filematch got = checkfile(dir, f, &have);
		// An unreadable file counts apart from a mismatch, and the run then ends with kExitFail.
		if (got == filematch::unreadable) {
			syserr("%s/%s", dir.c_str(), f.name.c_str());
			unreadable++;
		} else if (got != filematch::ok && got != filematch::sizeonly) {
			failed(f.name, mismatch(got, f, have));
		} else if (print) {
			printf("%s: %s\n", f.name.c_str(),
			       got == filematch::ok ? "OK" : "OK (size only: the manifest has no checksums)");
		}
	}
	// A file the manifest does not list was put there after the backup.
	DIR *d = opendir(dir.c_str());
	if (d == nullptr) {
		syserr("%s", dir.c_str());
		unreadable++;
	} else {
		while (struct dirent *e = readdir(d)) {
			std::string name = e->d_name;
			// Every entry except ".", ".." and the manifest itself must appear in the manifest.
			bool listed = name == "." || name == ".." || name == kManifest;
			for (const manifestfile &f : m->files)
				listed = listed || f.name == name;
			if (!listed) {
				files++;
				failed(name, "not in the manifest");
			}
		}
		closedir(d);
	}
	// A failed write to standard output or an unreadable file gives 3, which wins over mismatches.
	if (!stdoutflushed() || unreadable > 0)
		return kExitFail;
	if (bad > 0) {
		errmsg("%s: %d of %d files do not match the manifest", dir.c_str(), bad, files);
		return kExitNo;
	}
	return kExitOK;
}

}  // namespace dbzcmd
