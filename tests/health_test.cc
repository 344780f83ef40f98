// SPDX-License-Identifier: MIT
// health_test.cc: an index that its history has outgrown, in size or in
// keys, as the operator meets it: quorlin's warnings, the verdicts and exit
// statuses of dbz stats and stats -b, and one dbz rebuild that mends it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "dbz/dbz.h"
#include "tests/support.h"

namespace {

using testsupport::readfile;
using testsupport::runresult;

const std::string kBin = QUORLIN_BIN_DIR;

class HealthTest : public ::testing::Test {
public:  // the cases' tables reach these through a pointer to the fixture
	runresult dbz(const std::vector<std::string> &args) {
		return testsupport::run(kBin + "/dbz", args, {.in = "", .timeout = 120});
	}
	runresult quorlin(const std::string &ids) {
		return testsupport::run(kBin + "/quorlin",
		                        {"-h", hist_, "-s", scratch_.dir(), "-f", "+ #"},
		                        {.in = ids, .timeout = 120});
	}
	// n message IDs, one per line, numbered from first.
	static std::string ids(int first, int n) {
		std::string s;
		for (int i = first; i < first + n; i++)
			s += "<" + std::to_string(i) + ".health@Example.ORG>\n";
		return s;
	}
	std::string verdict(const std::string &json) {
		size_t at = json.find("\"verdict\":\"");
		if (at == std::string::npos)
			return "?";
		at += 11;
		return json.substr(at, json.find('"', at) - at);
	}
	// The verdict and status of stats, and those of stats -b, which must
	// agree.
	std::string stats() {
		runresult full = dbz({"stats", "-j", hist_});
		runresult brief = dbz({"stats", "-b", "-j", hist_});
		std::string v = verdict(full.out);
		EXPECT_EQ(verdict(brief.out), v) << brief.out;
		int want = v == "healthy" ? 0 : 1;
		EXPECT_EQ(full.status, want) << full.err;
		EXPECT_EQ(brief.status, want) << brief.err;
		return v;
	}

	// A history of 300 IDs recorded by quorlin into a new index made for
	// expected IDs.
	void freshindex(const char *expected) {
		scratch_.write("history", "");
		ASSERT_EQ(dbz({"create", "-f", "-e", expected, hist_}).status, 0);
		ASSERT_EQ(quorlin(ids(0, 300)).status, 0);
	}

	testsupport::scratchdir scratch_{"health_test"};
	std::string hist_ = scratch_.path("history");
};

// Puts the index of another history of 300 lines beside t's history.
void anotherindex(HealthTest *t) {
	std::string other = t->scratch_.path("other");
	std::string text;
	for (int i = 0; i < 300; i++)
		text += "<" + std::to_string(i) + ".other@example.net>\t1~-\n";
	testsupport::writefile(other, text);
	ASSERT_EQ(t->dbz({"build", "-q", other}).status, 0);
	for (const char *sfx : {".dir", ".pag"})
		testsupport::writefile(t->hist_ + sfx, readfile(other + sfx));
}

// An index made for another separator than the tab: stats, stats -b and
// quorlin's start-up cut the IDs of the lines they sample at that
// separator, as its lookups and dbz repair do, so that lines left out of
// it are seen (a tab would find no ID in them, and call the index healthy).
TEST_F(HealthTest, TheIndexSeparatorCutsTheSampledLines) {
	std::string text;
	for (int i = 0; i < 20; i++)
		text += "<" + std::to_string(i) + ".sep@example.org>:1~-\n";
	scratch_.write("history", text);
	ASSERT_EQ(dbz({"create", "-F", ":", hist_}).status, 0);
	// A new index covers nothing: every line lies past it.
	EXPECT_EQ(stats(), "repair advised");
	runresult q = testsupport::run(kBin + "/quorlin", {"-r", "-h", hist_, "-s", scratch_.dir()},
	                               {.in = "", .timeout = 60});
	EXPECT_NE(q.err.find("dbz repair"), std::string::npos) << q.err;

	runresult r = dbz({"repair", hist_});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(stats(), "healthy");
	runresult full = dbz({"stats", "-j", hist_});
	EXPECT_NE(full.out.find("\"tailsample\":{\"looked\":8,\"missing\":0}"), std::string::npos)
	    << full.out;
	q = quorlin("");
	EXPECT_EQ(q.status, 0);
	EXPECT_EQ(q.err, "");
	EXPECT_EQ(dbz({"check", hist_}).status, 0);
}

// A history past 2 GiB under an index of the default tag layout (bit 31
// enables the tags): quorlin says so at start-up, goes on as before (its
// stores are refused), stats calls the index outgrown, and one dbz rebuild
// moves it to a layout whose stores succeed. The history is a sparse file.
TEST_F(HealthTest, HistoryPastTwoGibibytes) {
	// Whole lines in the first block, where the tools look for binary
	// bytes; then a hole (NUL bytes) up to past 2 GiB.
	std::string head;
	for (int i = 0; head.size() < 8192; i++)
		head += "<" + std::to_string(i) + ".first@example.org>\t1~-\n";
	scratch_.write("history", head);
	ASSERT_EQ(truncate(hist_.c_str(), (int64_t{1} << 31) + 100), 0);
	{
		FILE *f = fopen(hist_.c_str(), "a");
		ASSERT_NE(f, nullptr);
		fputs("\n<second@example.org>\t2~-\n", f);
		fclose(f);
	}
	ASSERT_EQ(dbz({"create", "-t", "0", hist_}).status, 0);

	// The run goes on, appending the IDs whose stores are refused, and
	// fails at its end for the IDs it recorded but could not index.
	runresult r = quorlin(ids(0, 2));
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("warning: " + hist_ + " has passed 2147483647 bytes, "
	                     "the largest offset its index can store: new IDs "
	                     "cannot be indexed; run \"dbz rebuild " + hist_ + "\"\n"),
	          std::string::npos)
	    << r.err;
	EXPECT_NE(r.err.find("do_new: dbzstore: store refused by the index\n"),
	          std::string::npos);
	EXPECT_EQ(r.out, "+ " + ids(0, 1) + "+ " + ids(1, 1));

	runresult s = dbz({"stats", hist_});
	EXPECT_EQ(s.status, 1);
	EXPECT_NE(s.out.find("largest value 2147483647"), std::string::npos) << s.out;
	EXPECT_NE(s.out.find("are past the largest offset the tag layout stores"),
	          std::string::npos)
	    << s.out;
	runresult b = dbz({"stats", "-b", hist_});
	EXPECT_EQ(b.status, 1);
	EXPECT_NE(b.out.find("largest value 2147483647"), std::string::npos) << b.out;
	EXPECT_NE(b.out.find("are past the largest offset"), std::string::npos);

	runresult rb = dbz({"rebuild", "-q", hist_});
	ASSERT_EQ(rb.status, 0) << rb.err;
	r = quorlin(ids(0, 3));
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	// The rebuild indexed the lines of the two refused IDs: now they are
	// found (and cancelled), and the new one is stored.
	EXPECT_EQ(r.out, "- " + ids(0, 1) + "- " + ids(1, 1) + "+ " + ids(2, 1));
	EXPECT_EQ(stats(), "healthy");
	runresult lookup = dbz({"lookup", hist_, "<2.health@example.org>"});
	EXPECT_EQ(lookup.status, 0) << lookup.err;
	EXPECT_EQ(dbz({"check", hist_}).status, 0);
}

// An index whose first table its keys have outgrown: the run that spills
// says so at its end, stats advises a rebuild, and one rebuild sizes the
// table for the history's lines.
TEST_F(HealthTest, TableFilledPastItsSize) {
	scratch_.write("history", "");
	ASSERT_EQ(dbz({"create", "-s", "41", hist_}).status, 0);
	runresult r = quorlin(ids(0, 1000));
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.err.find("IDs this run recorded spilled beyond the first table "
	                     "of the index of " + hist_ + "; run \"dbz rebuild " +
	                     hist_ + "\"\n"),
	          std::string::npos)
	    << r.err;
	EXPECT_EQ(stats(), "rebuild advised");
	// The probes walk the table of 41 slots round more than once; every
	// value is still counted once.
	runresult j = dbz({"stats", "-j", hist_});
	EXPECT_NE(j.out.find("\"values\":1000,\"tagged\":1000,\"unreachable\":0,"),
	          std::string::npos)
	    << j.out;

	ASSERT_EQ(dbz({"rebuild", "-q", hist_}).status, 0);
	EXPECT_EQ(stats(), "healthy");
	r = quorlin(ids(1000, 100));
	EXPECT_EQ(r.err, "") << "no spill warning after the rebuild";
	EXPECT_EQ(stats(), "healthy");
}

// stats' verdict when the index does not belong to the history's lines:
// one emptied without a record of its coverage, one of another history,
// one that lacks the last line, and statuses 3 when a file cannot be read.
TEST_F(HealthTest, VerdictsOnEmptiedForeignAndUnreadableIndexes) {
	const struct {
		const char *name;
		std::function<void(HealthTest *)> spoil;
		std::string verdict;
		int status;  // of stats -b when verdict is empty
	} cases[] = {
	    {"built", [](HealthTest *) {}, "healthy", 0},
	    // Made anew by the three-line interface, which records no coverage:
	    // whether emptied or behind, a repair of the whole history mends it.
	    {"emptied, with no record of coverage",
	     [](HealthTest *t) {
		     ASSERT_EQ(dbzcreate(t->hist_.c_str(), 1511, '\t', 'C', 0), 0);
		     ASSERT_EQ(dbzdone(), 0);
	     },
	     "repair advised", 1},
	    {"of another history",
	     anotherindex,
	     "damaged", 1},
	    {"the last line unindexed",
	     [](HealthTest *t) {
		     FILE *f = fopen(t->hist_.c_str(), "a");
		     fputs("<late@example.org>\t9~-\n", f);
		     fclose(f);
	     },
	     "repair advised", 1},
	    {"no .pag", [](HealthTest *t) { unlink((t->hist_ + ".pag").c_str()); }, "", 3},
	    {"a malformed .dir",
	     [](HealthTest *t) { testsupport::writefile(t->hist_ + ".dir", "dbz 4\n"); }, "", 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_NO_FATAL_FAILURE(freshindex("500"));
		c.spoil(this);
		if (!c.verdict.empty()) {
			EXPECT_EQ(stats(), c.verdict);
			runresult b = dbz({"stats", "-b", hist_});
			EXPECT_EQ(b.out.substr(0, hist_.size() + 2 + c.verdict.size()),
			          hist_ + ": " + c.verdict)
			    << b.out;
		} else {
			EXPECT_EQ(dbz({"stats", "-b", hist_}).status, c.status);
			EXPECT_EQ(dbz({"stats", hist_}).status, c.status);
		}
	}
}

// A .dir whose table cannot serve its history, and a .pag of noise: quorlin
// refuses them at start-up (status 1, the history untouched), check, stats,
// stats -b and rebuild end at once with a message naming dbz build (rebuild
// keeps no absurd size; over a noise .pag it makes a sound index), and dbz
// build mends every one. An index merely small for its history, and an
// emptied one, keep working.
TEST_F(HealthTest, HostileIndexesAreRefused) {
	auto settable = [](const std::string &size) {
		return [size](HealthTest *t) {
			std::string dir = readfile(t->hist_ + ".dir");
			size_t from = dir.find(' ', 4), to = dir.find(' ', from + 1);
			testsupport::writefile(t->hist_ + ".dir", dir.substr(0, from + 1) + size +
			                                              dir.substr(to));
		};
	};
	const struct {
		const char *name;
		std::function<void(HealthTest *)> spoil;
		bool hostile;  // refused; else it keeps working
		bool sizeof_;  // the .dir's table size is what is wrong
	} cases[] = {
	    {"a table of 1 slot", settable("1"), true, true},
	    {"a table of 10^12 slots", settable("1000000000000"), true, true},
	    {"a table whose bytes overflow", settable("9223372036854775807"), true, true},
	    {"a table of 2^61 slots", settable("2305843009213693952"), true, true},
	    {"a table size that is not the .pag's", settable("1021"), true, false},
	    {"a .pag of noise",
	     [](HealthTest *t) {
		     std::string noise;
		     uint64_t x = 88172645463325252u;
		     for (int i = 0; i < 8000; i++) {
			     x ^= x << 13, x ^= x >> 7, x ^= x << 17;
			     noise.append(reinterpret_cast<const char *>(&x), 8);
		     }
		     testsupport::writefile(t->hist_ + ".pag", noise);
	     },
	     true, false},
	    {"a table of 2 slots made small",
	     [](HealthTest *t) {
		     ASSERT_EQ(t->dbz({"create", "-f", "-s", "2", t->hist_}).status, 0);
		     ASSERT_EQ(t->dbz({"repair", "-a", t->hist_}).status, 0);
	     },
	     false, false},
	    {"an emptied index", [](HealthTest *t) {
		     ASSERT_EQ(t->dbz({"create", "-f", "-e", "500", t->hist_}).status, 0);
	     },
	     false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_NO_FATAL_FAILURE(freshindex("500"));
		c.spoil(this);
		std::string history = readfile(hist_), dir = readfile(hist_ + ".dir");
		std::string fix = "make a new index with dbz build " + hist_ + "\n";
		runresult q = quorlin(ids(0, 20));
		if (!c.hostile) {
			EXPECT_EQ(q.status, 0) << q.err;
			continue;
		}
		EXPECT_EQ(q.status, 1);
		EXPECT_EQ(q.out, "");
		EXPECT_NE(q.err.find("quorlin: " + hist_ + ".dir: "), std::string::npos) << q.err;
		EXPECT_NE(q.err.find(fix), std::string::npos) << q.err;
		EXPECT_EQ(readfile(hist_), history);
		for (const std::vector<std::string> &cmd :
		     std::vector<std::vector<std::string>>{{"check", hist_},
		                                           {"stats", hist_},
		                                           {"stats", "-b", hist_},
		                                           {"repair", hist_},
		                                           {"rebuild", "-q", hist_}}) {
			SCOPED_TRACE(cmd[0] + " " + cmd[1]);
			if (cmd[0] == "rebuild" && !c.sizeof_)
				continue;
			runresult r = dbz(cmd);
			EXPECT_EQ(r.status, 1) << r.err;
			if (cmd[0] != "check" && cmd[0] != "stats")
				EXPECT_NE(r.err.find(fix), std::string::npos) << r.err;
			else if (c.sizeof_)
				EXPECT_NE(r.err.find(fix), std::string::npos) << r.err;
			else
				EXPECT_NE((r.out + r.err).find("dbz build"), std::string::npos) << r.out;
			EXPECT_EQ(readfile(hist_ + ".dir"), dir);
		}
		if (!c.sizeof_) {
			// The .dir's own numbers are sound: a rebuild makes an index
			// of the history's lines.
			EXPECT_EQ(dbz({"rebuild", "-q", hist_}).status, 0);
		} else {
			ASSERT_EQ(dbz({"build", "-q", hist_}).status, 0);
		}
		EXPECT_EQ(stats(), "healthy");
		q = quorlin(ids(0, 20));
		EXPECT_EQ(q.status, 0) << q.err;
		EXPECT_EQ(q.out.find("+ "), std::string::npos) << "an ID recorded again";
		EXPECT_EQ(dbz({"check", hist_}).status, 0);
		EXPECT_EQ(readfile(hist_), history);
	}
}

// A quorlin run in the background that has recorded the n IDs of feed
// and waits for more: its log shows them all.
testsupport::child recording(HealthTest *t, const std::string &feed, int n) {
	// Not the log of an earlier run.
	unlink(t->scratch_.path("bg.out").c_str());
	testsupport::child c = testsupport::start(
	    {kBin + "/quorlin", "-h", t->hist_, "-s", t->scratch_.dir()}, "",
	    t->scratch_.path("bg.out"), t->scratch_.path("bg.err"));
	EXPECT_EQ(write(c.in, feed.data(), feed.size()), static_cast<ssize_t>(feed.size()));
	for (int i = 0; i < 1000; i++) {
		std::string out = readfile(c.out);
		if (std::count(out.begin(), out.end(), '\n') >= n)
			break;
		usleep(10000);
	}
	return c;
}

testsupport::child recording(HealthTest *t, int first, int n) {
	return recording(t, HealthTest::ids(first, n), n);
}

// n unseen IDs whose probes begin within 8 slots of one another in the
// first table of the index of t's history: stored together, they fill
// the 100 slots a probe walks there and spill beyond the first table.
std::string clustered(HealthTest *t, int n) {
	dbz_index *ix;
	EXPECT_EQ(dbz_open(t->hist_.c_str(), DBZ_RDONLY | DBZ_NOCORE, &ix), 0);
	std::string feed;
	for (int i = 0, found = 0; found < n && i < 10000000; i++) {
		std::string id = "<" + std::to_string(i) + ".cluster@example.org>";
		dbzitem key = dbzidkey(id.c_str(), id.size());
		// The step at which slot 200 lies on the probe: 1 at its home.
		int64_t step = dbz_probeplace(ix, key.ptr, static_cast<size_t>(key.dsize), 200);
		if (step >= 1 && step <= 8) {
			feed += id + "\n";
			found++;
		}
	}
	dbz_close(ix);
	return feed;
}

// A killed recording whose stores spilled beyond the first table: those
// reached the .pag at once, the first-table slots their probes passed
// did not. The index has room for every ID: no more than 1% of its
// values spill.
void crashspilled(HealthTest *t) {
	ASSERT_EQ(t->dbz({"create", "-f", "-s", "20011", t->hist_}).status, 0);
	ASSERT_EQ(t->dbz({"repair", t->hist_}).status, 0);
	ASSERT_EQ(t->quorlin(HealthTest::ids(1000, 2000)).status, 0);
	std::string feed = clustered(t, 110);
	testsupport::child c = recording(t, feed, 110);
	kill(c.pid, SIGKILL);
	testsupport::finish(c);
	// Some stores did spill, and the spill alone calls for no rebuild.
	runresult j = t->dbz({"stats", "-j", t->hist_});
	EXPECT_EQ(j.out.find("\"inusetables\":[1]"), std::string::npos) << j.out;
	EXPECT_EQ(j.out.find("first table spills"), std::string::npos) << j.out;
}

// An index made through the library, which the dbz command never saw:
// made empty by dbz_create() and given the IDs of the first half of the
// history's lines.
void libraryindex(HealthTest *t) {
	dbzparams p;
	ASSERT_EQ(dbz_params(&p, 1511, '\t', 'C', 0), 0);
	dbz_index *ix;
	// Over the index the fixture made: emptied on request.
	ASSERT_EQ(dbz_create(t->hist_.c_str(), &p, DBZ_REPLACE, &ix), 0);
	std::string text = readfile(t->hist_);
	int64_t at = 0;
	for (int i = 0; i < 150; i++) {
		size_t tab = text.find('\t', static_cast<size_t>(at));
		// The key is the ID and its NUL.
		std::string id = text.substr(static_cast<size_t>(at), tab - static_cast<size_t>(at));
		dbzitem key = dbzidkey(id.c_str(), id.size());
		ASSERT_EQ(dbz_put(ix, key.ptr, static_cast<size_t>(key.dsize), at), 0);
		at = static_cast<int64_t>(text.find('\n', tab)) + 1;
	}
	ASSERT_EQ(dbz_close(ix), 0);
}

// A recording of 200 IDs killed, in an index with room for many more, a
// power loss that left a torn line after it (which keeps the next run from
// storing the tail itself), and then a run of the IDs of feed, which
// nobody repaired before.
void crashthenrun(HealthTest *t, const std::string &feed) {
	t->freshindex("10000");
	testsupport::child c = recording(t, 300, 200);
	kill(c.pid, SIGKILL);
	testsupport::finish(c);
	testsupport::writefile(t->hist_, readfile(t->hist_) + "<torn@example.org>\t17");
	runresult r = t->quorlin(feed);
	ASSERT_EQ(r.status, 0);
	ASSERT_NE(r.err.find("torn line"), std::string::npos) << r.err;
}

// Every state of the index as the operator meets it, made for real: what
// quorlin's start-up, stats -b, stats and check say of it (verdict, state,
// status), the one command they name; after that command every one of them
// says healthy and check finds index and history agree.
TEST_F(HealthTest, EveryStateAndItsFix) {
	struct verdicts {
		int quorlin;           // start-up status
		const char *warning;   // in its standard error, "" for none
		const char *brief;     // stats -b verdict
		const char *state;     // stats and stats -b state
		const char *full;      // stats verdict
		int check;             // check status
		const char *fix;       // the command, without the history
	};
	const struct {
		const char *name;
		std::function<void(HealthTest *)> make;
		verdicts want;
	} cases[] = {
	    {"healthy", [](HealthTest *) {},
	     {0, "", "healthy", "healthy", "healthy", 0, ""}},
	    {"tail unindexed after a crash",
	     [](HealthTest *t) {
		     testsupport::child c = recording(t, 300, 200);
		     kill(c.pid, SIGKILL);
		     testsupport::finish(c);
	     },
	     {0, "tail unindexed", "repair advised", "tail unindexed", "repair advised", 1,
	      "dbz repair"}},
	    // The stores that spilled are in the .pag, the first-table slots
	    // before them on their probes are not: lines not yet indexed, not
	    // damage; a repair stores them where a lookup finds them.
	    {"tail unindexed, its stores spilled", crashspilled,
	     {0, "tail unindexed", "repair advised", "tail unindexed", "repair advised", 1,
	      "dbz repair"}},
	    // No record of what it covers once, now the record of a new index:
	    // a repair stores the lines it lacks.
	    {"made through the library, half its lines stored", libraryindex,
	     {0, "tail unindexed", "repair advised", "tail unindexed", "repair advised", 1,
	      "dbz repair"}},
	    {"IDs recorded twice",
	     [](HealthTest *t) {
		     // The feed offers them again, and nobody repaired.
		     crashthenrun(t, ids(300, 200));
	     },
	     {0, "recorded twice", "damaged", "IDs recorded twice", "damaged", 1, "dbz build"}},
	    // The same two with more than the 64 KiB past what the index
	    // covers that the brief looks wholly at: it looks at their start.
	    {"tail unindexed, then a long run",
	     [](HealthTest *t) { crashthenrun(t, ids(1000, 2500)); },
	     {0, "tail unindexed", "repair advised", "tail unindexed", "repair advised", 1,
	      "dbz repair"}},
	    {"IDs recorded twice, then a long run",
	     [](HealthTest *t) { crashthenrun(t, ids(300, 200) + ids(1000, 2500)); },
	     {0, "recorded twice", "damaged", "IDs recorded twice", "damaged", 1, "dbz build"}},
	    {"ahead of its history",
	     [](HealthTest *t) {
		     std::string old = readfile(t->hist_);
		     ASSERT_EQ(t->quorlin(ids(300, 200)).status, 0);
		     testsupport::writefile(t->hist_, old);
	     },
	     {0, "ahead of its history", "damaged", "ahead of its history", "damaged",
	      1, "dbz build"}},
	    // Cut back by lines the index holds no value for: only the record
	    // of what it covers lies past the end, and check says so too.
	    {"ahead by its coverage alone",
	     [](HealthTest *t) {
		     std::string old = readfile(t->hist_);
		     testsupport::writefile(t->hist_, old + "junk one\njunk two\n");
		     ASSERT_EQ(t->dbz({"repair", t->hist_}).status, 0);
		     testsupport::writefile(t->hist_, old);
	     },
	     {0, "ahead of its history", "damaged", "ahead of its history", "damaged",
	      1, "dbz build"}},
	    {"emptied",
	     [](HealthTest *t) { testsupport::writefile(t->hist_ + ".pag", ""); },
	     {1, "an emptied index", "damaged", "emptied or foreign", "damaged", 1,
	      "dbz build"}},
	    // Lines appended past it after it was emptied: the last lines it
	    // says it covers still tell, so no repair hides the loss.
	    {"emptied, with lines past it",
	     [](HealthTest *t) {
		     testsupport::writefile(t->hist_ + ".pag", "");
		     std::string more;
		     for (int i = 0; i < 20; i++)
			     more += "<" + std::to_string(i) + ".past@example.org>\t1~-\n";
		     testsupport::writefile(t->hist_, readfile(t->hist_) + more);
	     },
	     {1, "an emptied index", "damaged", "emptied or foreign", "damaged", 1,
	      "dbz build"}},
	    {"of another history",
	     anotherindex,
	     {1, "make a new index with dbz build", "damaged", "emptied or foreign", "damaged",
	      1, "dbz build"}},
	    {"a spilled table",
	     [](HealthTest *t) {
		     ASSERT_EQ(t->dbz({"create", "-f", "-s", "41", t->hist_}).status, 0);
		     ASSERT_EQ(t->dbz({"repair", "-a", t->hist_}).status, 0);
	     },
	     {0, "", "rebuild advised", "outgrown", "rebuild advised", 0, "dbz rebuild"}},
	    {"temporaries of an interrupted build",
	     [](HealthTest *t) {
		     if (system("strace -o /dev/null true >/dev/null 2>&1") != 0)
			     GTEST_SKIP() << "strace cannot run here";
		     runresult r = testsupport::run(
		         "/usr/bin/strace",
		         {"-f", "-o", "/dev/null", "-e", "inject=rename:signal=SIGKILL:when=1",
		          kBin + "/dbz", "build", "-q", t->hist_});
		     ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
	     },
	     {0, "", "repair advised", "temporaries left", "repair advised", 0, "dbz repair"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_NO_FATAL_FAILURE(freshindex("1000"));
		c.make(this);
		if (testing::Test::IsSkipped())
			return;
		const verdicts &w = c.want;
		std::string fix = *w.fix ? std::string(w.fix) + " " + hist_ : "";
		// quorlin's start-up, in a run that only reports as in one that
		// records, names the states its run would suffer from; a spilling
		// table and temporaries it leaves to stats.
		for (const char *mode : {"-d", "-r"}) {
			SCOPED_TRACE(mode);
			runresult q = testsupport::run(kBin + "/quorlin",
			                               {mode, "-h", hist_, "-s", scratch_.dir()},
			                               {.in = "", .timeout = 60});
			EXPECT_EQ(q.status, w.quorlin) << q.err;
			if (*w.warning == '\0') {
				EXPECT_EQ(q.err, "");
			} else {
				EXPECT_NE(q.err.find(w.warning), std::string::npos) << q.err;
				EXPECT_NE(q.err.find(fix), std::string::npos) << q.err;
			}
		}
		runresult b = dbz({"stats", "-b", "-j", hist_});
		runresult f = dbz({"stats", "-j", hist_});
		runresult k = dbz({"check", hist_});
		EXPECT_EQ(verdict(b.out), w.brief) << b.out << b.err;
		EXPECT_EQ(verdict(f.out), w.full) << f.out << f.err;
		int status = *w.fix ? 1 : 0;
		EXPECT_EQ(b.status, status);
		EXPECT_EQ(f.status, status);
		EXPECT_EQ(k.status, w.check) << k.out;
		const std::string state = std::string("\"state\":\"") + w.state + "\"";
		EXPECT_NE(b.out.find(state), std::string::npos) << b.out;
		EXPECT_NE(f.out.find(state), std::string::npos) << f.out;
		const std::string named = "\"fix\":\"" + fix + "\"";
		EXPECT_NE(b.out.find(named), std::string::npos) << b.out;
		EXPECT_NE(f.out.find(named), std::string::npos) << f.out;
		if (w.check != 0) {
			EXPECT_NE(k.out.find("run \"" + fix + "\"\n"), std::string::npos) << k.out;
		}
		if (fix.empty())
			continue;
		// A repair cannot mend what needs a new index, and says so.
		if (std::string(w.fix) == "dbz build") {
			runresult rep = dbz({"repair", hist_});
			EXPECT_EQ(rep.status, 1) << rep.out << rep.err;
			EXPECT_NE(rep.err.find("make a new index with dbz build " + hist_), std::string::npos)
			    << rep.err;
		}
		// Every tool healthy, check agreeing, and known IDs found.
		auto mended = [&]() {
			EXPECT_EQ(stats(), "healthy");
			runresult after = dbz({"stats", "-b", hist_});
			EXPECT_EQ(after.out.find("; run "), std::string::npos) << after.out;
			runresult agree = dbz({"check", hist_});
			EXPECT_EQ(agree.status, 0) << agree.out;
			EXPECT_NE(agree.out.find("index and history agree"), std::string::npos)
			    << agree.out;
			runresult q = testsupport::run(kBin + "/quorlin", {"-h", hist_, "-s", scratch_.dir()},
			                               {.in = ids(0, 10), .timeout = 60});
			EXPECT_EQ(q.status, 0);
			EXPECT_EQ(q.err, "");
			EXPECT_EQ(q.out.find("+ "), std::string::npos) << "a known ID recorded again";
		};
		// A tail left unindexed and nothing else amiss: one plain run
		// stores it before its first ID, and says so. The named fix mends
		// the same files too.
		if (std::string(w.state) == "tail unindexed") {
			SCOPED_TRACE("one plain run");
			std::vector<std::string> files;
			for (const char *sfx : {"", ".dir", ".pag"})
				files.push_back(readfile(hist_ + sfx));
			runresult q = testsupport::run(kBin + "/quorlin", {"-h", hist_, "-s", scratch_.dir()},
			                               {.in = "", .timeout = 60});
			EXPECT_EQ(q.status, 0) << q.err;
			EXPECT_NE(q.err.find("quorlin: " + hist_ + ": stored "), std::string::npos) << q.err;
			mended();
			int i = 0;
			for (const char *sfx : {"", ".dir", ".pag"})
				testsupport::writefile(hist_ + sfx, files[static_cast<size_t>(i++)]);
		}
		// The fix, as named.
		std::vector<std::string> args = {std::string(w.fix).substr(4), hist_};
		args.insert(args.begin() + 1, "-q");
		if (args[0] == "repair")
			args.erase(args.begin() + 1);
		runresult m = dbz(args);
		EXPECT_EQ(m.status, 0) << m.out << m.err;
		mended();
	}
}

// A quorlin that records and has not reached its next checkpoint: the lines
// past what the .dir records are in its memory only, or, for stores that
// spilled beyond the first table, in the .pag past first-table slots still
// in its memory. stats -b and stats call the index healthy, being written,
// while it runs; check, which waits for the lock, finds index and history
// agree.
TEST_F(HealthTest, BeingWrittenIsHealthy) {
	const struct {
		const char *name;
		bool spill;
	} cases[] = {{"stores in the first table", false}, {"stores spilled beyond it", true}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_NO_FATAL_FAILURE(freshindex("1000"));
		if (c.spill) {
			ASSERT_EQ(dbz({"create", "-f", "-s", "20011", hist_}).status, 0);
			ASSERT_EQ(dbz({"repair", hist_}).status, 0);
			ASSERT_EQ(quorlin(ids(1000, 2000)).status, 0);
		}
		testsupport::child bg =
		    c.spill ? recording(this, clustered(this, 110), 110) : recording(this, 300, 200);
		runresult b = dbz({"stats", "-b", "-j", hist_});
		runresult f = dbz({"stats", "-j", hist_});
		EXPECT_EQ(b.status, 0) << b.out;
		EXPECT_EQ(f.status, 0) << f.out;
		EXPECT_NE(b.out.find("\"verdict\":\"healthy\",\"state\":\"being written\""),
		          std::string::npos)
		    << b.out;
		EXPECT_NE(f.out.find("\"state\":\"being written\""), std::string::npos) << f.out;
		EXPECT_EQ(f.out.find("\"inusetables\":[1]") == std::string::npos, c.spill) << f.out;
		runresult k = dbz({"check", "-w", "10", hist_});
		EXPECT_EQ(k.status, 0) << k.out << k.err;
		EXPECT_EQ(testsupport::finish(bg), 0);
		EXPECT_EQ(stats(), "healthy");
	}
}

}  // namespace
