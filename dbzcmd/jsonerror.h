// SPDX-License-Identifier: MIT
// jsonerror.h: the dbz command's failures as JSON. A subcommand run with -j
// answers on standard output in JSON; when it fails instead, it prints one
// object there too, beside the message on standard error:
//
//   {"error": "<the message>", "path": "<the file>", "fix": "<what to do>"}
//
// with the same exit status. "path" is null when the failure concerns no
// file (a usage error); "fix" is the command the message names, or what
// the kind of failure asks for. Without -j an operational failure whose
// message names no fix gets one more line on standard error,
// "dbz: fix: <what to do>".
#ifndef QUORLIN_DBZCMD_JSONERROR_H_
#define QUORLIN_DBZCMD_JSONERROR_H_

namespace dbzcmd {

// Asks for failures as JSON (the dispatcher, when the arguments hold -j).
void jsonerrors();
// Tells that the subcommand printed its JSON answer, which then carries
// the outcome: a negative answer (a verdict, the disagreements) or an
// expiry that could not remove every file gets no error object besides.
void jsonanswered();
// At the end of subcommand with the given status: prints the failure's
// object when JSON was asked for, the status is not 0 and no answer was
// printed; without JSON, the fix line of an operational failure.
void jsonfailure(const char *subcommand, int status);

}  // namespace dbzcmd

#endif  // QUORLIN_DBZCMD_JSONERROR_H_
