// The live progress line of torvane-flash on a terminal: the current
// processor's percent, a bar, elapsed time, time left and rate, redrawn in
// place below the lines that scroll.
#pragma once

#include <QString>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// On a terminal, owns what reaches it: the program's stdout and stderr are
// turned into pipes whose texts are written above the live line, so the core's
// console texts never land in the middle of it. POSIX only; elsewhere, and
// when stdout is not a terminal, start() returns false and nothing changes.
//
// Started with several slots (a station: one per device), it keeps a block of
// that many lines at the bottom, in slot order, and writes the piped texts
// above it only as whole lines, so two devices' texts never share one.
class TerminalLine {
public:
    ~TerminalLine();
    bool start(int count = 1);
    bool active() const { return ttyFd_ >= 0; }
    // Shows `text` as the live line (empty: none).
    void show(const QString &text);
    // Shows `text` on the slot's line; each line is cut to the terminal's width.
    void show(int slot, const QString &text);
    // Leaves the live line on the screen as an ordinary line.
    void keep();
    // Writes the slot's line above the block as an ordinary line and empties the slot.
    void keep(int slot);
    // Ends the redirection; everything written before has reached the terminal,
    // the live lines' last texts stay as ordinary lines.
    void stop();

private:
    bool several() const { return slots_.size() > 1; }
    void pump();
    void drain_locked();
    void drain_lines_locked();
    void write_tty(const char *data, size_t len, int fd = -1);
    void erase_block_locked();
    void draw_block_locked();
    std::string fitted(const std::string &text) const;

    int ttyFd_ = -1;
    int savedErrFd_ = -1;
    int pipes_[2] = {-1, -1}; // read ends for stdout, stderr
    std::thread reader_;
    std::mutex mutex_;
    std::string line_;
    bool atLineStart_ = true;
    bool shown_ = false; // the live line (or block) is on the screen
    std::vector<std::string> slots_;
    std::string partial_[2]; // by pipe: the text after its last newline
};

} // namespace torvane
