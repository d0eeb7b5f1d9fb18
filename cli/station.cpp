#include "station.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <thread>

#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#endif

#include "cli/device_job.h"
#include "cli/terminal_lines.h"

namespace torvane {

PortArg parse_port_arg(const QString &value)
{
    // "A1=/dev/ttyB" has '=' at 2 and '/' at 3, so it splits into "A1" and "/dev/ttyB". "/dev/x=1"
    // and "=COM3" stay whole, as a path with no slot.
    const int eq = value.indexOf(QLatin1Char('='));
    const int slash = value.indexOf(QLatin1Char('/'));
    if (eq <= 0 || (slash >= 0 && slash < eq))
        return {QString(), value};
    return {value.left(eq), value.mid(eq + 1)};
}

bool slot_name_ok(const QString &slot)
{
    if (slot.isEmpty())
        return false;
    for (const QChar c : slot)
        if (!(c.isLetterOrNumber() || c == QLatin1Char('.') || c == QLatin1Char('_') || c == QLatin1Char('-')))
            return false;
    return true;
}

QString station_summary(const QVector<DeviceEnd> &ends)
{
    int ok = 0;
    // Both strings go into one arg() call, so a "%2" inside a device name is not taken for a
    // placeholder.
    QStringList failed;
    for (const DeviceEnd &end : ends) {
        if (end.ok)
            ++ok;
        else
            failed << QStringLiteral("%1: %2").arg(end.name, end.reason);
    }
    QString text = QStringLiteral("%1 devices: %2 OK, %3 FAIL").arg(ends.size()).arg(ok).arg(failed.size());
    if (!failed.isEmpty())
        text += QStringLiteral(" (%1)").arg(failed.join(QStringLiteral("; ")));
    return text;
}

void AbandonWatch::watch(const std::vector<DeviceJob *> &jobs, bool json, bool array, TerminalLine *screen)
{
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_ = jobs;
    json_ = json;
    array_ = array;
    screen_ = screen;
}

#ifndef _WIN32

bool AbandonWatch::arm()
{
    if (wake_[0] >= 0)
        return true;
    if (pipe(wake_) != 0)
        return false;
    for (int fd : wake_)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Blocked in read() for the whole run, it never takes a stop signal: a
    // thread that runs its handler goes on at once, while ThreadSanitizer
    // holds a signal caught in read() until that read returns. It never holds
    // up the program's end.
    sigset_t stops, before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    std::thread([this] { run(); }).detach();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return true;
}

void AbandonWatch::trigger()
{
    if (wake_[1] < 0)
        std::_Exit(kExitAbandoned);
    // One byte is enough to end the read() in run(). write() is on the list of calls allowed in a
    // signal handler, while locking or printing is not, so those wait for the thread.
    const char byte = 1;
    const ssize_t ignored = ::write(wake_[1], &byte, 1);
    (void)ignored;
}

void AbandonWatch::run()
{
    pthread_setname_np(pthread_self(), kAbandonWatchThread);
    char byte;
    while (::read(wake_[0], &byte, 1) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    QStringList half;
    QJsonArray objects;
    for (DeviceJob *job : jobs_) {
        const QString phase = job->phase_now();
        if (!phase.isEmpty())
            half << QStringLiteral("%1 in the %2 phase").arg(job->name(), phase);
        if (json_)
            objects.append(job->json_so_far());
    }
    const QString line = QStringLiteral("torvane-flash: run abandoned at the second stop; ")
                         + (half.isEmpty() ? QStringLiteral("no device was mid-phase")
                                           : QStringLiteral("may be half programmed: ") + half.join(QStringLiteral(", ")));
    QByteArray out;
    if (json_ && (array_ || !objects.isEmpty()))
        out = (array_ ? QJsonDocument(objects) : QJsonDocument(objects.first().toObject())).toJson(QJsonDocument::Compact)
              + '\n';
    const QByteArray err = line.toUtf8() + '\n';
    if (screen_ && screen_->active()) {
        screen_->write_final(err.toStdString(), out.toStdString());
    } else {
        std::fflush(stdout);
        std::fputs(err.constData(), stderr);
        std::fflush(stderr);
        std::fputs(out.constData(), stdout);
        std::fflush(stdout);
    }
    std::_Exit(kExitAbandoned);
}

#else

bool AbandonWatch::arm() { return false; }
void AbandonWatch::trigger() { std::_Exit(kExitAbandoned); }
void AbandonWatch::run() {}

#endif

} // namespace torvane
