// SPDX-License-Identifier: MIT
// dump.cc: dbz dump: the entries of an index as text, for a pipe into
// "dbz lookup history -" or a diff between two indexes.
//
//   dbz dump history      "ID<TAB>offset", one line per entry, in history
//                         order (by offset)
//   dbz dump -s history   every slot in use, in slot order: table, slot
//                         within it, the slot's stored word (hexadecimal),
//                         its tag (hexadecimal, "-" untagged), the offset
//                         and the ID there ("-" when none)
//
// The ID of an entry is the history record's text before its separator at
// the entry's offset. An entry that points past the history's end or at no
// record is left out of the plain dump and shown with "-" by -s; either way
// it is counted, and a dump that met one says so and exits 1: the index
// wants "dbz check". Like stats and lookup, dump takes no lock.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dbzcmd/commands.h"
#include "dbzcmd/cli.h"
#include "dbzcmd/prologue.h"
#include "dbzcmd/openinspect.h"
#include "common/lock.h"
#include "common/openindex.h"
#include "dbz/dbz.h"

namespace {

using dbzcmd::inspected;

// The record ID at offset into id (room for DBZ_MAXLOOKUPKEY bytes and a
// NUL); its length, or -1 when there is none.
int64_t idat(const inspected &ix, int64_t offset, char *id, size_t cap) {
	int64_t len = dbzcmd::recordid(&ix, offset, id, cap - 1);
	if (len <= 0)
		return -1;
	id[len] = '\0';
	return len;
}

// The plain dump: every entry's offset, sorted, then each with its ID.
int dumpentries(const inspected &ix, int64_t *dangling) {
	std::vector<int64_t> offsets;
	dbzslotwalk walk;
	dbzslot slot;
	int r = dbz_walkstart(ix.index, &walk);
	if (r == 0)
		while ((r = dbz_walknext(ix.index, &walk, &slot)) > 0)
			offsets.push_back(slot.value);
	if (r < 0) {
		dbzcmd::dbzerr(r, "%s.pag", ix.history);
		return kExitFail;
	}
	std::stable_sort(offsets.begin(), offsets.end());
	char id[DBZ_MAXLOOKUPKEY + 1];
	for (int64_t offset : offsets) {
		if (idat(ix, offset, id, sizeof id) < 0) {
			(*dangling)++;
			continue;
		}
		printf("%s\t%" PRId64 "\n", id, offset);
	}
	return kExitOK;
}

// The dump of every slot in use, as the walk finds them.
int dumpslots(const inspected &ix, int64_t *dangling) {
	const dbzparams &p = ix.info.params;
	dbzslotwalk walk;
	dbzslot slot;
	char id[DBZ_MAXLOOKUPKEY + 1];
	int r = dbz_walkstart(ix.index, &walk);
	while (r >= 0 && (r = dbz_walknext(ix.index, &walk, &slot)) > 0) {
		// The word as the .pag holds it (in this machine's order): the
		// value with its tag and enable bit, plus one.
		uint64_t word = static_cast<uint64_t>(slot.value);
		if (slot.tagged)
			word |= slot.tag | ix.info.tagenable;
		word += 1;
		printf("%" PRId64 "\t%" PRId64 "\t0x%016" PRIx64 "\t", slot.slot / p.tablesize,
		       slot.slot % p.tablesize, word);
		if (slot.tagged)
			printf("0x%" PRIx64, slot.tag);
		else
			putchar('-');
		printf("\t%" PRId64 "\t", slot.value);
		if (idat(ix, slot.value, id, sizeof id) < 0) {
			(*dangling)++;
			puts("-");
		} else {
			puts(id);
		}
	}
	if (r < 0) {
		dbzcmd::dbzerr(r, "%s.pag", ix.history);
		return kExitFail;
	}
	return kExitOK;
}

}  // namespace

int cmd_dump(int argc, char **argv) {
	bool slots = false;
	dbzcmd::cmdline cl;
	if (int status = dbzcmd::readcmdline(&cl, argc, argv, {"s"}, &slots))
		return status;
	const char *history = cl.history;
	// Read without the lock.
	inspected ix;
	int status = dbzcmd::inspectunlocked(&ix, history, false);
	if (status != kExitOK)
		return status;
	int64_t dangling = 0;
	status = slots ? dumpslots(ix, &dangling) : dumpentries(ix, &dangling);
	dbzcmd::inspectclose(&ix);
	if (!dbzcmd::stdoutflushed())
		return kExitFail;
	if (status == kExitOK && dangling > 0) {
		dbzcmd::errmsg("%s: %" PRId64 " entries point at no history line: run \"dbz check %s\"",
		              history, dangling, history);
		return kExitNo;
	}
	return status;
}
