// SPDX-License-Identifier: MIT
// history.cc: the history file's line format (see history.h).
#include "common/history.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <initializer_list>

#include "dbz/dbz.h"

namespace history {

// Only the first and last bytes are checked, so anything may lie between them, blanks and tabs
// included; a lone "<" fails the length test.
bool isid(const char *id, size_t len) {
	return len >= 2 && id[0] == '<' && id[len - 1] == '>';
}

// The + 1 is the NUL that the key carries after the ID, so the longest storable ID is
// DBZ_MAXSTOREKEY - 1 bytes.
bool storable(size_t len) { return len + 1 <= DBZ_MAXSTOREKEY; }

bool lineid(const char *text, size_t len, char separator, size_t *idlen) {
	auto *sep = static_cast<const char *>(memchr(text, separator, len));
	if (sep == nullptr) {
		*idlen = len;
		return false;
	}
	*idlen = static_cast<size_t>(sep - text);
	return true;
}

// For "<x>\t123~-" the digits after the first tab give 123, and the '~' ends the loop.
int64_t arrival(const char *text, size_t n) {
	auto *tab = static_cast<const char *>(memchr(text, '\t', n));
	if (tab == nullptr)
		return -1;
	const char *p = tab + 1, *end = text + n;
	if (p == end || *p < '0' || *p > '9')
		return -1;
	int64_t t = 0;
	for (; p < end && *p >= '0' && *p <= '9'; p++) {
		// Stops before t * 10 + 9 could pass INT64_MAX, so an overlong number yields -1 instead of
		// wrapping.
		if (t > (INT64_MAX - 9) / 10)
			return -1;
		t = t * 10 + (*p - '0');
	}
	return t;
}

// For "<x>\t5~-\tart/1" the scan starts past the tab at 3 and stops at the tab at 7, so 7 is
// returned: the bytes "<x>\t5~-".
size_t locationsat(const char *text, size_t n) {
	auto *tab = static_cast<const char *>(memchr(text, '\t', n));
	if (tab == nullptr)
		return n;
	// The date field ends at a tab or the newline, as articles::start()
	// reads it.
	const char *p = tab + 1, *end = text + n;
	while (p < end && *p != '\t' && *p != '\n')
		p++;
	return static_cast<size_t>(p - text);
}

bool haslocations(const char *text, size_t n) {
	// Any other byte counts as a location, NUL included; zero bytes hold none.
	for (size_t i = 0; i < n; i++)
		if (text[i] != '\t' && text[i] != ' ' && text[i] != '\n')
			return true;
	return false;
}

int formatline(char *buf, size_t size, const char *id, unsigned long now) {
	// What snprintf() makes of "%s\t%lu~-\n", without parsing the format
	// for every line recorded.
	char digits[3 * sizeof now];
	size_t nd = 0;
	// The loop body runs at least once, so a time of 0 still writes "0".
	do {
		// Fills from the end backwards, so the digits come out most significant first with no
		// reversing.
		digits[sizeof digits - ++nd] = static_cast<char>('0' + now % 10);
		now /= 10;
	} while (now != 0);
	size_t idlen = strlen(id);
	static constexpr char kEnd[] = "~-\n";
	// For id "<a>" and now 42, n = 3 + 1 + 2 + 3 = 9; because n equal to size is refused, size
	// must be at least 10, leaving room for the NUL that kEnd brings.
	size_t n = idlen + 1 + nd + sizeof kEnd - 1;
	if (n >= size || n > INT_MAX)
		return -1;
	memcpy(buf, id, idlen);
	buf[idlen] = '\t';
	memcpy(buf + idlen + 1, digits + sizeof digits - nd, nd);
	memcpy(buf + idlen + 1 + nd, kEnd, sizeof kEnd);
	return static_cast<int>(n);
}

int storeline(dbz_index *ix, const char *id, size_t len, int64_t offset) {
	dbzitem key = dbzidkey(id, len);
	int status = dbz_put(ix, key.ptr, static_cast<size_t>(key.dsize), offset);
	if (status == 0)
		return 0;
	// Statuses between DBZ_ECORRUPT and 0 become errno by negation; any other non-zero status
	// leaves errno 0.
	errno = status < 0 && status > DBZ_ECORRUPT ? -status : 0;
	return -1;
}

char separator(dbz_index *ix) {
	dbzinfo info;
	// A tab, the history format's own separator, when the index's configuration cannot be read.
	return dbz_info(ix, &info) == 0 ? static_cast<char>(info.params.separator) : '\t';
}

int findid(dbz_index *ix, const char *id, size_t len, int64_t *value) {
	dbzitem key = dbzidkey(id, len);
	int64_t v;
	int status = dbz_get(ix, key.ptr, static_cast<size_t>(key.dsize), &v);
	// *value is written only on a hit; on a miss or error it keeps what it held.
	if (status == 0 && value != nullptr)
		*value = v;
	return status;
}

bool indexfile(const char *path, size_t *baselen) {
	size_t n = strlen(path);
	// For "h.pag", n is 5 and m is 4, so *baselen is 1; a path that is only a suffix matches with
	// 0.
	for (const char *suffix : {kDirSuffix, kPagSuffix}) {
		size_t m = strlen(suffix);
		if (n >= m && strcmp(path + n - m, suffix) == 0) {
			if (baselen != nullptr)
				*baselen = n - m;
			return true;
		}
	}
	return false;
}

}  // namespace history
