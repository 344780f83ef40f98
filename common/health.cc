// health.cc: the look-up of the history's last lines in its index.
#include "common/health.h"

#include <sys/stat.h>
#include <cstdint>

#include "common/histread.h"
#include "common/history.h"

namespace common {

bool sampletail(dbz_index *ix, int fd, char *buf, tailsample *sample) {
	*sample = tailsample{0, 0};
	struct stat st;
	if (fstat(fd, &st) != 0)
		return false;
	history::tail t;
	if (st.st_size <= 0)
		return true;
	if (!history::readtail(fd, st.st_size, -1, buf, &t))
		return false;
	// Whole lines only: the block's first line may begin before it, and a
	// last line without its newline is still being written (or was torn).
	history::tailwalk w;
	history::starttail(&w, buf, t, false);
	char *line;
	size_t idlen;
	while (sample->looked < history::kTailLines &&
	       (line = history::prevline(&w, &idlen)) != nullptr) {
		// Only lines that the tools would have indexed count.
		if (idlen != SIZE_MAX && history::indexable(line, idlen)) {
			line[idlen] = '\0';
			sample->looked++;
			if (history::findid(ix, line, idlen) != 0)
				sample->missing++;
		}
	}
	return true;
}

}  // namespace common
