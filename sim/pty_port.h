// The simulator's end of the line: a pseudo-terminal whose slave the tool
// opens as its serial port, reached through a symlink at a chosen path.
#pragma once

#include <string>

namespace torvane {
namespace sim {

class PtyPort {
public:
    PtyPort() = default;
    ~PtyPort() { close(); }
    PtyPort(const PtyPort &) = delete;
    PtyPort &operator=(const PtyPort &) = delete;

    // Opens the master (non-blocking) and keeps a slave fd of its own, so the
    // master sees no hang-up while the tool has its side closed. The slave is
    // raw: nothing echoed or translated.
    int open();
    // Points a symlink at `path` to the slave. An existing symlink there is
    // replaced; anything else there is left alone and refused (SIM_ERR_ARG).
    int link(const std::string &path);
    // Removes the symlink if it still points to this slave, closes both fds.
    void close();

    int master_fd() const { return master_fd_; }
    int slave_fd() const { return slave_fd_; }
    const std::string &slave_path() const { return slave_path_; }
    const std::string &link_path() const { return link_path_; }

private:
    int master_fd_ = -1;
    int slave_fd_ = -1;
    std::string slave_path_;
    std::string link_path_;
};

} // namespace sim
} // namespace torvane
