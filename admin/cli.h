// common.h: helpers shared by the subcommands of the dbz command: error
// prints in one shape, the option prologue, strict number parsing, and a
// history file reader that knows each line's offset and number.
//
// These interfaces are used by several subcommands; keep them stable.
#ifndef DBZ_ADMIN_COMMON_H_
#define DBZ_ADMIN_COMMON_H_

#include <cstddef>
#include <cstdint>

namespace admin {

// The program name that begins every message of the dbz command.
inline constexpr const char *kProgram = "dbz";

// Error prints, through common/report.h. Each writes one line to standard
// error, beginning "dbz: ", and leaves errno as it found it.
//
//   syserr("%s", path)         "dbz: <path>: <strerror(errno)>"
//   syserrnum(e, "%s", path)   "dbz: <path>: <strerror(e)>"
//   errmsg("%s: bad", path)    "dbz: <path>: bad"
//
// With an error number of 0 (a refusal that set no errno) syserr and
// syserrnum print the context alone, never "Success".
void syserr(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void syserrnum(int errnum, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void errmsg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Flushes standard output at the end of a subcommand. A write that failed
// there or before (a full disk, a reader gone) is reported as
// "dbz: stdout: <error>" and false returned: the caller exits with its
// failure status, the output being incomplete.
bool stdoutflushed();
// The option prologue of every subcommand:
//
//   admin::optstart();
//   while ((c = admin::optnext(argc, argv, "aw:")) != -1)
//       switch (c) { case 'a': ...; default: return kExitUsage; }
//   if (!admin::operands(&argc, &argv, 1, 1)) return kExitUsage;
//
// optstart() restarts getopt(3) with its own messages off. optnext()
// returns the next option letter as getopt(3) does with optstring; an
// option that optstring does not allow, or one that lacks its argument, is
// reported for the subcommand argv[0] ("dbz: build: unknown option -x",
// "dbz: build: option -w needs an argument") and returns '?'. operands()
// moves argc and argv past the options and tells whether the operands
// number from min to max (max < 0: no limit); the dispatcher prints the
// usage on kExitUsage.
void optstart();
int optnext(int argc, char **argv, const char *optstring);
bool operands(int *argc, char ***argv, int min, int max);
// operands() for a subcommand whose one operand is a history, which must
// pass historyarg() (below).
bool historyoperand(int *argc, char ***argv);

// Tells whether path may name a history: not an index file (a name ending
// in ".dir" or ".pag") and no bytes in its first block that no history
// holds (a NUL). Otherwise prints why and what to name instead, and
// returns false; the caller exits with kExitUsage having created nothing.
// A file that cannot be read passes: the caller's own open reports it.
bool historyarg(const char *path);

// Parses all of text as an integer in [min, max]: an optional '-' and
// decimal digits, or "0x"/"0X" and hexadecimal digits. Nothing else is
// allowed (no blanks, no '+', no trailing text). On success stores the
// value in *out and returns true. Otherwise prints
// "dbz: <what> <text>: invalid" (or "too small", "too large") and returns
// false; what names the value, e.g. "-s" or "table size".
bool parsenum(const char *text, int64_t min, int64_t max, const char *what,
              int64_t *out);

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

// The end of the hole of the file at fd that pos lies in: where its next
// data begins (the file's end when none follows), or pos itself when pos
// is in data or the file system cannot tell. A hole reads as zeros and
// holds no newline, so the history readers pass over it without reading
// it.
int64_t holeend(int fd, int64_t pos);

// Writes the len bytes at text to standard output as a JSON string: in
// quotes, with quotes, backslashes, control characters and bytes beyond
// ASCII escaped.
void jsonstring(const char *text, size_t len);

}  // namespace admin

#endif  // DBZ_ADMIN_COMMON_H_
