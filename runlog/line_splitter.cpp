/*
 * Finds line ends in the buffered text and hands over the unfinished remainder, leaving the buffer
 * empty.
 */
#include "line_splitter.h"

namespace torvane {

QByteArray LineSplitter::take_rest()
{
    QByteArray rest;
    rest.swap(rest_);
    return rest;
}

int LineSplitter::next_end(int from) const
{
    if (ends_ == Ends::Newline)
        return rest_.indexOf('\n', from);
    for (int i = from; i < rest_.size(); ++i)
        if (rest_[i] == '\n' || rest_[i] == '\r')
            return i;
    return -1;
}

} // namespace torvane
