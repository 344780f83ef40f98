// SPDX-License-Identifier: MIT
// verdict.cc: the state of an index from what a tool learnt of it (see
// verdict.h).
#include "common/verdict.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <utility>

namespace common {

namespace {

// Every finding, with the state it calls for.
struct findings {
	// Findings are kept in the order they were added, so judge() later lists the reasons of one
	// state in that order.
	std::vector<finding> all;
	void add(condition s, const std::string &why) { all.push_back({s, why}); }
};

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats one reason into a 512-byte buffer; vsnprintf cuts a longer text to 511 bytes rather than
// overflowing.
std::string format(const char *fmt, ...) {
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	return buf;
}

}  // namespace

// Any value outside the enumerators, such as a cast integer, falls through the switch to "?".
const char *statename(condition s) {
	switch (s) {
	case condition::healthy:
		return "healthy";
	case condition::written:
		return "being written";
	case condition::tail:
		return "tail unindexed";
	case condition::leftovers:
		return "temporaries left";
	case condition::outgrown:
		return "outgrown";
	case condition::twice:
		return "IDs recorded twice";
	case condition::foreign:
		return "emptied or foreign";
	case condition::ahead:
		return "ahead of its history";
	}
	return "?";
}

// Keeps only the findings whose state equals the verdict's own: with two foreign findings "a" and
// "b" and one tail finding under a foreign state, the result is "a; b".
std::string ownreasons(const indexverdict &v) {
	std::string out;
	for (const finding &r : v.reasons)
		if (r.state == v.state)
			out += (out.empty() ? "" : "; ") + r.why;
	return out;
}

// Each fact that shows a fault adds a finding with the state it calls for. The worst state wins,
// and it alone picks the verdict and the fix.
indexverdict judge(const char *history, const indexfacts &f) {
	findings fs;
	const bool known = f.covered >= 0;
	// A covered value of -1 means no record, so it is never compared with the size.
	if (known && f.covered > f.size)
		fs.add(condition::ahead,
		       format("the index covers %" PRId64 " bytes of a history of %" PRId64
		              " (a history older than its index)",
		              f.covered, f.size));
	if (f.beyond > 0)
		fs.add(condition::ahead,
		       format("%" PRId64 " values point past the history's end", f.beyond));

	if (!f.misfit.empty())
		fs.add(condition::foreign, f.misfit);
	for (const std::string &d : f.damage)
		fs.add(condition::foreign, d);
	// With every sampled ID missing, one "none" reason is given instead of a count; when nothing
	// was sampled (before is 0), neither reason applies.
	if (f.before > 0 && f.beforemissing == f.before)
		fs.add(condition::foreign,
		       format("none of the history's last %d IDs that the index covers is "
		              "in it (an emptied index, or one of another history)",
		              f.before));
	else if (f.beforemissing > 0)
		fs.add(condition::foreign,
		       format("%d of the history's last %d IDs that the index covers are "
		              "not in it",
		              f.beforemissing, f.before));
	if (f.unfoundbefore > 0)
		fs.add(condition::foreign,
		       format("%" PRId64 " lines that the index covers are not in it",
		              f.unfoundbefore));
	if (f.astray > 0)
		fs.add(condition::foreign,
		       format("%" PRId64 " values lie off their key's probe, where no "
		              "lookup of their line finds them",
		              f.astray));

	if (f.twice > 0)
		fs.add(condition::twice,
		       format("%" PRId64 " IDs are recorded twice and the index finds "
		              "their later line (IDs offered again after a crash that was "
		              "not repaired)",
		              f.twice));

	// Lines past what the index covers that it lacks yet: a writer's, or
	// a dead writer's, which a repair stores.
	std::vector<std::string> pending;
	// A full pass's count takes the place of the sampled one, so lines past coverage are reported
	// once, not twice.
	if (f.unfoundafter > 0)
		pending.push_back(format("%" PRId64 " lines past what the index covers are not in it",
		                         f.unfoundafter));
	else if (f.aftermissing > 0)
		pending.push_back(format("%d of the history's last %d IDs are not in the index",
		                         f.aftermissing, f.after));
	if (f.spilled > 0)
		pending.push_back(format("%" PRId64 " values past what the index covers lie beyond "
		                         "the first-table slots their probes passed, which were "
		                         "not written back",
		                         f.spilled));
	if (f.torn)
		pending.push_back("the history ends in a torn line or zeros past what the index "
		                  "covers");
	for (const std::string &why : pending) {
		// While another process holds the lock, unindexed lines past coverage are its work in
		// progress and count as healthy; with no writer, the same lines call for a repair.
		if (f.writer)
			fs.add(condition::written,
			       why + ": the process that holds the history's lock has not "
			             "written them back yet");
		else
			fs.add(condition::tail, why);
	}
	for (const std::string &r : f.rebuild)
		fs.add(condition::outgrown, r);
	if (!f.leftby.empty())
		fs.add(condition::leftovers,
		       "temporaries of " + f.leftby + " lie beside the history");

	// The worst state found is the index's; its reasons come first.
	indexverdict v;
	// The state is the greatest finding by enum order, and stays healthy when nothing was found.
	for (const finding &found : fs.all)
		if (found.state > v.state)
			v.state = found.state;
	// Reasons are listed from the chosen state down to healthy; with an ahead and a tail finding,
	// the ahead reason comes first.
	for (int s = static_cast<int>(v.state); s >= 0; s--)
		for (const finding &found : fs.all)
			if (static_cast<int>(found.state) == s)
				v.reasons.push_back(found);
	std::string h = history;
	switch (v.state) {
	case condition::healthy:
	// Being written keeps the fix empty, so status() returns 0.
	case condition::written:
		v.verdict = "healthy";
		break;
	case condition::tail:
		v.verdict = "repair advised";
		// A repair stores what the index lacks from where it records its
		// coverage, or without that record over the whole history.
		v.fix = "dbz repair " + h;
		break;
	case condition::leftovers:
		v.verdict = "repair advised";
		v.fix = "dbz repair " + h;
		break;
	case condition::outgrown:
		v.verdict = "rebuild advised";
		v.fix = "dbz rebuild " + h;
		break;
	case condition::twice:
	case condition::foreign:
	case condition::ahead:
		v.verdict = "damaged";
		v.fix = "dbz build " + h;
		break;
	}
	return v;
}

}  // namespace common
