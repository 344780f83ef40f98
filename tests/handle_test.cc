// SPDX-License-Identifier: MIT
// handle_test.cc: the handle interface: several indexes open at once, read
// and stored into by several threads, and the statuses of opens, lookups
// and stores that fail.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <memory>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dbz/dbz.h"
#include "tests/support.h"

namespace {

using testsupport::scratchdir;

// A history of message IDs: the file's text and each ID's line offset.
struct history {
	std::vector<std::string> ids;
	std::vector<int64_t> offsets;
	std::string text;

	void add(const std::string &id) {
		ids.push_back(id);
		offsets.push_back(static_cast<int64_t>(text.size()));
		text += id + "\t1700000000~-\n";
	}
};

// n IDs whose hosts carry tag, so that two histories share no ID unless
// they share tag; mixed case in the hosts, as on a real server.
history makehistory(int n, const std::string &tag) {
	history h;
	for (int i = 0; i < n; i++)
		h.add("<" + std::to_string(i) + "." + tag + "@News" + std::to_string(i % 7) +
		      ".Example.COM>");
	return h;
}

// The key of a message ID: its bytes and the NUL after them.
size_t keylen(const std::string &id) { return static_cast<size_t>(dbzidkey(id.c_str(), id.size()).dsize); }

// Writes h as the base file base and creates an empty index for it,
// open on a new handle.
dbz_index *createindex(const std::string &base, const history &h) {
	testsupport::writefile(base, h.text);
	dbzparams p;
	EXPECT_EQ(dbz_params(&p, dbzpicksize(static_cast<int64_t>(h.ids.size())), '\t', 'C', 0), 0);
	dbz_index *ix = nullptr;
	EXPECT_EQ(dbz_create(base.c_str(), &p, 0, &ix), 0);
	return ix;
}

void storeall(dbz_index *ix, const history &h) {
	for (size_t i = 0; i < h.ids.size(); i++)
		ASSERT_EQ(dbz_put(ix, h.ids[i].c_str(), keylen(h.ids[i]), h.offsets[i]), 0) << h.ids[i];
}

// The IDs of h that ix does not find at their offsets, with what it says.
std::vector<std::string> misfound(dbz_index *ix, const history &h) {
	std::vector<std::string> bad;
	for (size_t i = 0; i < h.ids.size(); i++) {
		int64_t v = -1;
		int r = dbz_get(ix, h.ids[i].c_str(), keylen(h.ids[i]), &v);
		if (r != 0 || v != h.offsets[i])
			bad.push_back(h.ids[i] + " status " + std::to_string(r) + " value " +
			              std::to_string(v));
	}
	return bad;
}

TEST(Handles, TwoIndexesOpenAtOnceBesideTheDefaultHandle) {
	scratchdir d;
	// The same IDs in both, at different offsets: each index must answer
	// with its own. Each history has IDs of its own too.
	history a = makehistory(300, "a"), b;
	b.text = "<padding@b>\t1700000000~-\n";
	for (int i = 299; i >= 0; i--)
		b.add(a.ids[static_cast<size_t>(i)]);
	history onlya = makehistory(50, "onlya"), onlyb = makehistory(50, "onlyb");
	for (const auto &id : onlya.ids)
		a.add(id);
	for (const auto &id : onlyb.ids)
		b.add(id);

	dbz_index *ia = createindex(d.path("a"), a);
	dbz_index *ib = createindex(d.path("b"), b);
	ASSERT_NE(ia, nullptr);
	ASSERT_NE(ib, nullptr);
	// The default handle on a third index, open all the while.
	testsupport::writefile(d.path("c"), "<0.a@News0.Example.COM>\t1700000000~-\n");
	ASSERT_EQ(dbzcreate(d.path("c").c_str(), 0, '\t', 'C', 0), 0);

	// Stores into both in turn.
	for (size_t i = 0; i < a.ids.size(); i++) {
		ASSERT_EQ(dbz_put(ia, a.ids[i].c_str(), keylen(a.ids[i]), a.offsets[i]), 0);
		ASSERT_EQ(dbz_put(ib, b.ids[i].c_str(), keylen(b.ids[i]), b.offsets[i]), 0);
	}
	EXPECT_TRUE(misfound(ia, a).empty());
	EXPECT_TRUE(misfound(ib, b).empty());
	for (const auto &id : onlyb.ids) {
		int64_t v;
		EXPECT_EQ(dbz_get(ia, id.c_str(), keylen(id), &v), DBZ_NOTFOUND) << id;
	}
	for (const auto &id : onlya.ids) {
		int64_t v;
		EXPECT_EQ(dbz_get(ib, id.c_str(), keylen(id), &v), DBZ_NOTFOUND) << id;
	}
	// The default handle holds nothing of theirs.
	EXPECT_EQ(dbzlookup(dbzidkey(a.ids[0].c_str(), a.ids[0].size())).ptr, nullptr);
	dbzinfo info;
	ASSERT_EQ(dbzgetinfo(&info), 0);
	EXPECT_EQ(info.stored, 0);
	ASSERT_EQ(dbz_info(ia, &info), 0);
	EXPECT_EQ(info.stored, static_cast<int64_t>(a.ids.size()));
	EXPECT_EQ(dbzdone(), 0);

	// Closing writes each back to its own files.
	EXPECT_EQ(dbz_close(ia), 0);
	EXPECT_EQ(dbz_close(ib), 0);
	for (int flags : {DBZ_RDONLY, DBZ_RDONLY | DBZ_NOCORE}) {
		ASSERT_EQ(dbz_open(d.path("a").c_str(), flags, &ia), 0);
		ASSERT_EQ(dbz_open(d.path("b").c_str(), flags, &ib), 0);
		EXPECT_TRUE(misfound(ia, a).empty()) << flags;
		EXPECT_TRUE(misfound(ib, b).empty()) << flags;
		EXPECT_EQ(dbz_close(ia), 0);
		EXPECT_EQ(dbz_close(ib), 0);
	}
}

TEST(Handles, AReaderSeesTheWritersStoresAfterItsSyncAndTheReadersReopen) {
	scratchdir d;
	history h = makehistory(100, "w");
	dbz_index *writer = createindex(d.path("h"), h);
	ASSERT_NE(writer, nullptr);
	dbz_index *reader = nullptr;
	ASSERT_EQ(dbz_open(d.path("h").c_str(), DBZ_RDONLY, &reader), 0);
	storeall(writer, h);
	int64_t v;
	EXPECT_EQ(dbz_put(reader, h.ids[0].c_str(), keylen(h.ids[0]), 0), DBZ_ERDONLY);
	ASSERT_EQ(dbz_sync(writer), 0);
	ASSERT_EQ(dbz_close(reader), 0);
	ASSERT_EQ(dbz_open(d.path("h").c_str(), DBZ_RDONLY, &reader), 0);
	EXPECT_TRUE(misfound(reader, h).empty());
	// The writer goes on; the reader's view is the one it opened.
	history more = makehistory(10, "later");
	for (size_t i = 0; i < more.ids.size(); i++) {
		EXPECT_EQ(dbz_get(writer, more.ids[i].c_str(), keylen(more.ids[i]), &v), DBZ_NOTFOUND);
		EXPECT_EQ(dbz_put(writer, more.ids[i].c_str(), keylen(more.ids[i]), h.offsets[i]), 0);
	}
	EXPECT_EQ(dbz_close(writer), 0);
	EXPECT_EQ(dbz_close(reader), 0);
}

// Two read-only handles on one index, each read by a thread of its own
// (with announcements, as quorlin makes them), a third thread storing into
// another index through its own handle, and a fourth using the default
// handle on the first index: every ID found at its offset, no ID of the
// other index found, the stores all kept.
TEST(HandleThreads, TwoReadersOfOneIndexBesideAWriterOfAnother) {
	scratchdir d;
	const int n = 20000;
	history a = makehistory(n, "a");
	history b = makehistory(n, "b");
	{
		dbz_index *ia = createindex(d.path("a"), a);
		ASSERT_NE(ia, nullptr);
		storeall(ia, a);
		ASSERT_EQ(dbz_close(ia), 0);
	}
	dbz_index *ib = createindex(d.path("b"), b);
	ASSERT_NE(ib, nullptr);
	ASSERT_EQ(dbzopen(d.path("a").c_str()), 0);

	std::atomic<int> bad{0};
	std::atomic<int> ready{0};
	auto waitall = [&ready] {
		ready++;
		while (ready.load() < 4)
			std::this_thread::yield();
	};
	auto reader = [&](unsigned seed, int flags) {
		dbz_index *ix = nullptr;
		if (dbz_open(d.path("a").c_str(), DBZ_RDONLY | flags, &ix) != 0) {
			bad++;
			waitall();
			return;
		}
		std::vector<size_t> order(a.ids.size());
		for (size_t i = 0; i < order.size(); i++)
			order[i] = i;
		std::shuffle(order.begin(), order.end(), std::mt19937(seed));
		waitall();
		const size_t ahead = 4;
		for (size_t k = 0; k < order.size(); k++) {
			if (k + ahead < order.size()) {
				const std::string &next = a.ids[order[k + ahead]];
				dbz_prefetch(ix, next.c_str(), keylen(next));
			}
			size_t i = order[k];
			int64_t v = -1;
			if (dbz_get(ix, a.ids[i].c_str(), keylen(a.ids[i]), &v) != 0 || v != a.offsets[i])
				bad++;
			const std::string &other = b.ids[i];
			if (dbz_get(ix, other.c_str(), keylen(other), &v) != DBZ_NOTFOUND)
				bad++;
		}
		if (dbz_close(ix) != 0)
			bad++;
	};
	auto writer = [&] {
		waitall();
		for (size_t i = 0; i < b.ids.size(); i++) {
			int64_t v;
			const char *id = b.ids[i].c_str();
			if (dbz_get(ib, id, keylen(b.ids[i]), &v) != DBZ_NOTFOUND ||
			    dbz_put(ib, id, keylen(b.ids[i]), b.offsets[i]) != 0)
				bad++;
			if (i % 5000 == 4999 && dbz_sync(ib) != 0)
				bad++;
		}
	};
	auto defaultreader = [&] {
		waitall();
		for (size_t i = 0; i < a.ids.size(); i += 3) {
			dbzitem found = dbzlookup(dbzidkey(a.ids[i].c_str(), a.ids[i].size()));
			int64_t v = -1;
			if (found.ptr != nullptr)
				memcpy(&v, found.ptr, sizeof v);
			if (v != a.offsets[i])
				bad++;
		}
	};
	std::thread t1(reader, 1u, 0), t2(reader, 2u, DBZ_NOCORE), t3(writer), t4(defaultreader);
	t1.join();
	t2.join();
	t3.join();
	t4.join();
	EXPECT_EQ(bad.load(), 0);
	EXPECT_EQ(dbzdone(), 0);
	ASSERT_EQ(dbz_close(ib), 0);
	ASSERT_EQ(dbz_open(d.path("b").c_str(), DBZ_RDONLY, &ib), 0);
	EXPECT_TRUE(misfound(ib, b).empty());
	int64_t v;
	EXPECT_EQ(dbz_get(ib, a.ids[7].c_str(), keylen(a.ids[7]), &v), DBZ_NOTFOUND);
	EXPECT_EQ(dbz_close(ib), 0);
}

// Two threads, each with a handle of its own on one history, read it
// through their mappings; the history is cut back under them, so that each
// copy from a mapping beyond the cut faults, and then put back. Every
// fault is caught by the guard in the thread that faulted, whichever
// handle's mapping it was: the IDs beyond the cut are reported outside the
// base file, the others found.
TEST(HandleThreads, TheGuardCoversTheMappingsOfEveryHandle) {
	scratchdir d;
	const int n = 3000;
	history h = makehistory(n, "g");
	{
		dbz_index *ix = createindex(d.path("h"), h);
		ASSERT_NE(ix, nullptr);
		storeall(ix, h);
		ASSERT_EQ(dbz_close(ix), 0);
	}
	const int64_t cut = 4096;
	std::atomic<int> bad{0};
	std::barrier step(3);
	auto reader = [&] {
		for (int round = 0; round < 5; round++) {
			dbz_index *ix = nullptr;
			if (dbz_open(d.path("h").c_str(), DBZ_RDONLY, &ix) != 0)
				bad++;
			int64_t v;
			// The mapping is made and the file's size learnt.
			if (ix == nullptr || dbz_get(ix, h.ids[0].c_str(), keylen(h.ids[0]), &v) != 0)
				bad++;
			step.arrive_and_wait();  // the history is cut back
			step.arrive_and_wait();
			for (size_t i = 0; ix != nullptr && i < h.ids.size(); i += 11) {
				int r = dbz_get(ix, h.ids[i].c_str(), keylen(h.ids[i]), &v);
				bool kept = h.offsets[i] + static_cast<int64_t>(h.ids[i].size()) < cut;
				if (kept ? r != 0 || v != h.offsets[i] : r != DBZ_ECORRUPT)
					bad++;
			}
			step.arrive_and_wait();  // the history is put back
			step.arrive_and_wait();
			if (ix != nullptr && !misfound(ix, h).empty())
				bad++;
			if (ix != nullptr)
				dbz_close(ix);
		}
	};
	std::thread t1(reader), t2(reader);
	for (int round = 0; round < 5; round++) {
		step.arrive_and_wait();
		EXPECT_EQ(truncate(d.path("h").c_str(), cut), 0);
		step.arrive_and_wait();
		step.arrive_and_wait();
		testsupport::writefile(d.path("h"), h.text);
		step.arrive_and_wait();
	}
	t1.join();
	t2.join();
	EXPECT_EQ(bad.load(), 0);
}

// The key record a miss leaves is the store's even when more keys were
// announced in between than the ring keeps; a record with the caller's own
// bytes is a match without folding, but only for a key the index folded.
TEST(KeyRecords, StoresAndConfirmsTakeTheRightRecord) {
	scratchdir d;
	history h = makehistory(40, "k");
	h.add("<Mixed@Case.Example>");
	dbz_index *ix = createindex(d.path("h"), h);
	ASSERT_NE(ix, nullptr);
	int64_t v;
	const std::string &first = h.ids[0];
	ASSERT_EQ(dbz_get(ix, first.c_str(), keylen(first), &v), DBZ_NOTFOUND);
	for (size_t i = 1; i <= 20; i++)
		dbz_prefetch(ix, h.ids[i].c_str(), keylen(h.ids[i]));
	ASSERT_EQ(dbz_put(ix, first.c_str(), keylen(first), h.offsets[0]), 0);
	for (size_t i = 1; i < h.ids.size(); i++) {
		ASSERT_EQ(dbz_get(ix, h.ids[i].c_str(), keylen(h.ids[i]), &v), DBZ_NOTFOUND);
		ASSERT_EQ(dbz_put(ix, h.ids[i].c_str(), keylen(h.ids[i]), h.offsets[i]), 0);
	}
	EXPECT_TRUE(misfound(ix, h).empty());
	dbzinfo info;
	ASSERT_EQ(dbz_info(ix, &info), 0);
	EXPECT_EQ(info.stored, static_cast<int64_t>(h.ids.size()));
	ASSERT_EQ(dbz_close(ix), 0);

	// The record holds "<Mixed@Case.Example>": found as written and in
	// another case of its host, but dbzfind() takes its key as folded
	// already, and the unfolded bytes are no folded key.
	ASSERT_EQ(dbzopen(d.path("h").c_str()), 0);
	std::string mixed = "<Mixed@Case.Example>", other = "<Mixed@CASE.example>",
	            folded = "<Mixed@case.example>";
	for (const std::string *k : {&mixed, &other, &folded})
		EXPECT_NE(dbzlookup(dbzidkey(k->c_str(), k->size())).ptr, nullptr) << *k;
	EXPECT_EQ(dbzfind(dbzidkey(mixed.c_str(), mixed.size())).ptr, nullptr);
	EXPECT_NE(dbzfind(dbzidkey(folded.c_str(), folded.size())).ptr, nullptr);
	EXPECT_EQ(dbzdone(), 0);
}

// dbz_getline() finds what dbz_get() finds and reads the line as
// dbz_readline() does: whole, cut to the buffer, or read again when the
// buffer cannot hold the key.
TEST(Handles, GetLineReadsTheLineOfAHit) {
	scratchdir d;
	history h = makehistory(30, "l");
	dbz_index *ix = createindex(d.path("h"), h);
	ASSERT_NE(ix, nullptr);
	storeall(ix, h);
	for (size_t size : {size_t{200}, size_t{12}, size_t{1}}) {
		for (size_t i = 0; i < h.ids.size(); i += 7) {
			char got[200], want[200];
			int64_t v = -1;
			ASSERT_EQ(dbz_getline(ix, h.ids[i].c_str(), keylen(h.ids[i]), &v, got, size), 0);
			EXPECT_EQ(v, h.offsets[i]);
			ASSERT_GE(dbz_readline(ix, v, want, size), 0);
			EXPECT_STREQ(got, want) << size;
		}
	}
	char line[100];
	int64_t v;
	std::string unseen = "<unseen@x>";
	EXPECT_EQ(dbz_getline(ix, unseen.c_str(), keylen(unseen), &v, line, sizeof line),
	          DBZ_NOTFOUND);
	EXPECT_EQ(dbz_getline(ix, unseen.c_str(), keylen(unseen), &v, line, 0), -EINVAL);
	EXPECT_EQ(dbz_close(ix), 0);
}

TEST(HandleStatus, OpenSaysWhatFailed) {
	scratchdir d;
	history h = makehistory(3, "s");
	dbz_close(createindex(d.path("good"), h));
	std::string dir = testsupport::readfile(d.path("good.dir"));
	struct opencase {
		const char *name;
		std::function<void(const std::string &)> make;
		int status;
	};
	const std::vector<opencase> cases = {
	    {"no .dir", [&](const std::string &b) { testsupport::writefile(b + ".pag", ""); },
	     -ENOENT},
	    {"no .pag", [&](const std::string &b) { testsupport::writefile(b + ".dir", dir); },
	     -ENOENT},
	    {"malformed .dir",
	     [&](const std::string &b) {
		     testsupport::writefile(b + ".dir", "dbz 3 nonsense\n");
		     testsupport::writefile(b + ".pag", "");
	     },
	     DBZ_ECORRUPT},
	    {"a .dir that cannot be read",
	     [&](const std::string &b) {
		     ASSERT_EQ(mkdir((b + ".dir").c_str(), 0755), 0);
		     testsupport::writefile(b + ".pag", "");
	     },
	     -EISDIR},
	};
	for (size_t i = 0; i < cases.size(); i++) {
		std::string base = d.path("case" + std::to_string(i));
		cases[i].make(base);
		dbz_index *ix = reinterpret_cast<dbz_index *>(&d);
		EXPECT_EQ(dbz_open(base.c_str(), 0, &ix), cases[i].status) << cases[i].name;
		EXPECT_EQ(ix, reinterpret_cast<dbz_index *>(&d)) << cases[i].name;
		// The one-index open keeps its errno: EDOM for any refused .dir.
		errno = 0;
		EXPECT_EQ(dbzopen(base.c_str()), -1);
		EXPECT_EQ(errno, cases[i].status == -ENOENT ? ENOENT : EDOM) << cases[i].name;
	}
	dbz_index *ix;
	EXPECT_EQ(dbz_open(d.path("good").c_str(), 0x100, &ix), -EINVAL);
	// Permissions hold for a user who is not root only.
	if (geteuid() != 0) {
		ASSERT_EQ(chmod(d.path("good.pag").c_str(), 0), 0);
		EXPECT_EQ(dbz_open(d.path("good").c_str(), DBZ_RDONLY, &ix), -EACCES);
	}
}

TEST(HandleStatus, LookupsWhoseBaseFileCannotBeRead) {
	scratchdir d;
	history h = makehistory(40, "r");
	{
		dbz_index *ix = createindex(d.path("h"), h);
		ASSERT_NE(ix, nullptr);
		storeall(ix, h);
		ASSERT_EQ(dbz_close(ix), 0);
	}
	const std::string &id = h.ids.back();
	int64_t v;

	// Missing: the open is deferred, each lookup tries again.
	ASSERT_EQ(rename(d.path("h").c_str(), d.path("away").c_str()), 0);
	dbz_index *ix;
	ASSERT_EQ(dbz_open(d.path("h").c_str(), DBZ_RDONLY, &ix), 0);
	EXPECT_EQ(dbz_get(ix, id.c_str(), keylen(id), &v), -ENOENT);
	char line[100];
	EXPECT_EQ(dbz_readline(ix, 0, line, sizeof line), -ENOENT);
	EXPECT_EQ(dbz_fileno(ix, DBZ_FILE_BASE), -EBADF);
	ASSERT_EQ(rename(d.path("away").c_str(), d.path("h").c_str()), 0);
	EXPECT_EQ(dbz_get(ix, id.c_str(), keylen(id), &v), 0);
	EXPECT_EQ(v, h.offsets.back());
	EXPECT_GE(dbz_fileno(ix, DBZ_FILE_BASE), 0);
	EXPECT_EQ(dbz_close(ix), 0);

	// A directory in its place opens, but every read of it fails.
	ASSERT_EQ(rename(d.path("h").c_str(), d.path("away").c_str()), 0);
	ASSERT_EQ(mkdir(d.path("h").c_str(), 0755), 0);
	ASSERT_EQ(dbz_open(d.path("h").c_str(), DBZ_RDONLY, &ix), 0);
	EXPECT_EQ(dbz_get(ix, id.c_str(), keylen(id), &v), -EISDIR);
	EXPECT_EQ(dbz_readline(ix, 0, line, sizeof line), -EISDIR);
	EXPECT_EQ(dbz_close(ix), 0);
	ASSERT_EQ(rmdir(d.path("h").c_str()), 0);
	ASSERT_EQ(rename(d.path("away").c_str(), d.path("h").c_str()), 0);

	// Cut back behind the index: the last IDs' offsets lie outside it. The
	// lookup that finds none of its candidates says so; the one-index
	// lookup passes over them as before.
	std::string cut = h.text.substr(0, static_cast<size_t>(h.offsets[10]));
	testsupport::writefile(d.path("h"), cut);
	ASSERT_EQ(dbz_open(d.path("h").c_str(), DBZ_RDONLY, &ix), 0);
	EXPECT_EQ(dbz_get(ix, id.c_str(), keylen(id), &v), DBZ_ECORRUPT);
	EXPECT_EQ(dbz_get(ix, h.ids[3].c_str(), keylen(h.ids[3]), &v), 0);
	EXPECT_EQ(v, h.offsets[3]);
	std::string unseen = "<never@seen>";
	EXPECT_EQ(dbz_get(ix, unseen.c_str(), keylen(unseen), &v), DBZ_NOTFOUND);
	EXPECT_EQ(dbz_close(ix), 0);
	ASSERT_EQ(dbzopen(d.path("h").c_str()), 0);
	EXPECT_EQ(dbzlookup(dbzidkey(id.c_str(), id.size())).ptr, nullptr);
	EXPECT_EQ(dbzdone(), 0);
}

TEST(HandleStatus, StoresSayWhyTheyAreRefused) {
	scratchdir d;
	history h = makehistory(2, "p");
	dbz_index *ix = createindex(d.path("h"), h);
	ASSERT_NE(ix, nullptr);
	dbzinfo info;
	ASSERT_EQ(dbz_info(ix, &info), 0);
	std::string longkey(DBZ_MAXSTOREKEY + 1, 'x');
	const std::string &id = h.ids[0];
	struct putcase {
		const char *what;
		const char *key;
		size_t len;
		int64_t value;
		int status;
	};
	const putcase cases[] = {
	    {"a key too long to store", longkey.c_str(), longkey.size(), 0, DBZ_EKEYLEN},
	    {"an empty key", id.c_str(), 0, 0, DBZ_EKEYLEN},
	    {"no key", nullptr, 5, 0, DBZ_EKEYLEN},
	    {"a value with the tag-enable bit", id.c_str(), keylen(id),
	     static_cast<int64_t>(info.tagenable), DBZ_EVALUE},
	    {"the value -1", id.c_str(), keylen(id), -1, DBZ_EVALUE},
	    {"a value below the tag field", id.c_str(), keylen(id), h.offsets[0], 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(dbz_put(ix, c.key, c.len, c.value), c.status) << c.what;
	int64_t v;
	EXPECT_EQ(dbz_get(ix, id.c_str(), 0, &v), DBZ_EKEYLEN);
	EXPECT_EQ(dbz_setcovered(ix, -1), -EINVAL);
	EXPECT_EQ(dbz_close(ix), 0);
	ASSERT_EQ(dbz_open(d.path("h").c_str(), DBZ_RDONLY, &ix), 0);
	EXPECT_EQ(dbz_put(ix, id.c_str(), keylen(id), 1), DBZ_ERDONLY);
	EXPECT_EQ(dbz_setcovered(ix, 1), DBZ_ERDONLY);
	EXPECT_EQ(dbz_close(ix), 0);
}

// A handle's slot hook runs before each slot it writes to the .pag at once
// (every store without the in-core table) and nowhere else; one that
// refuses fails the store with errno's status, the slot not written.
int refuseslot(void *calls) {
	++*static_cast<int *>(calls);
	errno = EIO;
	return -1;
}

TEST(HandleStatus, RefusingSlotHookFailsTheDirectStores) {
	scratchdir d;
	history h = makehistory(2, "q");
	dbz_index *ix = createindex(d.path("h"), h);
	ASSERT_NE(ix, nullptr);
	ASSERT_EQ(dbz_close(ix), 0);
	int calls[2] = {0, 0};
	for (int flags : {0, DBZ_NOCORE}) {
		bool direct = flags == DBZ_NOCORE;
		ASSERT_EQ(dbz_open(d.path("h").c_str(), flags, &ix), 0);
		int &n = calls[direct];
		EXPECT_EQ(dbz_setslothook(ix, refuseslot, &n), nullptr);
		const std::string &id = h.ids[direct];
		EXPECT_EQ(dbz_put(ix, id.c_str(), keylen(id), h.offsets[direct]), direct ? -EIO : 0);
		EXPECT_EQ(n, direct ? 1 : 0);
		int64_t v;
		EXPECT_EQ(dbz_get(ix, id.c_str(), keylen(id), &v), direct ? DBZ_NOTFOUND : 0);
		EXPECT_EQ(dbz_setslothook(ix, nullptr, nullptr), &refuseslot);
		EXPECT_EQ(dbz_close(ix), 0);
	}
	// Only the in-core store reached the disk.
	ASSERT_EQ(dbz_open(d.path("h").c_str(), DBZ_RDONLY, &ix), 0);
	EXPECT_EQ(misfound(ix, h), std::vector<std::string>{h.ids[1] + " status 1 value -1"});
	EXPECT_EQ(dbz_close(ix), 0);
}

TEST(HandleStatus, EveryStatusHasItsOwnDescription) {
	const int statuses[] = {0, DBZ_NOTFOUND, DBZ_ECORRUPT, DBZ_ERDONLY, DBZ_EKEYLEN,
	                        DBZ_EVALUE, DBZ_EBUSY, DBZ_ENOTFILE, -ENOENT, -EACCES};
	std::set<std::string> seen;
	for (int s : statuses) {
		const char *text = dbz_strerror(s);
		ASSERT_NE(text, nullptr);
		EXPECT_TRUE(seen.insert(text).second) << s << " " << text;
	}
	EXPECT_STREQ(dbz_strerror(-ENOENT), strerror(ENOENT));
	EXPECT_STRNE(dbz_strerror(12345), "");
}

// Every call on a handle that is NULL, closed already (its memory freed:
// under AddressSanitizer any read of it fails the test) or given a NULL
// out-pointer refuses with -EINVAL instead of touching it.
TEST(HandleMisuse, DeadHandlesAndNullPointersAreRefused) {
	scratchdir d;
	history h = makehistory(20, "m");
	dbz_index *ix = createindex(d.path("h"), h);
	ASSERT_NE(ix, nullptr);
	storeall(ix, h);
	const char *k = h.ids[0].c_str();
	size_t kl = keylen(h.ids[0]);
	int64_t v;
	char buf[64];
	dbzinfo info;
	dbzslot slot;
	// Large records: on the heap.
	auto walk = std::make_unique<dbzslotwalk>();
	dbzprobewalk probe;
	struct call {
		const char *name;
		std::function<int64_t(dbz_index *)> run;
		bool nullout;  // the call with a NULL out-pointer on a live handle
	};
	const std::vector<call> calls = {
	    {"get", [&](dbz_index *x) { return dbz_get(x, k, kl, &v); }, false},
	    {"get NULL value", [&](dbz_index *x) { return dbz_get(x, k, kl, nullptr); }, true},
	    {"getline", [&](dbz_index *x) { return dbz_getline(x, k, kl, &v, buf, sizeof buf); }, false},
	    {"put", [&](dbz_index *x) { return dbz_put(x, "<new@m>", 8, 1); }, false},
	    {"sync", [&](dbz_index *x) { return dbz_sync(x); }, false},
	    {"discard", [&](dbz_index *x) { return dbz_discard(x); }, false},
	    {"readline", [&](dbz_index *x) { return dbz_readline(x, 0, buf, sizeof buf); }, false},
	    {"setcovered", [&](dbz_index *x) { return dbz_setcovered(x, 0); }, false},
	    {"fileno", [&](dbz_index *x) { return dbz_fileno(x, DBZ_FILE_PAG); }, false},
	    {"info", [&](dbz_index *x) { return dbz_info(x, &info); }, false},
	    {"info NULL", [&](dbz_index *x) { return dbz_info(x, nullptr); }, true},
	    {"walkstart", [&](dbz_index *x) { return dbz_walkstart(x, walk.get()); }, false},
	    {"walkstart NULL", [&](dbz_index *x) { return dbz_walkstart(x, nullptr); }, true},
	    {"walknext NULL walk", [&](dbz_index *x) { return dbz_walknext(x, nullptr, &slot); }, true},
	    {"walknext NULL slot",
	     [&](dbz_index *x) {
		     // A started walk, so that only the NULL slot is wrong.
		     dbz_walkstart(x, walk.get());
		     return dbz_walknext(x, walk.get(), nullptr);
	     },
	     true},
	    {"probestart", [&](dbz_index *x) { return dbz_probestart(x, &probe, k, kl); }, false},
	    {"probestart NULL", [&](dbz_index *x) { return dbz_probestart(x, nullptr, k, kl); }, true},
	    {"probenext NULL slot",
	     [&](dbz_index *x) {
		     dbz_probestart(x, &probe, k, kl);
		     return dbz_probenext(x, &probe, nullptr);
	     },
	     true},
	    {"confirm", [&](dbz_index *x) { return dbz_confirm(x, k, kl, 0); }, false},
	    {"close", [&](dbz_index *x) { return dbz_close(x); }, false},
	};
	for (const call &c : calls) {
		if (c.nullout) {
			EXPECT_EQ(c.run(ix), -EINVAL) << c.name << " on a live handle";
		}
	}
	EXPECT_EQ(dbz_close(ix), 0);
	for (dbz_index *dead : {static_cast<dbz_index *>(nullptr), ix})
		for (const call &c : calls)
			EXPECT_EQ(c.run(dead), -EINVAL) << c.name << (dead ? " after close" : " on NULL");
	EXPECT_EQ(dbz_covered(ix), -1);
	EXPECT_EQ(dbz_probeplace(ix, k, kl, 0), -1);
	EXPECT_EQ(dbz_keytag(ix, k, kl), 0u);
	EXPECT_EQ(dbz_setslothook(ix, nullptr, nullptr), nullptr);
	dbz_prefetch(ix, k, kl);
}

// One index written through two handles of a process would lose one's
// stores at close: the second writable open is refused, a read-only one is
// not, and the index is free again once the writer closed. dbz_create()
// empties an index that holds entries only when asked to.
TEST(HandleMisuse, OneWriterPerIndexAndNoSilentEmptying) {
	scratchdir d;
	history h = makehistory(20, "w");
	std::string base = d.path("h");
	dbz_index *w = createindex(base, h);
	ASSERT_NE(w, nullptr);
	storeall(w, h);
	dbz_index *other = nullptr, *reader = nullptr;
	EXPECT_EQ(dbz_open(base.c_str(), 0, &other), DBZ_EBUSY);
	EXPECT_EQ(other, nullptr);
	dbzparams p;
	ASSERT_EQ(dbz_params(&p, 101, '\t', 'C', 0), 0);
	EXPECT_EQ(dbz_create(base.c_str(), &p, DBZ_REPLACE, &other), DBZ_EBUSY);
	ASSERT_EQ(dbz_open(base.c_str(), DBZ_RDONLY, &reader), 0);
	EXPECT_EQ(dbz_close(w), 0);
	EXPECT_TRUE(misfound(reader, h).empty());
	EXPECT_EQ(dbz_close(reader), 0);

	// Entries kept without DBZ_REPLACE, emptied with it; an empty index is
	// made anew either way.
	EXPECT_EQ(dbz_create(base.c_str(), &p, 0, &other), -EEXIST);
	ASSERT_EQ(dbz_open(base.c_str(), DBZ_RDONLY, &reader), 0);
	EXPECT_TRUE(misfound(reader, h).empty());
	EXPECT_EQ(dbz_close(reader), 0);
	ASSERT_EQ(dbz_create(base.c_str(), &p, DBZ_REPLACE, &other), 0);
	EXPECT_EQ(misfound(other, h).size(), h.ids.size());
	EXPECT_EQ(dbz_close(other), 0);
	ASSERT_EQ(dbz_create(base.c_str(), &p, 0, &other), 0);
	EXPECT_EQ(dbz_close(other), 0);
	// The specified one-index create still empties.
	ASSERT_EQ(dbz_open(base.c_str(), 0, &w), 0);
	storeall(w, h);
	ASSERT_EQ(dbz_close(w), 0);
	ASSERT_EQ(dbzcreate(base.c_str(), 101, '\t', 'C', 0), 0);
	EXPECT_EQ(dbzdone(), 0);
	EXPECT_EQ(dbzholdsentries(base.c_str()), 0);
}

}  // namespace
