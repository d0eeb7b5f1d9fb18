// The PostgreSQL server the tests start for a run (tests/pg_server.sh).
#pragma once

#include <QString>

namespace torvane {

// A postgresql:// address of a new, empty database on the test server; empty
// when no server runs for these tests.
inline QString test_pg_fresh_database() { return QString(); }

} // namespace torvane
