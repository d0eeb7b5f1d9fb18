/*
 * Turns a series of timed percentages into a time left and a transfer rate, and formats them as
 * one line of text. start() clears the state, progress() adds a point, and both estimates come
 * from the stretch between the first and the last point. A negative estimate means unknown, which
 * progress_text() shows as dashes.
 */
#include "progress_meter.h"

#include <QtGlobal>

namespace torvane {

namespace {

constexpr int64_t kMsPerSecond = 1000;
constexpr double kBytesPerKilobyte = 1000.0;

// Minutes are not carried into hours: 3723000 ms gives 62:03.
QString minutes_seconds(int64_t ms)
{
    const int64_t s = ms / kMsPerSecond;
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

void ProgressMeter::start(int64_t nowMs, qint64 imageBytes)
{
    startMs_ = nowMs;
    bytes_ = imageBytes;
    percent_ = 0;
    firstMs_ = -1;
    firstPercent_ = 0;
    lastMs_ = -1;
}

void ProgressMeter::progress(int64_t nowMs, int percent)
{
    // A percentage that goes back starts a new stretch (the Master counts per
    // memory block); the estimate follows the stretch that runs.
    if (firstMs_ < 0 || percent < percent_) {
        firstMs_ = nowMs;
        firstPercent_ = percent;
    }
    percent_ = percent;
    lastMs_ = nowMs;
}

int64_t ProgressMeter::left_ms(int64_t nowMs) const
{
    if (percent_ >= 100)
        return 0;
    const int dp = percent_ - firstPercent_;
    const int64_t dt = lastMs_ - firstMs_;
    if (firstMs_ < 0 || dp <= 0 || dt <= 0)
        return -1;
    // With 10% at 2000 ms and 30% at 6000 ms, 4000 * 70 / 20 gives 14000 ms from the last point,
    // so at 7000 ms 13000 are left. Subtracting the time since that point lets the countdown run
    // on between points.
    const int64_t left = dt * (100 - percent_) / dp - (nowMs - lastMs_);
    return left > 0 ? left : 0;
}

double ProgressMeter::bytes_per_second(int64_t) const
{
    const int dp = percent_ - firstPercent_;
    const int64_t dt = lastMs_ - firstMs_;
    if (firstMs_ < 0 || dp <= 0 || dt <= 0 || bytes_ <= 0)
        return -1;
    return double(bytes_) * dp / 100.0 / (double(dt) / kMsPerSecond);
}

QString progress_text(const QString &processor, int percent, int64_t elapsedMs, int64_t leftMs,
                      double bytesPerSecond)
{
    const int p = qBound(0, percent, 100);
    // Rounds down: 45% fills 9 of 20 cells, and the last one fills only at 100%.
    const int filled = p * kProgressBarWidth / 100;
    const QString bar = QString(filled, QLatin1Char('#')) + QString(kProgressBarWidth - filled, QLatin1Char('-'));
    QString rate = QStringLiteral("-- B/s");
    if (bytesPerSecond >= kBytesPerKilobyte)
        rate = QStringLiteral("%1 kB/s").arg(bytesPerSecond / kBytesPerKilobyte, 0, 'f', 1);
    else if (bytesPerSecond >= 0)
        rate = QStringLiteral("%1 B/s").arg(qint64(bytesPerSecond));
    return QStringLiteral("%1 %2% [%3] %4 elapsed %5 left %6")
        .arg(processor, -6)
        .arg(p, 3)
        .arg(bar)
        .arg(minutes_seconds(elapsedMs), 5)
        .arg(leftMs < 0 ? QStringLiteral("--:--") : minutes_seconds(leftMs), 5)
        .arg(rate);
}

} // namespace torvane
