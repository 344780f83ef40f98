// health.cc: the look-up of the history's last lines in its index.
#include "common/health.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/history.h"

namespace common {

namespace {

// How many of the history's last lines are looked up.
constexpr int kTailLines = 8;

}  // namespace

bool sampletail(int fd, char *tail, tailsample *sample, int64_t covered) {
	*sample = tailsample{0, 0};
	struct stat st;
	if (fstat(fd, &st) != 0)
		return false;
	off_t size = st.st_size;
	if (size <= 0)
		return true;
	off_t from = size > static_cast<off_t>(kTailBytes)
	                 ? size - static_cast<off_t>(kTailBytes)
	                 : 0;
	ssize_t n = pread(fd, tail, static_cast<size_t>(size - from), from);
	if (n < 0)
		return false;
	// Whole lines only: the block's first line may begin before it, and a
	// last line without its newline is still being written (or was torn).
	char *end = static_cast<char *>(memrchr(tail, '\n', static_cast<size_t>(n)));
	if (end == nullptr)
		return true;
	while (sample->looked < kTailLines) {
		*end = '\0';
		char *start = static_cast<char *>(
		    memrchr(tail, '\n', static_cast<size_t>(end - tail)));
		if (start == nullptr && from > 0)
			break;
		char *line = start == nullptr ? tail : start + 1;
		size_t idlen = strcspn(line, "\t");
		// Only lines that the tools would have indexed count.
		if (line[idlen] == '\t' && history::indexable(line, idlen)) {
			line[idlen] = '\0';
			bool after = from + (line - tail) >= covered;
			bool missing = dbzlookup(dbzidkey(line, idlen)).ptr == nullptr;
			sample->looked++;
			sample->missing += missing;
			sample->after += after;
			sample->aftermissing += after && missing;
		}
		if (start == nullptr)
			break;
		end = start;
	}
	return true;
}

bool scanpast(int fd, int64_t covered, int64_t size, char *buf, pastlines *past) {
	*past = pastlines{};
	if (covered < 0 || covered > size || size - covered > static_cast<int64_t>(kPastBytes))
		return false;
	size_t n = static_cast<size_t>(size - covered);
	if (n > 0 && pread(fd, buf, n, covered) != static_cast<ssize_t>(n))
		return false;
	char *line = buf, *end = buf + n;
	for (char *nl; (nl = static_cast<char *>(memchr(line, '\n', static_cast<size_t>(end - line)))) != nullptr;
	     line = nl + 1) {
		size_t idlen;
		if (!history::lineid(line, static_cast<size_t>(nl - line), '\t', &idlen) ||
		    !history::indexable(line, idlen))
			continue;
		int64_t offset = covered + (line - buf);
		char c = line[idlen];
		line[idlen] = '\0';
		dbzitem found = dbzlookup(dbzidkey(line, idlen));
		line[idlen] = c;
		past->looked++;
		int64_t at = -1;
		if (found.ptr != nullptr)
			memcpy(&at, found.ptr, sizeof at);
		if (at < 0)
			past->missing++;
		else if (at > offset)
			past->twice++;
	}
	return true;
}

}  // namespace common
