// SPDX-License-Identifier: MIT
// statsprint.cc: dbz stats' reports: the full one as text (configuration,
// counts, a histogram of probe lengths, the state and its fix) or as JSON,
// and the brief one as one line or one JSON object.
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/verdict.h"
#include "dbz/dbz.h"
#include "dbzcmd/cli.h"
#include "dbzcmd/jsonerror.h"
#include "dbzcmd/stats.h"

namespace dbzcmd {

namespace {

// Width of the longest bar of the text histogram.
constexpr int kBarWidth = 40;

const char *verdict(const statfigures &f) { return f.verdict.verdict; }

// The reasons of v: those of a damaged state (damaged true) or the others.
std::vector<std::string> reasonsof(const common::indexverdict &v, bool damaged) {
	std::vector<std::string> out;
	// Splits the findings by state: one whose state is condition::twice or later goes to the
	// damaged list (damaged true), every other one to the rest, so the two calls in printjson
	// together cover each finding once.
	for (const common::finding &r : v.reasons)
		if ((r.state >= common::condition::twice) == damaged)
			out.push_back(r.why);
	return out;
}

// Any mode other than '=' and 'C' is reported as no folding.
const char *casemodetext(char mode) {
	switch (mode) {
	case '=':
		return "fold whole keys";
	case 'C':
		return "fold from the first '@', whole postmaster keys";
	default:
		return "no folding";
	}
}

// "bits 26-30" for a mask of consecutive bits; any other mask in hex.
std::string bits(uint64_t mask) {
	// Zero returns early because the bit scans below are undefined on a zero argument.
	if (mask == 0)
		return "none";
	// lo is the lowest set bit and hi the highest. For mask 0x7C000000, lo is 26 and hi is 30, so
	// run = (1<<31) - (1<<26) = 0x7C000000, which equals the mask and gives "bits 26-30". For 0x5,
	// run is 7, which differs, so it is shown in hex.
	int lo = __builtin_ctzll(mask), hi = 63 - __builtin_clzll(mask);
	char buf[64];
	// When hi is 63 the shift by hi+1 would be 64, which the language leaves undefined, so that
	// case starts from all bits set.
	uint64_t run = (hi == 63 ? ~uint64_t{0} : (uint64_t{1} << (hi + 1))) -
	               (uint64_t{1} << lo);
	if (run == mask && lo == hi)
		snprintf(buf, sizeof buf, "bit %d", lo);
	else if (run == mask)
		snprintf(buf, sizeof buf, "bits %d-%d", lo, hi);
	else
		snprintf(buf, sizeof buf, "mask 0x%" PRIx64, mask);
	return buf;
}

// Histogram buckets: 1, 2, 3-4, 5-8, ... up to the longest probe.
struct bucket {
	// lo and hi are an inclusive range of probe lengths; count is how many probes had a length in
	// it.
	int64_t lo, hi, count;
};

std::vector<bucket> buckets(const statfigures &f) {
	std::vector<bucket> out;
	// The ranges double: (1,1), (2,2), (3,4), (5,8), (9,16) and so on. A new bucket starts while
	// lo is within both maxlength and kLengthCap. The last bucket is clipped only to kLengthCap,
	// so with maxlength 6 the last range is 5-8.
	for (int64_t lo = 1, hi = 1; lo <= f.maxlength && lo <= kLengthCap;
	     lo = hi + 1, hi = 2 * hi) {
		bucket b{lo, hi < kLengthCap ? hi : kLengthCap, 0};
		for (int64_t n = b.lo; n <= b.hi; n++)
			b.count += f.lengths[static_cast<size_t>(n)];
		out.push_back(b);
	}
	return out;
}

void printtext(const inspected &ix, const statfigures &f) {
	const dbzinfo &s = ix.info;
	const dbzparams &p = s.params;
	printf("index         %s\n", ix.history);
	printf("table size    %" PRId64 " slots; the .pag holds %" PRId64
	       " table%s\n",
	       p.tablesize, f.tables, f.tables == 1 ? "" : "s");
	printf("separator     %d\n", static_cast<unsigned char>(p.separator));
	printf("case mode     %c (%s)\n", p.casemode, casemodetext(p.casemode));
	printf("tag layout    flag %" PRId64 ", span %" PRId64 ", position %d: "
	       "tag field %s, enable %s\n",
	       p.tagflag, p.tagspan, p.tagpos, bits(s.tagfield).c_str(),
	       bits(s.tagenable).c_str());
	printf("byte order   ");
	for (int b : p.byteorder)
		printf(" %d", b);
	printf(" (%s)\n", s.sameorder ? "this machine's" : "not this machine's");
	printf("legacy        %s\n", p.legacy ? "yes (empty .dir)" : "no");
	printf("largest value %" PRId64 " (the tag layout's; every offset up to it "
	       "can be stored)\n",
	       dbzmaxvalue(&p));
	printf("history       %" PRId64 " bytes, %" PRId64 " lines; %d of its last "
	       "%d IDs not in the index\n",
	       ix.basesize, f.lines, f.tail.missing, f.tail.looked);
	printf("period        stores    untagged\n");
	for (int i = 0; i < DBZ_NPERIODS; i++)
		printf("%6d  %12" PRId64 "  %10" PRId64 "\n", i, p.usage[i],
		       p.untagged[i]);
	// f.inuse is keyed by table index from 0; at(0) expects the first table to have an entry.
	printf("in use        %" PRId64 " of %" PRId64 " slots in table 1, "
	       "load factor %.4f\n",
	       f.inuse.at(0), p.tablesize, f.load);
	// Table 1 is already on the line above, so only later tables are listed here, numbered from 1
	// as t+1.
	for (const auto &[t, n] : f.inuse)
		if (t > 0)
			printf("              %" PRId64 " in table %" PRId64 "\n", n, t + 1);
	// The untagged count is derived as values minus tagged and is not stored on its own.
	printf("values        %" PRId64 " (%" PRId64 " tagged, %" PRId64
	       " untagged, %" PRId64 " off their probe)\n",
	       f.values, f.tagged, f.values - f.tagged, f.unreachable);
	// The probe line and the histogram appear only when some probe was measured, which also keeps
	// the mean from dividing by zero.
	if (f.measured > 0) {
		printf("probe length  mean %.3f, 99th percentile %s%" PRId64
		       ", maximum %" PRId64 "\n",
		       f.lengthsum / static_cast<double>(f.measured),
		       f.p99 >= kLengthCap ? ">=" : "", f.p99, f.maxlength);
		std::vector<bucket> bs = buckets(f);
		// top is the largest bucket count, and every bar is scaled against it.
		int64_t top = 0;
		for (const bucket &b : bs)
			if (b.count > top)
				top = b.count;
		for (const bucket &b : bs) {
			char range[48];
			if (b.lo == b.hi)
				snprintf(range, sizeof range, "%" PRId64, b.lo);
			else
				snprintf(range, sizeof range, "%" PRId64 "-%" PRId64, b.lo,
				         b.hi);
			// This rounds up: with top 200 and count 3, (120+199)/200 gives 1, so every non-empty
			// bucket shows at least one '#'. The largest bucket gets exactly kBarWidth.
			int width = static_cast<int>(
			    (b.count * kBarWidth + top - 1) / (top > 0 ? top : 1));
			// Padding the bar to kBarWidth keeps the counts in one column.
			printf("%13s  %-*s %" PRId64 "\n", range, kBarWidth,
			       std::string(static_cast<size_t>(width), '#').c_str(), b.count);
		}
	}
	printf("state         %s\n", common::statename(f.verdict.state));
	printf("verdict       %s\n", verdict(f));
	// The text report lists every reason together, while the JSON report splits them into damage
	// and the other reasons.
	for (const common::finding &r : f.verdict.reasons)
		printf("              %s\n", r.why.c_str());
	if (!f.verdict.fix.empty())
		printf("fix           %s\n", f.verdict.fix.c_str());
	printf("rebuild       dbz rebuild would pick size %" PRId64, f.newsize);
	// The tag layout is shown only when the rebuild would change the span or the position.
	if (f.newspan != p.tagspan || f.newpos != p.tagpos)
		printf(", tag span %" PRId64 " (flag %" PRId64 ", position %d)",
		       f.newspan, f.newflag, f.newpos);
	printf("\n");
}

void jsontext(const char *text) { jsonstring(text, strlen(text)); }

// The strings of list as a JSON array.
void jsonlist(const std::vector<std::string> &list) {
	putchar('[');
	for (size_t i = 0; i < list.size(); i++) {
		if (i > 0)
			putchar(',');
		jsontext(list[i].c_str());
	}
	putchar(']');
}

// Writes n integers as a JSON array, with a comma before every one but the first.
void jsonarray(const int64_t *v, size_t n) {
	putchar('[');
	for (size_t i = 0; i < n; i++)
		printf("%s%" PRId64, i ? "," : "", v[i]);
	putchar(']');
}

void printjson(const inspected &ix, const statfigures &f) {
	jsonanswered();
	const dbzinfo &s = ix.info;
	const dbzparams &p = s.params;
	// The case mode goes out as a one-character string, so it passes through jsonstring like the
	// other texts.
	char mode[2] = {p.casemode, '\0'};
	printf("{\"index\":");
	jsontext(ix.history);
	printf(",\"tablesize\":%" PRId64 ",\"tables\":%" PRId64 ",\"separator\":%d,"
	       "\"casemode\":",
	       p.tablesize, f.tables,
	       static_cast<unsigned char>(p.separator));
	jsontext(mode);
	printf(",\"tagflag\":%" PRId64 ",\"tagspan\":%" PRId64 ",\"tagpos\":%d,"
	       "\"tagfield\":%" PRIu64 ",\"tagenable\":%" PRIu64 ",\"byteorder\":[",
	       p.tagflag, p.tagspan, p.tagpos, s.tagfield, s.tagenable);
	for (int i = 0; i < DBZ_NBYTEORDER; i++)
		printf("%s%d", i ? "," : "", p.byteorder[i]);
	printf("],\"nativeorder\":%s,\"legacy\":%s,\"maxvalue\":%" PRId64
	       ",\"historysize\":%" PRId64 ",\"historylines\":%" PRId64
	       ",\"tailsample\":{\"looked\":%d,\"missing\":%d},\"usage\":",
	       s.sameorder ? "true" : "false", p.legacy ? "true" : "false",
	       dbzmaxvalue(&p), ix.basesize, f.lines, f.tail.looked,
	       f.tail.missing);
	jsonarray(p.usage, DBZ_NPERIODS);
	printf(",\"untagged\":");
	jsonarray(p.untagged, DBZ_NPERIODS);
	// "inuse" counts the slots of the first table and of each further
	// table that has any; "inusetables" numbers those tables from 1.
	std::vector<int64_t> counts, numbers;
	// counts[i] and numbers[i] describe the same table, in the order that f.inuse yields them.
	for (const auto &[t, n] : f.inuse) {
		counts.push_back(n);
		numbers.push_back(t + 1);
	}
	printf(",\"inuse\":");
	jsonarray(counts.data(), counts.size());
	printf(",\"inusetables\":");
	jsonarray(numbers.data(), numbers.size());
	printf(",\"loadfactor\":%.6f,\"values\":%" PRId64 ",\"tagged\":%" PRId64
	       ",\"unreachable\":%" PRId64 ",\"probe\":{\"mean\":%.6f,"
	       "\"p99\":%" PRId64 ",\"max\":%" PRId64 ",\"histogram\":[",
	       f.load, f.values, f.tagged, f.unreachable,
	       f.measured > 0 ? f.lengthsum / static_cast<double>(f.measured) : 0.0,
	       f.p99, f.maxlength);
	const char *sep = "";
	// The histogram is always present; it is an empty array when maxlength is below 1.
	for (const bucket &b : buckets(f)) {
		printf("%s{\"from\":%" PRId64 ",\"to\":%" PRId64 ",\"count\":%" PRId64
		       "}",
		       sep, b.lo, b.hi, b.count);
		sep = ",";
	}
	printf("]},\"verdict\":\"%s\",\"damage\":", verdict(f));
	jsonlist(reasonsof(f.verdict, true));
	printf(",\"reasons\":");
	jsonlist(reasonsof(f.verdict, false));
	printf(",\"state\":");
	jsontext(common::statename(f.verdict.state));
	printf(",\"fix\":");
	jsontext(f.verdict.fix.c_str());
	// The rebuild's tag fields are always given here, unlike the text report, which shows them
	// only when they change.
	printf(",\"rebuild\":{\"tablesize\":%" PRId64 ",\"tagspan\":%" PRId64
	       ",\"tagflag\":%" PRId64 ",\"tagpos\":%d}}\n",
	       f.newsize, f.newspan, f.newflag, f.newpos);
}

// A file's modification time as UTC in ISO 8601.
std::string isotime(const struct stat &st) {
	char buf[32];
	struct tm tm;
	// Only whole seconds are used; the nanoseconds of st_mtim are dropped.
	time_t t = st.st_mtim.tv_sec;
	// Gives "?" when the time cannot be converted or formatted.
	if (gmtime_r(&t, &tm) == nullptr ||
	    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
		return "?";
	return buf;
}

}  // namespace

// Brief report: in text, one line holding the verdict, sampled fill, spill, current-period stores
// (usage[0] and untagged[0]), file sizes and times, the tail sample, then each reason and the fix,
// joined by "; ". In JSON, the same figures as one object.
void printbrief(const inspected &ix, const statbrief &b, bool json) {
	const dbzparams &p = ix.info.params;
	const char *v = b.verdict.verdict;
	std::vector<std::string> all;
	// Every reason is collected whatever its state; the brief report does not split out damage.
	for (const common::finding &r : b.verdict.reasons)
		all.push_back(r.why);
	if (!json) {
		printf("%s: %s; table %" PRId64 " slots, about %.3f full, about %" PRId64
		       " values beyond it; %" PRId64 " stores this period (%" PRId64
		       " untagged); largest value %" PRId64 "; history %" PRId64
		       " bytes %s, .dir %" PRId64 " bytes %s, .pag %" PRId64
		       " bytes %s; %d of the last %d IDs missing",
		       ix.history, v, p.tablesize, b.load, b.spilled, p.usage[0],
		       p.untagged[0], dbzmaxvalue(&p),
		       static_cast<int64_t>(b.hist.st_size), isotime(b.hist).c_str(),
		       static_cast<int64_t>(b.dir.st_size), isotime(b.dir).c_str(),
		       static_cast<int64_t>(b.pag.st_size), isotime(b.pag).c_str(),
		       b.tail.missing, b.tail.looked);
		for (const std::string &r : all)
			printf("; %s", r.c_str());
		if (!b.verdict.fix.empty())
			printf("; run \"%s\"", b.verdict.fix.c_str());
		printf("\n");
		// The return keeps the text path from going on into the JSON output.
		return;
	}
	char mode[2] = {p.casemode, '\0'};
	jsonanswered();
	printf("{\"index\":");
	jsontext(ix.history);
	printf(",\"verdict\":\"%s\",\"state\":", v);
	jsontext(common::statename(b.verdict.state));
	printf(",\"fix\":");
	jsontext(b.verdict.fix.c_str());
	printf(",\"tablesize\":%" PRId64 ",\"separator\":%d,\"casemode\":",
	       p.tablesize, static_cast<unsigned char>(p.separator));
	jsontext(mode);
	printf(",\"tagflag\":%" PRId64 ",\"tagspan\":%" PRId64 ",\"tagpos\":%d,"
	       "\"legacy\":%s,\"maxvalue\":%" PRId64 ",\"usage\":",
	       p.tagflag, p.tagspan, p.tagpos, p.legacy ? "true" : "false",
	       dbzmaxvalue(&p));
	jsonarray(p.usage, DBZ_NPERIODS);
	printf(",\"untagged\":");
	jsonarray(p.untagged, DBZ_NPERIODS);
	// The three files share one loop, so each gets the same {"bytes","mtime"} object.
	const struct {
		const char *name;
		const struct stat *st;
	} files[] = {{"history", &b.hist}, {"dir", &b.dir}, {"pag", &b.pag}};
	for (const auto &f : files)
		printf(",\"%s\":{\"bytes\":%" PRId64 ",\"mtime\":\"%s\"}", f.name,
		       static_cast<int64_t>(f.st->st_size), isotime(*f.st).c_str());
	// The sample's slots and in-use counts add the table sample to its spill sample, while
	// "beyond" is the estimated count of values past the table.
	printf(",\"sample\":{\"slots\":%" PRId64 ",\"inuse\":%" PRId64
	       ",\"load\":%.6f,\"beyond\":%" PRId64 "},\"tailsample\":{\"looked\":%d,"
	       "\"missing\":%d},\"reasons\":",
	       b.sampled + b.spillsampled, b.inuse + b.spillinuse, b.load, b.spilled,
	       b.tail.looked, b.tail.missing);
	jsonlist(all);
	printf("}\n");
}


// Selects the full report's form: one JSON object, or the multi-line text.
void printfull(const inspected &ix, const statfigures &f, bool json) {
	if (json)
		printjson(ix, f);
	else
		printtext(ix, f);
}

}  // namespace dbzcmd
