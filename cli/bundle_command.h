// torvane-flash bundle: release keys, and bundles made, shown and verified;
// and a bundle's images laid out for a job once it is checked.
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "bundle/bundle.h"
#include "worker/job_records.h"

namespace torvane {

// `args` after "bundle"; returns the exit code (0, 1 refused or failed, 2 usage).
int bundle_command(const QStringList &args);

// The bundle's images, checked against `trustedKeyPath`, written into `dir`
// (private to this user) and ticked in `job`. False with the reason in one
// line when anything of it does not hold; `job` and the manifest untouched then.
bool take_bundle(const QString &bundlePath, const QString &trustedKeyPath, const QTemporaryDir &dir,
                 JobSettings *job, BundleManifest *release, QString *why);

} // namespace torvane
