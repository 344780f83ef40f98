// SPDX-License-Identifier: MIT
// fill.cc: a new index for a history: its size and layout, its creation,
// and filling it.
#include "dbzcmd/fill.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "dbzcmd/ahead.h"
#include "common/history.h"
#include "common/recorder.h"
#include "dbz/dbz.h"

namespace dbzcmd {

namespace {

// Lines between two looks at the clock for the progress display.
constexpr int64_t kProgressLines = 65536;

// How much of a bad line's message ID is shown.
constexpr size_t kExcerptBytes = 60;

// Prints a bad line's message ID readably: at most kExcerptBytes, other
// bytes than printable ASCII shown as '?'.
std::string excerpt(const char *text, size_t len) {
	std::string s;
	for (size_t i = 0; i < len && i < kExcerptBytes; i++) {
		unsigned char c = static_cast<unsigned char>(text[i]);
		s += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
	}
	if (len > kExcerptBytes)
		s += "...";
	return s;
}

}  // namespace

sizing sizefor(int64_t lines, int64_t bytes) {
	// One expected line would give a table of one slot.
	return {dbzpicksize(lines == 1 ? 2 : lines), dbzpicktagmask64(bytes)};
}

bool createfor(const char *base, const char *old, int64_t lines, int64_t bytes,
               dbz_index **ix) {
	int made;  // of the one-index calls: -1 with errno set
	if (old != nullptr) {
		made = dbzrebuildfor(base, old, lines, bytes);
	} else {
		sizing z = sizefor(lines, bytes);
		dbzparams p;
		if (int status = dbz_params(&p, z.tablesize, '\t', 'C', z.tagmask); status != 0) {
			dbzerr(status, "%s: cannot create index", base);
			return false;
		}
		made = dbzcreatefrom(base, &p);
	}
	// Made as the default index; the fill reaches the whole table, so it
	// is opened again with the table in memory.
	if (made == 0)
		made = dbzdone() == 0 ? 0 : -1;
	if (made != 0) {
		syserr("%s: cannot create index", base);
		return false;
	}
	if (int status = dbz_open(base, DBZ_COREALL, ix); status != 0) {
		dbzerr(status, "%s: cannot create index", base);
		return false;
	}
	return true;
}

bool countlines(int fd, int64_t *lines) {
	char buf[65536];
	int64_t count = 0, pos = 0;
	char last = '\n';
	for (;;) {
		// A hole holds zeros and no newline: passed over unread.
		int64_t skip = history::holeend(fd, pos);
		if (skip > pos) {
			pos = skip;
			last = '\0';
		}
		ssize_t n = pread(fd, buf, sizeof buf, pos);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return false;
		if (n == 0)
			break;
		for (const char *p = buf, *end = buf + n;
		     (p = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr;
		     p++)
			count++;
		last = buf[n - 1];
		pos += n;
	}
	*lines = count + (last != '\n' ? 1 : 0);
	return true;
}

namespace {

// Looks the line's ID up and stores it unless an earlier line holds it.
// False after printing the cause when the lookup or the store failed.
bool storepending(history::recorder *rec, const pendingline &p, const dbzinfo &info,
                  const char *path, const char *temppag, fillcounts &n) {
	int found = history::findid(rec->index, p.key, p.idlen);
	if (found == 0) {
		n.repeated++;
		return true;
	}
	if (found != DBZ_NOTFOUND) {
		errmsg("%s:%lld: cannot look up the ID: %s", path,
		       static_cast<long long>(p.number), dbz_strerror(found));
		return false;
	}
	if (history::store(rec, p.key, p.idlen, p.offset) != 0) {
		if (static_cast<uint64_t>(p.offset) & info.tagenable)
			errmsg("%s:%lld: offset %lld does not fit the index's "
			       "tag layout; make a new index with dbz build",
			       path, static_cast<long long>(p.number),
			       static_cast<long long>(p.offset));
		else
			syserr("%s: cannot store line %lld", temppag,
			       static_cast<long long>(p.number));
		return false;
	}
	n.stored++;
	return true;
}

}  // namespace

bool fill(dbz_index *ix, history::histreader &r, progress &pg, const char *temppag,
          fillcounts &n) {
	dbzinfo info;
	dbz_info(ix, &info);
	const char sep = info.params.separator;
	const char *path = r.path;
	history::recorder rec;
	history::startrecorder(&rec, r.fd, ix);
	aheadlines ahead;
	ahead.index = ix;
	history::histline line;
	int got;
	while ((got = history::histnext(&r, &line)) == 1) {
		n.end = line.offset + line.length + (line.newline ? 1 : 0);
		if (pg.on && line.number % kProgressLines == 0)
			progressshow(&pg, line.offset, line.number, false);
		size_t idlen;
		bool hassep = history::lineid(line.text, line.len, sep, &idlen);
		const char *why = nullptr;
		if (line.length == 0)
			why = "empty line";
		else if (!history::isid(line.text, idlen))
			why = "not a message ID";
		else if (!hassep)
			why = sep == '\t' ? "no tab after the message ID"
			                  : "no separator after the message ID";
		else if (!history::storable(idlen))
			why = "message ID too long";
		if (why != nullptr) {
			std::string shown = excerpt(line.text, idlen);
			errmsg("%s:%lld: %s, line skipped%s%s", path,
			       static_cast<long long>(line.number), why,
			       shown.empty() ? "" : ": ", shown.c_str());
			n.bad++;
			continue;
		}
		const pendingline *due = aheadput(&ahead, line, idlen);
		if (due != nullptr && !storepending(&rec, *due, info, path, temppag, n))
			return false;
	}
	for (const pendingline *due; got == 0 && (due = aheadtake(&ahead)) != nullptr;)
		if (!storepending(&rec, *due, info, path, temppag, n))
			return false;
	if (got < 0) {
		syserr("%s", path);
		return false;
	}
	progressshow(&pg, r.pos, r.lines, true);
	return true;
}

void reportskipped(const char *history, const fillcounts &n) {
	if (n.repeated > 0)
		errmsg("%s: %lld repeated message IDs skipped, each kept its "
		       "first line",
		       history, static_cast<long long>(n.repeated));
	if (n.bad > 0)
		errmsg("%s: %lld bad lines skipped", history,
		       static_cast<long long>(n.bad));
}

bool recordcovered(dbz_index *ix, history::histreader &r, const fillcounts &n) {
	history::recorder rec;
	history::startrecorder(&rec, r.fd, ix);
	history::coverto(&rec, n.end, false);
	if (!history::cover(&rec)) {
		syserr("%s", r.path);
		return false;
	}
	return true;
}

}  // namespace dbzcmd
