// SPDX-License-Identifier: MIT
// cli.cc: what the subcommands of the dbz command share on the command
// line: error prints, what may name a history, number parsing, JSON
// strings.
#include "dbzcmd/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/history.h"
#include "common/io.h"
#include "common/report.h"

namespace dbzcmd {

namespace {

int digitvalue(char c) {
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return 99;
}

}  // namespace

void syserr(const char *fmt, ...) {
	int e = errno;
	va_list ap;
	va_start(ap, fmt);
	common::vreport(e, kProgram, fmt, ap);
	va_end(ap);
}

void syserrnum(int errnum, const char *fmt, ...) {
	va_list ap;
	va_start(ap, fmt);
	common::vreport(errnum, kProgram, fmt, ap);
	va_end(ap);
}

bool stdoutflushed() {
	if (fflush(stdout) == 0 && !ferror(stdout))
		return true;
	syserr("stdout");
	return false;
}

void errmsg(const char *fmt, ...) {
	va_list ap;
	va_start(ap, fmt);
	common::vreport(0, kProgram, fmt, ap);
	va_end(ap);
}

void dbzerr(int status, const char *fmt, ...) {
	va_list ap;
	va_start(ap, fmt);
	common::vreportstatus(status, kProgram, fmt, ap);
	va_end(ap);
}

namespace {

// The block of a file that historyarg() looks at.
constexpr size_t kFirstBlock = 4096;

// True when the n bytes at block hold a NUL byte that is not part of a
// stretch of zeros between line ends: a power loss can leave such a
// stretch where a history's last lines were, which dbz repair must still
// read.
bool holdsbinary(const char *block, size_t n) {
	for (size_t i = 0; i < n; i++) {
		if (block[i] != '\0')
			continue;
		size_t end = i;
		while (end < n && block[end] == '\0')
			end++;
		if ((i > 0 && block[i - 1] != '\n') || (end < n && block[end] != '\n'))
			return true;
		i = end;
	}
	return false;
}

}  // namespace

bool historyarg(const char *path) {
	size_t baselen;
	if (history::indexfile(path, &baselen)) {
		errmsg("%s: an index file, not a history: name the history itself (%.*s)",
		       path, static_cast<int>(baselen), path);
		return false;
	}
	// An open of a FIFO waits for a writer, which would hang the command.
	for (const char *suffix : {"", history::kDirSuffix, history::kPagSuffix}) {
		std::string file = std::string(path) + suffix;
		if (const char *kind = common::blockingkind(file.c_str())) {
			errmsg("%s: %s, not a file: the history and its index files must be files",
			       file.c_str(), kind);
			return false;
		}
	}
	int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0)
		return true;
	char block[kFirstBlock];
	size_t n = 0;
	common::readfull(fd, block, sizeof block, 0, &n);
	close(fd);
	if (n > 0 && holdsbinary(block, n)) {
		errmsg("%s: not a history file: its first block holds binary bytes",
		       path);
		return false;
	}
	return true;
}

bool parsenum(const char *text, int64_t min, int64_t max, const char *what,
              int64_t *out) {
	const char *p = text;
	bool negative = false;
	int base = 10;
	if (*p == '-') {
		negative = true;
		p++;
	} else if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
		base = 16;
		p += 2;
	}
	const char *why = nullptr;
	// Accumulate as a negative number: its range holds INT64_MIN too.
	int64_t acc = 0;
	bool overflow = false;
	if (*p == '\0')
		why = "invalid";
	for (; why == nullptr && *p != '\0'; p++) {
		int d = digitvalue(*p);
		if (d >= base) {
			why = "invalid";
			break;
		}
		if (!overflow && (__builtin_mul_overflow(acc, base, &acc) ||
		                  __builtin_sub_overflow(acc, d, &acc)))
			overflow = true;
	}
	int64_t value = 0;
	if (why == nullptr) {
		if (overflow)
			why = negative ? "too small" : "too large";
		else if (!negative && acc == INT64_MIN)
			why = "too large";
		else
			value = negative ? acc : -acc;
	}
	if (why == nullptr && value < min)
		why = "too small";
	if (why == nullptr && value > max)
		why = "too large";
	if (why != nullptr) {
		errmsg("%s %s: %s", what, text, why);
		return false;
	}
	*out = value;
	return true;
}

namespace {

// The length of the well-formed UTF-8 sequence of two to four bytes at p
// (n bytes left), or 0: overlong forms, surrogates and code points beyond
// U+10FFFF are not well formed.
size_t utf8length(const unsigned char *p, size_t n) {
	size_t len;
	unsigned char lo = 0x80, hi = 0xbf;  // the second byte's range
	if (p[0] >= 0xc2 && p[0] <= 0xdf)
		len = 2;
	else if (p[0] >= 0xe0 && p[0] <= 0xef)
		len = 3;
	else if (p[0] >= 0xf0 && p[0] <= 0xf4)
		len = 4;
	else
		return 0;
	if (p[0] == 0xe0)
		lo = 0xa0;
	else if (p[0] == 0xed)
		hi = 0x9f;
	else if (p[0] == 0xf0)
		lo = 0x90;
	else if (p[0] == 0xf4)
		hi = 0x8f;
	if (n < len || p[1] < lo || p[1] > hi)
		return 0;
	for (size_t i = 2; i < len; i++)
		if ((p[i] & 0xc0) != 0x80)
			return 0;
	return len;
}

}  // namespace

void jsonstring(const char *text, size_t len) {
	putchar('"');
	const auto *p = reinterpret_cast<const unsigned char *>(text);
	for (size_t i = 0; i < len;) {
		unsigned char c = p[i];
		if (c >= 0x80) {
			// Well-formed UTF-8 goes out as it is; any other byte as the
			// lone surrogate U+DC00 + byte, which decoders that escape
			// surrogates (Python's "surrogateescape") turn back into it.
			size_t n = utf8length(p + i, len - i);
			if (n == 0) {
				printf("\\udc%02x", c);
				i++;
			} else {
				fwrite(p + i, 1, n, stdout);
				i += n;
			}
			continue;
		}
		if (c == '"' || c == '\\')
			printf("\\%c", c);
		else if (c < 0x20 || c == 0x7f)
			printf("\\u%04x", c);
		else
			putchar(c);
		i++;
	}
	putchar('"');
}

}  // namespace dbzcmd
