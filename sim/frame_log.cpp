/*
 * Appends control frames to a file as JSON lines: record() formats a frame and writes it to the
 * descriptor that open() left in fd_. While fd_ is -1, after close() or a failed open(), record()
 * reports success without writing, so a caller need not ask whether a log is open.
 */
#include "frame_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "sim_common.h"

namespace torvane {
namespace sim {

int FrameLog::open(const std::string &path)
{
    close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        sim_debug("frame log %s: %s", path.c_str(), std::strerror(errno));
        return SIM_ERR_FAIL;
    }
    return SIM_OK;
}

void FrameLog::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

std::string FrameLog::format(const ControlFrame &frame)
{
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "{\"t_ms\":%.3f,\"frame\":\"%02X %02X %02X %02X\",\"target\":%u,\"value\":%u,"
                  "\"event\":\"%s\",\"quiet_ms\":%.3f}",
                  frame.t_ms, frame.bytes[0], frame.bytes[1], frame.bytes[2], frame.bytes[3],
                  frame.target(), frame.value(), frame.event, frame.quiet_ms);
    return buf;
}

int FrameLog::record(const ControlFrame &frame)
{
    if (fd_ < 0)
        return SIM_OK;
    std::string line = format(frame) + "\n";
    const char *p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        // A signal came before a byte was written; the same range is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            sim_debug("frame log: %s", std::strerror(errno));
            return SIM_ERR_FAIL;
        }
        // After a short write the loop goes on with the remaining bytes.
        p += n;
        left -= static_cast<size_t>(n);
    }
    return SIM_OK;
}

} // namespace sim
} // namespace torvane
