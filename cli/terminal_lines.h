// What reaches torvane-flash's terminal: the lines that scroll, and below
// them the live lines (the progress_meter.h texts), redrawn in place.
#pragma once

#include <QString>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runlog/line_splitter.h"

namespace torvane {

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
    // Any thread, for a program about to end at once: what was written so
    // far, the live lines as ordinary lines, then `err` and `out` straight
    // to the terminal. Nothing is shown after it.
    void write_final(const std::string &err, const std::string &out);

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
    LineSplitter partial_[2]; // by pipe
};

} // namespace torvane
