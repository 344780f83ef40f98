// SPDX-License-Identifier: MIT
// report.h: the one-line messages of the shared helpers, in the calling
// command's shape: "<prefix>: <text>\n" on standard error.
#ifndef QUORLIN_COMMON_REPORT_H_
#define QUORLIN_COMMON_REPORT_H_

#include <cstdarg>

namespace common {

// Prints "<prefix>: <text>". Leaves errno as it found it.
void report(const char *prefix, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Prints "<prefix>: <text>: <strerror(errnum)>". Leaves errno as it found
// it.
void reportsys(int errnum, const char *prefix, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The two above for a caller's own printf-like wrapper: with an error
// number of 0 the error text is left out, never "Success".
void vreport(int errnum, const char *prefix, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

// Prints "<prefix>: <text>: <dbz_strerror(status)>" for a status of the
// index's library, "<prefix>: <dbz_strerror(status)>" when text is empty;
// a system error's number is kept for lastreport(). Leaves errno as it
// found it.
void reportstatus(int status, const char *prefix, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void vreportstatus(int status, const char *prefix, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

// The platform's perror() form, "<prefix>: <strerror(errno)>", for a
// failed call; when the call set no error number, fallback names the cause
// instead, so that the text is never one left over from an earlier call.
void errprint(const char *prefix, const char *fallback);

// The longest message text; a longer one is cut.
inline constexpr unsigned kMessageBytes = 4096;

// The last message printed (its text without the prefix, and the error
// number it was printed with, 0 for none), for a command that gives its
// failure once more in another form: the dbz command's JSON errors.
struct lastmessage {
	char text[kMessageBytes];
	int errnum;
	bool any;
};
const lastmessage &lastreport();

}  // namespace common

#endif  // QUORLIN_COMMON_REPORT_H_
