// Whole lines out of text that comes in pieces (a console text, a pipe):
// the run log, a station's prefixed lines and the terminal's multiplexer
// each keep one per stream.
#pragma once

#include <QByteArray>

#include <cstddef>

namespace torvane {

class LineSplitter {
public:
    enum class Ends {
        Newline,         // a line ends at '\n'; a carriage return is text
        NewlineOrReturn, // '\r' ends one too: a text that redraws itself in
                         // place gives one line per redraw
    };
    explicit LineSplitter(Ends ends = Ends::Newline) : ends_(ends) {}

    // Appends `text` and calls `line(const char *text, int len)` for every
    // line it ends, in order, without its end.
    template <class LineFn>
    void feed(const char *text, size_t len, LineFn &&line)
    {
        rest_.append(text, int(len));
        int from = 0;
        for (int end; (end = next_end(from)) >= 0; from = end + 1)
            line(rest_.constData() + from, end - from);
        rest_.remove(0, from);
    }
    // The text after the last end, taken out: a line not yet ended.
    QByteArray take_rest();
    bool has_rest() const { return !rest_.isEmpty(); }

private:
    int next_end(int from) const;

    Ends ends_;
    QByteArray rest_;
};

} // namespace torvane
