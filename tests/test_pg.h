// The PostgreSQL server the tests start for a run (tests/pg_server.sh, ctest
// fixture torvane_pg); a suite that requires the fixture finds it through
// TORVANE_TEST_PG_DIR. Qt Core only: databases are made with createdb.
#pragma once

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QString>

namespace torvane {

// The server's folder (its socket, `address`, `passfile`, `bindir`); empty,
// with `why`, when no server runs for these tests.
inline QString test_pg_dir(QString *why = nullptr)
{
    const QByteArray pointer = qgetenv("TORVANE_TEST_PG_DIR");
    QString none;
    QString *reason = why ? why : &none;
    if (pointer.isEmpty()) {
        *reason = QStringLiteral("TORVANE_TEST_PG_DIR is not set (ctest sets it)");
        return QString();
    }
    QFile f(QString::fromLocal8Bit(pointer));
    if (!f.open(QIODevice::ReadOnly)) {
        *reason = QStringLiteral("no PostgreSQL server was started (is PostgreSQL installed?)");
        return QString();
    }
    const QString dir = QString::fromLocal8Bit(f.readAll().trimmed());
    if (!QFile::exists(dir + QStringLiteral("/address"))) {
        *reason = QStringLiteral("the PostgreSQL server of %1 is gone").arg(dir);
        return QString();
    }
    // libpq of this process and of the programs it starts reads the password here.
    qputenv("PGPASSFILE", QFile::encodeName(dir + QStringLiteral("/passfile")));
    return dir;
}

// A postgresql:// address of a new, empty database on the test server; empty
// (with `why`) when no server runs for these tests or it refused.
inline QString test_pg_fresh_database(QString *why = nullptr)
{
    static int made = 0;
    QString none;
    QString *reason = why ? why : &none;
    const QString dir = test_pg_dir(reason);
    if (dir.isEmpty())
        return QString();
    QFile bindir(dir + QStringLiteral("/bindir"));
    if (!bindir.open(QIODevice::ReadOnly)) {
        *reason = QStringLiteral("%1 names no bindir").arg(dir);
        return QString();
    }
    const QString createdb = QString::fromLocal8Bit(bindir.readAll().trimmed()) + QStringLiteral("/createdb");
    const QString name = QStringLiteral("t_%1_%2").arg(QCoreApplication::applicationPid()).arg(++made);
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(createdb, {QStringLiteral("-h"), dir, QStringLiteral("-U"), QStringLiteral("torvane"), QStringLiteral("-w"), name});
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *reason = QStringLiteral("createdb %1: %2").arg(name, QString::fromLocal8Bit(p.readAll()).trimmed());
        return QString();
    }
    return QStringLiteral("postgresql:///%1?host=%2&user=torvane").arg(name, dir);
}

} // namespace torvane
