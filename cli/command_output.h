// What a sub-command (records, bundle) prints: its answer on stdout, its
// complaints on stderr under the tool's name, each flushed at once.
#pragma once

#include <QString>

#include <cstdio>

namespace torvane {

inline void out(const QString &text)
{
    std::fputs(text.toUtf8().constData(), stdout);
    std::fflush(stdout);
}

inline void err(const QString &text)
{
    std::fputs(("torvane-flash: " + text + '\n').toUtf8().constData(), stderr);
    std::fflush(stderr);
}

} // namespace torvane
