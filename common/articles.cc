// SPDX-License-Identifier: MIT
// articles.cc: article locations read as paths, and the files' removal.
#include "common/articles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace articles {

namespace {

// The next field of the text at *p: skips a run of the separator
// characters in seps, NUL-terminates the field and leaves *p after it.
// nullptr when the text has no field left. *ended tells whether a
// separator closed the field (false: it ran into the end of the text).
char *nextfield(char **p, const char *seps, bool *ended) {
	char *s = *p + strspn(*p, seps);
	if (*s == '\0') {
		*p = s;
		return nullptr;
	}
	char *e = s + strcspn(s, seps);
	*ended = *e != '\0';
	if (*ended)
		*e++ = '\0';
	*p = e;
	return s;
}

// The ID and the date end at a tab or the newline; locations also at a
// blank.
constexpr const char *kFieldSeps = "\t\n";
constexpr const char *kLocationSeps = "\t \n";

}  // namespace

void start(locations *it, char *line, bool whole) {
	// A line ended by CRLF ends at its CR: the CR belongs to no location.
	char *nl = strchr(line, '\n');
	if (nl == nullptr && whole)
		nl = line + strlen(line);
	if (nl != nullptr && nl > line && nl[-1] == '\r') {
		nl[-1] = '\n';
		if (*nl == '\0')
			nl[-1] = '\0';
	}
	it->line = line;
	it->p = line;
	it->whole = whole;
	bool ended;
	nextfield(&it->p, kFieldSeps, &ended);  // the ID
	nextfield(&it->p, kFieldSeps, &ended);  // the date
}

location next(locations *it, char **path) {
	bool ended;
	char *loc = nextfield(&it->p, kLocationSeps, &ended);
	if (loc == nullptr)
		return location::end;
	*path = loc;
	if (!ended && !it->whole)
		return location::cut;
	if (loc[0] == '.' || loc[0] == '/')
		return location::outside;
	for (char *c = loc; *c != '\0'; c++)
		if (*c == '.')
			*c = '/';
	return location::path;
}

outcome remove(int dir, const char *path) {
	if (unlinkat(dir, path, 0) == 0)
		return outcome::removed;
	return errno == ENOENT ? outcome::gone : outcome::failed;
}

bool missing(int dir, const char *path) {
	struct stat st;
	return fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

}  // namespace articles
