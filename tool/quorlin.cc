// SPDX-License-Identifier: MIT
// quorlin.cc: the quorlin command's entry point. Everything else is in the
// quorlin_tool library, which the fuzz target links too.
#include "tool/quorlin.h"

int main(int argc, char **argv) {
	quorlin::resetrun();
	return quorlin::run(argc, argv);
}
