// SPDX-License-Identifier: MIT
// articles.h: the article files that history lines list, for quorlin's
// cancels and dbz expire alike. A location names a file relative to the
// spool, every '.' standing for '/': "comp.lang.c/123" is comp/lang/c/123.
// Locations are read as paths in place, traced back to the bytes the line
// held, and their files removed or handed on to a reader.
#ifndef QUORLIN_COMMON_ARTICLES_H_
#define QUORLIN_COMMON_ARTICLES_H_

#include <cstddef>
#include <cstring>
#include <string_view>

namespace articles {

// The article locations of one line, read in place. The text is
// NUL-terminated and is changed as it is read: every location becomes its
// path, NUL-terminated.
struct locations {
	char *line;  // the text given to start()
	char *p;     // the text not read yet
	bool whole;  // the text is the whole line, without its newline: a
	             // location ended by the text's end is complete
};

// Starts reading the locations of line (the whole line text, with or
// without its newline): skips the ID and the date field. A CR before the
// line's end (a line ended by CRLF) ends the line.
void start(locations *it, char *line, bool whole);

// What next() found.
enum class location {
	end,      // no location left
	path,     // *path is the location's path under the spool
	outside,  // *path is a location that would leave the spool (it begins
	          // with '.' or '/'), left as it stands; it must not be used
	cut,      // the text ended inside a location: a line read without its
	          // newline; what is left may name another file, so the
	          // locations end here
};

// Reads the next location: turns it into a path (every '.' becomes '/')
// unless it would leave the spool.
location next(locations *it, char **path);

// The location that next() gave as path, byte for byte as the line held
// it: the same bytes of original, an unchanged copy of the text given to
// start(). The path alone cannot tell: "a/b" was "a.b" or "a/b".
inline std::string_view source(const locations &it, const char *original, const char *path) {
	return {original + (path - it.line), strlen(path)};
}

// What became of an article file.
enum class outcome {
	removed,  // unlinked
	handed,   // its path was written to the descriptor
	gone,     // there was no file to remove
	failed,   // errno tells why
};

// Where article files go: removed under the spool directory, or, when
// descriptor is 0 or more, their paths handed to it, one a line.
struct disposal {
	int spool;       // a directory descriptor, or AT_FDCWD
	int descriptor;  // -1: remove
};

// Removes the file at path under the directory dir.
outcome remove(int dir, const char *path);

// True when the file at path under dir is known to be missing (a look
// that fails otherwise does not tell).
bool missing(int dir, const char *path);

// Disposes of the file at path as d says. A path goes to the descriptor
// with its newline in one write(fd, bytes, n), which returns true when all
// went: half the calls, and a reader never sees a path without its end.
// The path's NUL is lent for the newline meanwhile.
template <typename Write>
outcome dispose(const disposal &d, char *path, Write &&write) {
	if (d.descriptor < 0)
		return remove(d.spool, path);
	size_t n = strlen(path);
	path[n] = '\n';
	bool ok = write(d.descriptor, path, n + 1);
	path[n] = '\0';
	return ok ? outcome::handed : outcome::failed;
}

}  // namespace articles

#endif  // QUORLIN_COMMON_ARTICLES_H_
