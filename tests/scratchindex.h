// scratchindex.h: the configuration and open tests' former fixture, kept
// for a transition; the fixture is tests/index_fixture.h now, and .dir text
// comes from tests/support.h.
#ifndef QUORLIN_TESTS_SCRATCHINDEX_H_
#define QUORLIN_TESTS_SCRATCHINDEX_H_

#include <string>

#include "tests/index_fixture.h"
#include "tests/support.h"

namespace scratch {

using dbztest::IndexTest;
using dbztest::key;
using dbztest::openfds;
using testsupport::orderline;

inline const std::string &kZeros = testsupport::kZeroCounts;

// The former .dir fields, as text.
struct dirspec {
	int64_t tablesize = 16;
	char casemode = 'C';
	std::string tags = "128 124 24";  // tagflag tagspan tagpos
	std::string order = orderline();
	std::string usage = kZeros;
	std::string untagged = kZeros;
};

inline std::string dirtext(const dirspec &d = {}) {
	return testsupport::dirline(std::to_string(d.tablesize) + " 9 " +
	                                d.casemode + " " + d.tags,
	                            d.order) +
	       d.usage + d.untagged;
}

}  // namespace scratch

#endif  // QUORLIN_TESTS_SCRATCHINDEX_H_
