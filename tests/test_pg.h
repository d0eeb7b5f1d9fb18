// The PostgreSQL server the tests start for a run (tests/pg_server.sh, ctest
// fixture torvane_pg); a suite that requires the fixture finds it through
// TORVANE_TEST_PG_DIR. Qt Core and Qt Test only: databases are made with createdb.
// Where the fixture should have given a server and did not, the running test
// fails with the server's own words. Only a run without the fixture
// (TORVANE_TEST_PG_DIR unset) or a machine the fixture skipped (no PostgreSQL
// and no set-up that installs it) gets an empty answer with a reason alone.
#pragma once

#include <algorithm>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QtTest>

namespace torvane {

namespace test_pg_detail {

constexpr int kLogLines = 30;
constexpr int kCreatedbMs = 120000;

inline QString read_text(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()).trimmed() : QString();
}

// The last lines of the server's log in `dir`, for a failure's message.
inline QString log_tail(const QString &dir)
{
    const QStringList lines = read_text(dir + QStringLiteral("/log")).split(QLatin1Char('\n'));
    return QStringLiteral("\n--- the last lines of %1/log:\n").arg(dir) + lines.mid(std::max(0, int(lines.size()) - kLogLines)).join(QLatin1Char('\n'));
}

// Fails the running test with `reason`; the empty answer for the caller.
inline QString fail(QString *why, const QString &reason)
{
    *why = reason;
    QTest::qFail(qPrintable(reason), __FILE__, __LINE__);
    return QString();
}

} // namespace test_pg_detail

// The server's folder (its socket, `address`, `passfile`, `bindir`, `log`);
// empty, with `why`, when there is none.
inline QString test_pg_dir(QString *why = nullptr)
{
    using namespace test_pg_detail;
    QString none;
    QString *reason = why ? why : &none;
    const QByteArray pointer = qgetenv("TORVANE_TEST_PG_DIR");
    if (pointer.isEmpty()) {
        *reason = QStringLiteral("TORVANE_TEST_PG_DIR is not set (ctest sets it)");
        return QString();
    }
    const QString path = QString::fromLocal8Bit(pointer);
    if (!QFile::exists(path)) {
        const QString skipped = read_text(path + QStringLiteral(".skipped"));
        if (!skipped.isEmpty()) {
            *reason = skipped;
            return QString();
        }
        const QString failed = read_text(path + QStringLiteral(".failed"));
        return fail(reason, failed.isEmpty() ? QStringLiteral("no PostgreSQL test server was started (%1 is missing; "
                                                              "ctest's pg_server_start starts it)")
                                                   .arg(path)
                                             : QStringLiteral("the PostgreSQL test server did not start:\n") + failed);
    }
    const QString dir = read_text(path);
    if (!QFile::exists(dir + QStringLiteral("/address")))
        return fail(reason, QStringLiteral("the PostgreSQL test server of %1 is gone").arg(dir) + log_tail(dir));
    // libpq of this process and of the programs it starts reads the password here.
    qputenv("PGPASSFILE", QFile::encodeName(dir + QStringLiteral("/passfile")));
    return dir;
}

// A postgresql:// address of a new, empty database on the test server; empty
// (with `why`) when there is no server, the test failed as above; a createdb
// the server refuses fails the test with its words and the server's log.
inline QString test_pg_fresh_database(QString *why = nullptr)
{
    using namespace test_pg_detail;
    static int made = 0;
    QString none;
    QString *reason = why ? why : &none;
    const QString dir = test_pg_dir(reason);
    if (dir.isEmpty())
        return QString();
    const QString bindir = read_text(dir + QStringLiteral("/bindir"));
    if (bindir.isEmpty())
        return fail(reason, QStringLiteral("%1 names no bindir").arg(dir));
    const QString createdb = bindir + QStringLiteral("/createdb");
    const QString name = QStringLiteral("t_%1_%2").arg(QCoreApplication::applicationPid()).arg(++made);
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(createdb, {QStringLiteral("-h"), dir, QStringLiteral("-U"), QStringLiteral("torvane"), QStringLiteral("-w"), name});
    if (!p.waitForFinished(kCreatedbMs) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return fail(reason, QStringLiteral("createdb %1: %2").arg(name, QString::fromLocal8Bit(p.readAll()).trimmed())
                                + log_tail(dir));
    return QStringLiteral("postgresql:///%1?host=%2&user=torvane").arg(name, dir);
}

} // namespace torvane
