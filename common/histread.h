// SPDX-License-Identifier: MIT
// histread.h: reading a history file: forward line by line, as the passes
// of the dbz command read it, and its last lines, as quorlin's start-up
// check and dbz stats sample them. The line format is history.h's.
#ifndef QUORLIN_COMMON_HISTREAD_H_
#define QUORLIN_COMMON_HISTREAD_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "dbz/dbz.h"

namespace history {

// How much of a line the history reader keeps. Longer lines are cut in
// histline::text, but their offsets, lengths and numbers stay exact.
inline constexpr size_t kLineKeep = 16384;
// Bytes the history reader reads from the file at a time.
inline constexpr size_t kReadChunk = 65536;

// One line of a history file, as histnext() returns it.
struct histline {
	const char *text;  // the line's first bytes without the newline,
	                   // NUL-terminated (the line may hold NULs itself)
	size_t len;        // bytes in text: min(length, kLineKeep)
	int64_t length;    // the whole line's length without its newline
	int64_t offset;    // byte offset of the line's first byte
	int64_t number;    // line number, the first line is 1
	bool newline;      // ends with a newline; false only for a last line
	                   // that the file ends in the middle of
};

// A history file opened for reading line by line. All buffers are part of
// the record (about 80 KiB): reading allocates nothing, whatever the file's
// size or the length of its lines. Declare one, histopen() it, call
// histnext() until it returns 0, then histclose() it.
struct histreader {
	int fd;
	const char *path;   // the name given to histopen(), not copied
	int64_t size;       // the file's size when it was opened
	int64_t pos;        // file offset of chunk[start]
	int64_t lines;      // lines returned so far
	size_t start, end;  // unread bytes: chunk[start, end)
	bool eof;
	char chunk[kReadChunk];
	char line[kLineKeep + 1];
};

// Opens path. Returns false with errno set (and prints nothing) when it
// cannot be opened or is a directory (EISDIR).
bool histopen(histreader *r, const char *path);
// Reads the next line into *line, whose text stays valid until the next
// call. Returns 1 for a line, 0 at the end of the file, -1 on a read error
// (errno set). A file that does not end in a newline yields its last bytes
// as a line with newline false; an empty file yields no line.
int histnext(histreader *r, histline *line);
// Closes the file; returns -1 with errno set if the close failed.
int histclose(histreader *r);
// Closes the file after a pass whose last histnext() returned got: true
// when the pass reached the end, false (errno the read's) after a read
// error.
bool histdone(histreader *r, int got);

// The end of the hole of the file at fd that pos lies in: where its next
// data begins (the file's end when none follows), or pos itself when pos
// is in data or the file system cannot tell. A hole reads as zeros and
// holds no newline, so the history readers pass over it without reading
// it.
int64_t holeend(int fd, int64_t pos);

// A line at an offset, read in one of two ways by what the caller needs.
//
// lineat(): the whole line of the history open at fd that begins at
// offset, its newline included when it has one (a last line that the file
// ends in the middle of has none), into *line, whatever its length; empty
// at or past the file's end. False with errno set on a read error. For
// printing or rewriting one line.
//
// idat(): the message ID of the line at offset, read through the index's
// own reads of its history (its mapping: a pass over every value costs no
// system call per value). The bytes before the first separator sep, or
// before the newline of a line that has no separator, are copied to buf
// (room for cap bytes) and their number returned; -1 when the offset lies
// at or past the end, the read fails, or neither follows within cap bytes.
bool lineat(int fd, int64_t offset, std::string *line);
// True when offset is the first byte of a line of the history (size
// bytes) of the index ix, read through the index.
bool linestart(dbz_index *ix, int64_t offset, int64_t size);
int64_t idat(dbz_index *ix, int64_t offset, char sep, char *buf, size_t cap);

// How much of the history's end the tail sample reads, and how many of
// its last whole lines it looks up.
inline constexpr size_t kTailBytes = 4096;
inline constexpr int kTailLines = 8;

// The end of the history read by readtail(): the bytes [from, from + n) in
// a buffer of kTailBytes + 1 bytes.
struct tail {
	int64_t from;
	size_t n;
};

// Reads the history open at fd from offset from (the last kTailBytes when
// from < 0 or lies further back) up to size, its size, into buf; t->n is
// less than asked when the file ended sooner. False with errno set on a
// read error.
bool readtail(int fd, int64_t size, int64_t from, char *buf, tail *t);

// Walks the whole lines of a tail backwards, from the last one: each call
// returns the next line, with its length without the newline in *len.
// nullptr when no whole line is left: a line that may begin before the
// tail (unless whole says the tail starts at a line's beginning) is none.
struct tailwalk {
	char *buf;
	char *end;  // the newline that ends the next line, or nullptr
	bool whole;
};
void starttail(tailwalk *w, char *buf, const tail &t, bool whole);
char *prevline(tailwalk *w, size_t *len);

// The ID of an input line, as quorlin and dbz lookup cut it: the bytes
// before its first blank, tab, newline or NUL; of a NUL-terminated line, or
// of the len bytes at line. Inline: quorlin cuts every line twice.
inline size_t inputid(const char *line) { return strcspn(line, " \t\n"); }
inline size_t inputid(const char *line, size_t len) {
	size_t n = 0;
	while (n < len && line[n] != ' ' && line[n] != '\t' && line[n] != '\n' &&
	       line[n] != '\0')
		n++;
	return n;
}

}  // namespace history

#endif  // QUORLIN_COMMON_HISTREAD_H_
