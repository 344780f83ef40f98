// SPDX-License-Identifier: MIT
// health.cc: the look-up of the history's last lines in its index.
#include "common/health.h"

#include <sys/stat.h>
#include <cstdint>
#include <cstring>

#include "common/histread.h"
#include "common/history.h"
#include "common/io.h"

namespace common {

bool sampletail(dbz_index *ix, int fd, char *buf, tailsample *sample, int64_t covered) {
	*sample = tailsample{};
	struct stat st;
	if (fstat(fd, &st) != 0)
		return false;
	history::tail t;
	if (st.st_size <= 0)
		return true;
	if (!history::readtail(fd, st.st_size, -1, buf, &t))
		return false;
	sample->from = t.from;
	sample->torn = endsbadly(buf, t.n);
	// Whole lines only: the block's first line may begin before it, and a
	// last line without its newline is still being written (or was torn).
	history::tailwalk w;
	history::starttail(&w, buf, t, false, history::separator(ix));
	char *line;
	size_t idlen;
	while (sample->looked < history::kTailLines &&
	       (line = history::prevline(&w, &idlen)) != nullptr) {
		// Only lines that the tools would have indexed count.
		if (idlen != SIZE_MAX && history::indexable(line, idlen)) {
			line[idlen] = '\0';
			int64_t offset = t.from + (line - buf);
			bool after = offset >= covered;
			int64_t at = -1;
			bool missing = history::findid(ix, line, idlen, &at) != 0;
			sample->looked++;
			sample->missing += missing;
			sample->after += after;
			sample->aftermissing += after && missing;
			// An ID found at a later line was recorded again after a
			// crash that left it out of the index.
			sample->aftertwice += after && !missing && at > offset;
		}
	}
	return true;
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
		size_t idlen;
		if (!history::lineid(line, static_cast<size_t>(nl - line), sep, &idlen) ||
		    !history::indexable(line, idlen))
			continue;
		int64_t offset = covered + (line - buf);
		char c = line[idlen];
		line[idlen] = '\0';
		int64_t at = -1;
		if (history::findid(ix, line, idlen, &at) != 0)
			at = -1;
		line[idlen] = c;
		past->looked++;
		if (at < 0)
			past->missing++;
		else if (at > offset)
			past->twice++;
	}
	return true;
}

}  // namespace common
