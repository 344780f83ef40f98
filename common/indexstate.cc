// SPDX-License-Identifier: MIT
// indexstate.cc: the state of an index from what a tool learnt of it (see
// indexstate.h).
#include "common/indexstate.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <utility>

namespace common {

namespace {

// Every finding, with the state it calls for.
struct findings {
	std::vector<finding> all;
	void add(indexstate s, const std::string &why) { all.push_back({s, why}); }
};

// vsnprintf cuts a message longer than 511 bytes and still ends it with a NUL, so the string
// returned holds at most 511 characters of the formatted text.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	return buf;
}

}  // namespace

// A value outside the eight enumerators, such as an integer cast to indexstate, falls through the
// switch and gets "?".
const char *statename(indexstate s) {
	switch (s) {
	case indexstate::healthy:
		return "healthy";
	case indexstate::written:
		return "being written";
	case indexstate::tail:
		return "tail unindexed";
	case indexstate::leftovers:
		return "temporaries left";
	case indexstate::outgrown:
		return "outgrown";
	case indexstate::twice:
		return "IDs recorded twice";
	case indexstate::foreign:
		return "emptied or foreign";
	case indexstate::ahead:
		return "ahead of its history";
	}
	return "?";
}

indexverdict judge(const char *history, const indexfacts &f) {
	findings fs;
	// A negative covered end means the index records no covered end. It gates the "ahead" check
	// and the check of the last IDs past the covered end. It also picks the tail fix below.
	const bool known = f.covered >= 0;
	if (known && f.covered > f.size)
		fs.add(indexstate::ahead,
		       format("the index covers %" PRId64 " bytes of a history of %" PRId64
		              " (a history older than its index)",
		              f.covered, f.size));
	if (f.beyond > 0)
		fs.add(indexstate::ahead,
		       format("%" PRId64 " values point past the history's end", f.beyond));

	if (!f.misfit.empty())
		fs.add(indexstate::foreign, f.misfit);
	for (const std::string &d : f.damage)
		fs.add(indexstate::foreign, d);
	// Every covered ID missing, say 5 of 5, reads as an emptied or foreign index. A partial loss,
	// say 2 of 5, is still foreign but is counted as such.
	if (f.before > 0 && f.beforemissing == f.before)
		fs.add(indexstate::foreign,
		       format("none of the history's last %d IDs that the index covers is "
		              "in it (an emptied index, or one of another history)",
		              f.before));
	else if (f.beforemissing > 0)
		fs.add(indexstate::foreign,
		       format("%d of the history's last %d IDs that the index covers are "
		              "not in it",
		              f.beforemissing, f.before));
	// Used only when no covered end is known and no writer holds the lock. If all the last IDs are
	// missing, that points to a foreign index rather than an unindexed tail.
	if (!known && f.after > 0 && f.aftermissing == f.after && !f.writer)
		fs.add(indexstate::foreign,
		       format("none of the history's last %d IDs is in the index (an "
		              "emptied index, or one of another history)",
		              f.after));
	if (f.unfoundbefore > 0)
		fs.add(indexstate::foreign,
		       format("%" PRId64 " lines that the index covers are not in it",
		              f.unfoundbefore));
	if (f.astray > 0)
		fs.add(indexstate::foreign,
		       format("%" PRId64 " values lie off their key's probe, where no "
		              "lookup of their line finds them",
		              f.astray));

	if (f.twice > 0)
		fs.add(indexstate::twice,
		       format("%" PRId64 " IDs are recorded twice and the index finds "
		              "their later line (IDs offered again after a crash that was "
		              "not repaired)",
		              f.twice));

	// The count of unfound lines past the covered end is preferred as the reason. The missing
	// recent IDs are the fallback.
	if (f.aftermissing > 0 || f.unfoundafter > 0) {
		std::string why =
		    f.unfoundafter > 0
		        ? format("%" PRId64 " lines past what the index covers are not in it",
		                 f.unfoundafter)
		        : format("%d of the history's last %d IDs are not in the index",
		                 f.aftermissing, f.after);
		// Missing lines while a writer holds the lock become "written", which the verdict below
		// still calls healthy.
		if (f.writer)
			fs.add(indexstate::written,
			       why + ": the process that holds the history's lock has not "
			             "written them back yet");
		else
			fs.add(indexstate::tail, why);
	}
	for (const std::string &r : f.rebuild)
		fs.add(indexstate::outgrown, r);
	if (!f.leftby.empty())
		fs.add(indexstate::leftovers,
		       "temporaries of " + f.leftby + " lie beside the history");

	// The worst state found is the index's; its reasons come first.
	indexverdict v;
	// Enum class values compare in declaration order, so a later enumerator is the worse state and
	// the maximum wins.
	for (const finding &found : fs.all)
		if (found.state > v.state)
			v.state = found.state;
	// Reasons run from the chosen state down to 0, keeping insertion order within a state. For
	// example, findings tail, foreign, tail give state foreign and reasons foreign, tail, tail.
	for (int s = static_cast<int>(v.state); s >= 0; s--)
		for (const finding &found : fs.all)
			if (static_cast<int>(found.state) == s)
				v.reasons.push_back(found);
	std::string h = history;
	switch (v.state) {
	case indexstate::healthy:
	case indexstate::written:
		v.verdict = "healthy";
		break;
	case indexstate::tail:
		v.verdict = "repair advised";
		// A known covered end, or a count of unfound lines past it, gets plain repair. Otherwise
		// the -a form is advised.
		v.fix = known || f.unfoundafter > 0 ? "dbz repair " + h : "dbz repair -a " + h;
		break;
	case indexstate::leftovers:
		v.verdict = "repair advised";
		v.fix = "dbz repair " + h;
		break;
	case indexstate::outgrown:
		v.verdict = "rebuild advised";
		v.fix = "dbz rebuild " + h;
		break;
	case indexstate::twice:
	// All three states need the index built anew, so they share one verdict.
	case indexstate::foreign:
	case indexstate::ahead:
		v.verdict = "damaged";
		v.fix = "dbz build " + h;
		break;
	}
	return v;
}

}  // namespace common
