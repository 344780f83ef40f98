// health.cc: the look-up of the history's last lines in its index.
#include "common/health.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace common {

namespace {

// How much of the history's end is read, and how many of its last lines
// are looked up.
constexpr size_t kTailBytes = 4096;
constexpr int kTailLines = 8;

}  // namespace

bool sampletail(int fd, tailsample *sample) {
	*sample = tailsample{0, 0};
	struct stat st;
	if (fstat(fd, &st) != 0)
		return false;
	off_t size = st.st_size;
	if (size <= 0)
		return true;
	static char tail[kTailBytes + 1];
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
		if (line[idlen] == '\t' && idlen >= 2 && line[0] == '<' &&
		    line[idlen - 1] == '>' && idlen + 1 <= DBZ_MAXSTOREKEY) {
			line[idlen] = '\0';
			sample->looked++;
			if (dbzlookup(dbzidkey(line, idlen)).ptr == nullptr)
				sample->missing++;
		}
		if (start == nullptr)
			break;
		end = start;
	}
	return true;
}

}  // namespace common
