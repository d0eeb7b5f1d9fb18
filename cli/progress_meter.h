// The arithmetic of torvane-flash's live progress line: the current
// processor's percent, a bar, elapsed time, time left and rate.
#pragma once

#include <QString>

#include <cstdint>

namespace torvane {

constexpr int kProgressBarWidth = 20;

// Follows one processor's progress; times from the worker's clock, in ms.
class ProgressMeter {
public:
    void start(int64_t nowMs, qint64 imageBytes);
    void progress(int64_t nowMs, int percent);

    int percent() const { return percent_; }
    int64_t elapsed_ms(int64_t nowMs) const { return nowMs - startMs_; }
    // -1 while unknown (fewer than two progress points, or no advance yet).
    int64_t left_ms(int64_t nowMs) const;
    double bytes_per_second(int64_t nowMs) const;

private:
    int64_t startMs_ = 0;
    qint64 bytes_ = 0;
    int percent_ = 0;
    // The first progress point of the transfer: the rate counts from here, so
    // the wait for the processor and the erase do not drag it down.
    int64_t firstMs_ = -1;
    int firstPercent_ = 0;
    int64_t lastMs_ = -1;
};

// "Master   45% [#########-----------]  0:12 elapsed  0:15 left  11.5 kB/s"
QString progress_text(const QString &processor, int percent, int64_t elapsedMs, int64_t leftMs,
                      double bytesPerSecond);

} // namespace torvane
