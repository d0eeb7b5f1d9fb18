// Reading run logs in tests: the parts that are the same on every run.
#pragma once

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

namespace torvane {

// Drops the start time, the entries' timestamps and the figures of durations;
// keeps texts, order, hashes and the result.
inline QStringList fixed_log_parts(const QStringList &lines)
{
    static const QRegularExpression stamp(QStringLiteral("^\\[ *\\d+ ms\\] "));
    static const QRegularExpression duration(QStringLiteral("\\b\\d+ ms$"));
    QStringList out;
    for (QString l : lines) {
        if (l.startsWith(QLatin1String("Start: ")))
            continue;
        l.remove(stamp);
        if (!l.startsWith(QLatin1String("msg ")) && !l.startsWith(QLatin1String("out")) && !l.startsWith(QLatin1String("err"))
            && !l.startsWith(QLatin1String("port ")))
            l.replace(duration, QStringLiteral("N ms"));
        out << l;
    }
    return out;
}

inline QStringList read_log_lines(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The head line that explains the entries.
inline QString log_entries_legend()
{
    return QStringLiteral("Entries: [time since start] msg worker message | out, err console text "
                          "(out~, err~: a line that goes on in a later entry) | port the port as opened");
}

} // namespace torvane
