// SPDX-License-Identifier: MIT
// health.cc: the look-up of the history's last lines in its index.
#include "common/health.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "common/histread.h"
#include "common/history.h"
#include "common/io.h"
#include "common/openindex.h"

namespace common {

namespace {

// What the index answers for one whole line of the history.
enum class answer { skipped, found, missing, later, failed };

// Looks the ID of the len-byte line at line (offset in the history, its
// newline not counted) up in ix. skipped: the line holds no ID the tools
// would index; later: the index finds the ID at a later line, recorded
// again after a crash that left it out; failed: the lookup could not be
// made (errno set). A candidate outside the history is damage, and counts
// as missing.
answer lookline(dbz_index *ix, char sep, char *line, size_t len, int64_t offset) {
	size_t idlen;
	if (!history::lineid(line, len, sep, &idlen) || !history::indexable(line, idlen))
		return answer::skipped;
	char c = line[idlen];
	line[idlen] = '\0';  // the key ends in a NUL
	int64_t at;
	int r = history::findid(ix, line, idlen, &at);
	line[idlen] = c;
	if (r < 0 && r != DBZ_ECORRUPT) {
		errno = statuserrno(r);
		return answer::failed;
	}
	if (r != 0)
		return answer::missing;
	return at > offset ? answer::later : answer::found;
}

}  // namespace

bool sampletail(dbz_index *ix, int fd, char *buf, tailsample *sample, int64_t covered,
                int64_t end) {
	*sample = tailsample{};
	if (end < 0) {
		struct stat st;
		if (fstat(fd, &st) != 0)
			return false;
		end = st.st_size;
	}
	if (end <= 0)
		return true;
	history::tail t;
	if (!history::readtail(fd, end, -1, buf, &t))
		return false;
	sample->from = t.from;
	sample->torn = endsbadly(buf, t.n);
	// Whole lines only: the block's first line may begin before it, and a
	// last line without its newline is still being written (or was torn).
	const char sep = history::separator(ix);
	history::tailwalk w;
	history::starttail(&w, buf, t, false);
	char *line;
	size_t len;
	while (sample->looked < history::kTailLines && (line = history::prevline(&w, &len)) != nullptr) {
		int64_t offset = t.from + (line - buf);
		answer a = lookline(ix, sep, line, len, offset);
		if (a == answer::failed) {
			*sample = tailsample{};
			return false;
		}
		if (a == answer::skipped)
			continue;
		bool after = offset >= covered;
		bool missing = a == answer::missing;
		sample->looked++;
		sample->missing += missing;
		sample->after += after;
		sample->aftermissing += after && missing;
		sample->aftertwice += after && a == answer::later;
	}
	return true;
}

int64_t newestarrival(int fd, int64_t size, char *buf) {
	history::tail t;
	if (size <= 0 || !history::readtail(fd, size, -1, buf, &t))
		return -1;
	history::tailwalk w;
	history::starttail(&w, buf, t, false);
	char *line;
	size_t len;
	for (int n = 0; n < history::kTailLines && (line = history::prevline(&w, &len)) != nullptr;
	     n++) {
		int64_t at = history::arrival(line, len);
		if (at >= 0)
			return at;
	}
	return -1;
}

std::string clockbehind(int64_t newest, int64_t now) {
	if (newest < 0 || newest - now <= kClockAheadSeconds)
		return "";
	char when[32], clock[32];
	struct tm tm;
	time_t t = static_cast<time_t>(newest);
	strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", gmtime_r(&t, &tm));
	t = static_cast<time_t>(now);
	strftime(clock, sizeof clock, "%Y-%m-%d %H:%M UTC", gmtime_r(&t, &tm));
	return std::string("its newest line arrived ") + when +
	       ", more than a day after the clock's time (" + clock +
	       "): was the clock set back? Lines recorded now are dated before it, and "
	       "expiry, which counts ages from the clock, keeps what it should remove";
}

bool scanpast(dbz_index *ix, int fd, int64_t covered, int64_t end, char *buf,
              pastlines *past) {
	*past = pastlines{};
	if (covered < 0 || covered > end)
		return false;
	past->whole = end - covered <= static_cast<int64_t>(kPastBytes);
	size_t n = past->whole ? static_cast<size_t>(end - covered) : kPastBytes;
	size_t got;
	if (n > 0 && (!readfull(fd, buf, n, covered, &got) || got != n))
		return false;
	const char sep = history::separator(ix);
	char *line = buf, *last = buf + n;
	for (char *nl; (nl = static_cast<char *>(memchr(line, '\n', static_cast<size_t>(last - line)))) != nullptr;
	     line = nl + 1) {
		answer a = lookline(ix, sep, line, static_cast<size_t>(nl - line), covered + (line - buf));
		if (a == answer::failed) {
			*past = pastlines{};
			return false;
		}
		if (a == answer::skipped)
			continue;
		past->looked++;
		past->missing += a == answer::missing;
		past->twice += a == answer::later;
	}
	return true;
}

}  // namespace common
