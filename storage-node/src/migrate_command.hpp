#pragma once
// corvane-node migrate --from FILE --to URL: copies every record of a SQLite node database, with
// its tag, into an empty PostgreSQL database, in one transaction, so that a failed copy leaves
// the target empty and can simply be run again.

#include <ostream>

namespace corvane::node {

// argv[0] is "migrate". Returns the exit status: 0 when every record was copied, 1 when the copy
// failed (the target holds none of it), CLI11's status for a bad command line.
int run_migrate_command(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace corvane::node
