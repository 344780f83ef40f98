// SPDX-License-Identifier: MIT
// ahead.cc: lines read ahead of their lookups.
#include "dbzcmd/ahead.h"

#include <cstring>

namespace dbzcmd {

const pendingline *aheadput(aheadlines *a, const history::histline &line, size_t idlen) {
	// Each line is written at position read modulo kAhead + 1, so it never overwrites the line
	// handed out by the previous call.
	pendingline &p = a->ring[a->read++ % (kAhead + 1)];
	memcpy(p.key, line.text, idlen);
	p.key[idlen] = '\0';
	p.idlen = idlen;
	p.offset = line.offset;
	p.number = line.number;
	dbzitem key = dbzidkey(p.key, idlen);
	dbz_prefetch(a->index, key.ptr, static_cast<size_t>(key.dsize));
	// With kAhead 8, the ninth call makes read - done 9 and hands back the first line.
	if (a->read - a->done <= kAhead)
		return nullptr;
	return &a->ring[a->done++ % (kAhead + 1)];
}

const pendingline *aheadtake(aheadlines *a) {
	// All lines taken in have been handed out.
	if (a->done == a->read)
		return nullptr;
	return &a->ring[a->done++ % (kAhead + 1)];
}

}  // namespace dbzcmd
