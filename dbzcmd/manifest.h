// SPDX-License-Identifier: MIT
// manifest.h: the MANIFEST of a backup made by dbz backup: what it holds,
// its reading, and the check of a backup's files against it.
//
// The manifest is text: "dbz backup VERSION", "from HISTORY", "made TIME",
// a line "file NAME SIZE SHA256" for each of the three files copied (the
// history and its .dir and .pag; without the checksum in version 1), in
// version 3 "sum SHA256", the checksum of every line above it, so that a
// line changed or taken away is told, and "end" last.
#ifndef QUORLIN_DBZCMD_MANIFEST_H_
#define QUORLIN_DBZCMD_MANIFEST_H_

#include <cstdint>
#include <string>
#include <vector>

namespace dbzcmd {

// The manifest's name inside a backup, and the version of its format that
// dbz backup writes: 2 gives each file's checksum, 3 the manifest's own.
inline constexpr const char *kManifest = "MANIFEST";
inline constexpr int kManifestVersion = 3;

struct manifestfile {
	std::string name;  // inside the backup, without a folder
	int64_t size = 0;
	std::string sha;  // SHA-256 in hex; empty in version 1
};

struct manifest {
	int version = 0;
	std::string from;  // the history it was made of
	std::string made;  // when, as "YYYY-MM-DDTHH:MM:SSZ"
	std::vector<manifestfile> files;
	std::string history;  // the name of the history among them
};

// Writes the manifest of files, copied from history, into dir and syncs
// it. False after printing the cause.
bool writemanifest(const std::string &dir, const std::string &history,
                   const std::vector<manifestfile> &files);

// How reading a manifest ended.
enum class manifestread {
	ok,
	missing,     // no manifest (errno set)
	unreadable,  // it cannot be read (errno set)
	malformed,   // not the manifest of a whole backup
	tampered,    // its own checksum does not match its lines
};
manifestread readmanifest(const std::string &dir, manifest *m);

// What a backup's file is against its manifest line.
enum class filematch {
	ok,
	sizeonly,    // its size agrees; the manifest gives no checksum
	missing,
	notregular,
	wrongsize,   // *have holds its size
	wrongsum,
	unreadable,  // errno set
};
filematch checkfile(const std::string &dir, const manifestfile &f, int64_t *have);

// Why a file that is not ok fails, for a message: "missing", "N bytes,
// the manifest says M", ...
std::string mismatch(filematch m, const manifestfile &f, int64_t have);

// Checks the backup in dir: its manifest read into *m and whole, no file
// beside it that it does not list, each file it lists as it says. With
// print (dbz backup -V) prints "NAME: OK" or "NAME: FAILED (why)" for each
// file on standard output; otherwise names each file that fails in an
// error message. Returns the exit status: 0 when all agree, 1 when any
// does not or the manifest is not whole (the backup is not to be
// trusted), 3 when a file cannot be read.
int checkbackup(const std::string &dir, manifest *m, bool print);

}  // namespace dbzcmd

#endif  // QUORLIN_DBZCMD_MANIFEST_H_
