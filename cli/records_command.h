// torvane-flash records: what the production records hold, and the pool of
// serial numbers filled from a file.
#pragma once

#include <QStringList>

namespace torvane {

// `args` after "records"; returns the exit code (0, 1 the store failed, 2 usage).
int records_command(const QStringList &args);

} // namespace torvane
