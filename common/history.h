// SPDX-License-Identifier: MIT
// history.h: the history file's line format and the names of the files
// beside a history. quorlin appends lines through common/recorder.h; the
// file is read through common/histread.h, a line's article locations
// through common/articles.h; dbz expire writes lines back without their
// locations (locationsat()).
//
// A line is
//
//     <message-id> TAB date [TAB location ...] NEWLINE
//
// The ID is every byte before the first separator (a tab in a history
// file; an index may name another separator). The date field begins with
// the line's arrival time in decimal seconds since the epoch: quorlin
// writes "seconds~-", other writers "arrived~expires~posted". Locations,
// separated by tabs or blanks, name article files (common/articles.h).
//
// An ID is indexed only when it is a well-formed message ID ('<' ... '>')
// whose key fits a store (history::storable). Its index value is the
// offset of the line's first byte.
#ifndef QUORLIN_COMMON_HISTORY_H_
#define QUORLIN_COMMON_HISTORY_H_

#include <cstddef>
#include <cstdint>

#include "dbz/dbz.h"

namespace history {

// The files beside a history: its index's, a base name with these
// appended, and the temporaries that dbz build, rebuild and expire make,
// "<history>.new<pid>.<n>" (with the index suffixes or the commit
// record's). "<history>.commit" records a new index's commit under way.
inline constexpr const char kDirSuffix[] = ".dir";
inline constexpr const char kPagSuffix[] = ".pag";
inline constexpr const char kCommitSuffix[] = ".commit";
inline constexpr const char kTempMark[] = ".new";

// While stores are pending, quorlin writes the index back at least this
// often (a checkpoint), and every checkpoint rewrites the .dir. A crash
// thus leaves unindexed only lines appended after the .dir's last write.
inline constexpr int kCheckpointSeconds = 5;

// The longest line quorlin appends, its NUL included: an ID shorter than
// an input line, a tab, the time and "~-\n".
inline constexpr size_t kAppendExtra = 32;

// True when the len bytes at id form a message ID as the tools accept one:
// they begin with '<' and end with '>' (so at least two bytes).
bool isid(const char *id, size_t len);

// True when an ID of len bytes can be stored in an index: its key, the ID
// and a NUL, fits DBZ_MAXSTOREKEY. Longer IDs can be looked up (cut to
// their first bytes) but not stored.
bool storable(size_t len);

// True when the ID is one the tools index: well-formed and storable.
inline bool indexable(const char *id, size_t len) {
	return isid(id, len) && storable(len);
}

// The message ID of a line: the bytes before its first separator byte.
// Stores its length in *idlen and returns true when a separator follows
// it; returns false, with *idlen covering the whole text, when the text
// holds no separator.
bool lineid(const char *text, size_t len, char separator, size_t *idlen);

// The arrival time at the start of the date field of the line at text (n
// bytes: the line or its first bytes): the decimal number after the first
// tab. -1 when there is no tab, no digit after it, or the number does not
// fit.
int64_t arrival(const char *text, size_t n);

// Where the locations of the line at text (n bytes, without its newline)
// begin: the offset of the tab after its date field, or n when
// the line has no date field or nothing after it. A line with its
// locations taken away is its first locationsat() bytes and a newline.
size_t locationsat(const char *text, size_t n);

// True when the n bytes at text (what follows locationsat()) name at least
// one location: something else than tabs and blanks.
bool haslocations(const char *text, size_t n);

// Formats the line quorlin appends for id, recorded at now, into buf
// (size bytes): "id TAB now~- NEWLINE", NUL-terminated. Returns its length
// without the NUL, or -1 when it does not fit.
int formatline(char *buf, size_t size, const char *id, unsigned long now);

// Stores the len-byte ID of a line at offset in the index ix, the step
// that quorlin, build and repair share. Returns 0, or -1 with errno set
// from the status of a failed system call and 0 on a refusal of the
// index's own.
int storeline(dbz_index *ix, const char *id, size_t len, int64_t offset);

// Looks the len-byte ID up in the index ix: dbz_get()'s status, the value
// in *value on a hit (value may be null).
int findid(dbz_index *ix, const char *id, size_t len, int64_t *value = nullptr);

// The separator that ends the IDs of the history of the index ix: the one
// its configuration names, a tab when that cannot be read.
char separator(dbz_index *ix);

// True when path names an index file, not a history: it ends in ".dir" or
// ".pag". *baselen (if given) gets the length of the history's name, the
// path without that suffix.
bool indexfile(const char *path, size_t *baselen = nullptr);

}  // namespace history

#endif  // QUORLIN_COMMON_HISTORY_H_
