// SPDX-License-Identifier: MIT
// indexfit.cc: whether an index can be the index of its history (see
// indexfit.h).
#include "common/indexfit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/histread.h"

namespace common {

namespace {

// The values looked at, and the slots read to find them at most.
constexpr int kSampleValues = 64;
constexpr int64_t kSampleSlots = int64_t{1} << 16;
// A sample this large, or all the values of a smaller .pag, tells.
constexpr int kSampleEnough = 8;

// Whether the history at path holds more than one line: a newline before
// its last byte.
bool manylines(const char *path, int64_t size) {
	if (size > 4096)
		return true;
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	char buf[4096];
	ssize_t n = pread(fd, buf, sizeof buf, 0);
	close(fd);
	if (n <= 1)
		return false;
	return memchr(buf, '\n', static_cast<size_t>(n - 1)) != nullptr;
}

// True when the value v holds lies where the index put it: at the first
// byte of a line of the history (size bytes) whose ID's probe passes v's
// slot. A table size that is not the .pag's own puts every value off its
// probe.
bool placed(dbz_index *ix, const dbzslot &v, int64_t size, char sep) {
	if (!history::linestart(ix, v.value, size))
		return false;
	char id[DBZ_MAXLOOKUPKEY + 2];
	int64_t len = history::idat(ix, v.value, sep, id, sizeof id - 1);
	if (len < 0)
		return false;
	id[len] = '\0';
	dbzitem key = dbzidkey(id, static_cast<size_t>(len));
	return dbz_probeplace(ix, key.ptr, static_cast<size_t>(key.dsize), v.slot) > 0;
}

// Of the first values of the .pag of the index ix, how many were sampled
// and how many are not where the index would have put them.
void samplevalues(dbz_index *ix, int64_t size, char sep, int *sampled, int *astray) {
	static dbzslotwalk walk;
	*sampled = *astray = 0;
	if (dbz_walkstart(ix, &walk) != 0)
		return;
	if (walk.end > kSampleSlots)
		walk.end = kSampleSlots;
	dbzslot v;
	while (*sampled < kSampleValues && dbz_walknext(ix, &walk, &v) > 0) {
		++*sampled;
		if (!placed(ix, v, size, sep))
			++*astray;
	}
}

}  // namespace

const char *unfitsize(const dbzparams &p, int64_t histbytes, bool many) {
	if (p.legacy)
		return nullptr;
	if (p.tablesize > dbzpagslots(INT64_MAX))
		return "its table size is so large that the table's bytes overflow";
	if (p.tablesize > kMaxTableSlots)
		return "its table size is larger than any history could fill";
	if (p.tablesize < 2 && histbytes > 0 && many)
		return "a table of 1 slot cannot index a history of more than one line";
	return nullptr;
}

std::string unfitnumbers(dbz_index *ix, const char *history) {
	dbzinfo info;
	struct stat st;
	if (dbz_info(ix, &info) != 0 || stat(history, &st) != 0)
		return "";
	const char *why = unfitsize(info.params, st.st_size, manylines(history, st.st_size));
	return why != nullptr ? why : "";
}

std::string unfitvalues(dbz_index *ix, const char *history) {
	dbzinfo info;
	struct stat st;
	if (dbz_info(ix, &info) != 0 || stat(history, &st) != 0)
		return "";
	int64_t size = st.st_size;
	int sampled, astray;
	samplevalues(ix, size, info.params.separator, &sampled, &astray);
	bool tells = sampled >= kSampleEnough ? astray * 4 >= sampled * 3
	                                      : sampled >= 2 && astray == sampled;
	if (!tells)
		return "";
	char why[256];
	snprintf(why, sizeof why,
	         "%d of the first %d values of its .pag are not where this index "
	         "puts the IDs of the history's lines (noise, another history's "
	         "index, or a table size that is not the .pag's)",
	         astray, sampled);
	return why;
}

std::string unfit(dbz_index *ix, const char *history) {
	std::string why = unfitnumbers(ix, history);
	return why.empty() ? unfitvalues(ix, history) : why;
}

std::string unfitmessage(const char *history, const std::string &why) {
	return std::string(history) + ".dir: " + why + ": make a new index with dbz build " +
	       history;
}

}  // namespace common
