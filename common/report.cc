// SPDX-License-Identifier: MIT
// report.cc: the one-line messages of the shared helpers.
#include "common/report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "dbz/dbz.h"

namespace common {

namespace {

lastmessage last;

}  // namespace

const lastmessage &lastreport() {
	return last;
}

namespace {

// Formats the whole line first, so that it reaches standard error in one
// write even when another process writes there too.
__attribute__((format(printf, 4, 0)))
void vprint(int errnum, const char *tail, const char *prefix, const char *fmt, va_list ap) {
	int saved = errno;
	char text[kMessageBytes];
	vsnprintf(text, sizeof text, fmt, ap);
	memcpy(last.text, text, sizeof last.text);
	last.errnum = errnum;
	last.any = true;
	const char *sep = text[0] != '\0' && tail[0] != '\0' ? ": " : "";
	fprintf(stderr, "%s: %s%s%s\n", prefix, text, sep, tail);
	errno = saved;
}

}  // namespace

void vreport(int errnum, const char *prefix, const char *fmt, va_list ap) {
	vprint(errnum, errnum != 0 ? strerror(errnum) : "", prefix, fmt, ap);
}

void vreportstatus(int status, const char *prefix, const char *fmt, va_list ap) {
	// A system call's failure keeps its number, which tells the fix.
	int errnum = status < 0 && status > DBZ_ECORRUPT ? -status : 0;
	vprint(errnum, dbz_strerror(status), prefix, fmt, ap);
}

void reportstatus(int status, const char *prefix, const char *fmt, ...) {
	va_list ap;
	va_start(ap, fmt);
	vreportstatus(status, prefix, fmt, ap);
	va_end(ap);
}

void report(const char *prefix, const char *fmt, ...) {
	va_list ap;
	va_start(ap, fmt);
	vreport(0, prefix, fmt, ap);
	va_end(ap);
}

void reportsys(int errnum, const char *prefix, const char *fmt, ...) {
	va_list ap;
	va_start(ap, fmt);
	vreport(errnum, prefix, fmt, ap);
	va_end(ap);
}

void errprint(const char *prefix, const char *fallback) {
	if (errno != 0)
		perror(prefix);
	else
		fprintf(stderr, "%s: %s\n", prefix, fallback);
}

}  // namespace common
