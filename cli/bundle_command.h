// torvane-flash bundle: release keys, and bundles made, shown and verified.
#pragma once

#include <QString>
#include <QStringList>

#include "bundle/bundle.h"

namespace torvane {

// `args` after "bundle"; returns the exit code (0, 1 refused or failed, 2 usage).
int bundle_command(const QStringList &args);

} // namespace torvane
