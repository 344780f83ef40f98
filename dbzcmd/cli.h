// SPDX-License-Identifier: MIT
// cli.h: what the subcommands of the dbz command share on the command line:
// error prints in one shape, what may name a history, strict number
// parsing and JSON strings. The options themselves are prologue.h's.
//
// These interfaces are used by several subcommands; keep them stable.
#ifndef QUORLIN_DBZCMD_CLI_H_
#define QUORLIN_DBZCMD_CLI_H_

#include <cstddef>
#include <cstdint>

namespace dbzcmd {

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
// "dbz: <context>: <dbz_strerror(status)>", for a status of the index's
// library.
void dbzerr(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Flushes standard output at the end of a subcommand. A write that failed
// there or before (a full disk, a reader gone) is reported as
// "dbz: stdout: <error>" and false returned: the caller exits with its
// failure status, the output being incomplete.
bool stdoutflushed();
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

// Writes the len bytes at text to standard output as a JSON string: in
// quotes, well-formed UTF-8 as it is, quotes, backslashes and control
// characters escaped, and every other byte b escaped as the code point
// U+DC00 + b, a lone surrogate.
void jsonstring(const char *text, size_t len);

}  // namespace dbzcmd

#endif  // QUORLIN_DBZCMD_CLI_H_
