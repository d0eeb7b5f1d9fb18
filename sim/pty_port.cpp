/*
 * Creates a pseudo-terminal pair and publishes its slave side under a symlink. open must succeed
 * before link, which needs the slave path; close undoes both and is also the clean-up for each
 * failed step of open, so a failed open leaves no descriptor behind.
 */
#include "pty_port.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "sim_common.h"

namespace torvane {
namespace sim {

namespace {
// Together with the process id this keeps the temporary link names of several ports apart.
std::atomic<unsigned> g_link_serial{0};

// Reads errno, so it must run before any clean-up call that could change it; that is why callers
// keep its result and then close.
int fail(const char *what)
{
    sim_debug("pty: %s: %s", what, std::strerror(errno));
    return SIM_ERR_FAIL;
}

// readlink adds no terminating zero, so the returned length bounds the string. Any failure gives
// an empty string.
std::string read_link(const std::string &path)
{
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0)
        return std::string();
    return std::string(buf, static_cast<size_t>(n));
}
} // namespace

int PtyPort::open()
{
    // Lets open be called again without leaking the earlier pair.
    close();
    master_fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_fd_ < 0)
        return fail("posix_openpt");
    char name[PATH_MAX];
    if (::grantpt(master_fd_) != 0 || ::unlockpt(master_fd_) != 0 ||
        ::ptsname_r(master_fd_, name, sizeof name) != 0) {
        int rc = fail("grantpt/unlockpt/ptsname");
        close();
        return rc;
    }
    slave_path_ = name;

    const int flags = ::fcntl(master_fd_, F_GETFL);
    if (flags < 0 || ::fcntl(master_fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
        int rc = fail("fcntl");
        close();
        return rc;
    }

    slave_fd_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave_fd_ < 0) {
        int rc = fail(name);
        close();
        return rc;
    }
    termios tio;
    if (::tcgetattr(slave_fd_, &tio) != 0) {
        int rc = fail("tcgetattr");
        close();
        return rc;
    }
    ::cfmakeraw(&tio);
    // CLOCAL ignores the modem control lines and CREAD enables the receiver.
    tio.c_cflag |= CLOCAL | CREAD;
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    if (::tcsetattr(slave_fd_, TCSANOW, &tio) != 0) {
        int rc = fail("tcsetattr");
        close();
        return rc;
    }
    return SIM_OK;
}

int PtyPort::link(const std::string &path)
{
    if (path.empty() || slave_path_.empty())
        return SIM_ERR_ARG;
    struct stat st;
    // lstat looks at the link itself, so a dangling link from an earlier run is found and
    // replaced.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            sim_debug("pty: %s exists and is no symlink", path.c_str());
            return SIM_ERR_ARG;
        }
    } else if (errno != ENOENT) {
        return fail(path.c_str());
    }

    // rename() swaps the link in one step, so a reader never finds it missing.
    const std::string aside = path + ".devsim-" + std::to_string(::getpid()) + "-" +
                              std::to_string(g_link_serial.fetch_add(1));
    ::unlink(aside.c_str());
    if (::symlink(slave_path_.c_str(), aside.c_str()) != 0)
        return fail(aside.c_str());
    if (::rename(aside.c_str(), path.c_str()) != 0) {
        int rc = fail(path.c_str());
        ::unlink(aside.c_str());
        return rc;
    }
    link_path_ = path;
    return SIM_OK;
}

void PtyPort::close()
{
    // Must come before slave_path_ is cleared. A link that has since been pointed elsewhere is
    // left in place.
    if (!link_path_.empty() && read_link(link_path_) == slave_path_)
        ::unlink(link_path_.c_str());
    link_path_.clear();
    if (slave_fd_ >= 0)
        ::close(slave_fd_);
    if (master_fd_ >= 0)
        ::close(master_fd_);
    slave_fd_ = -1;
    master_fd_ = -1;
    slave_path_.clear();
}

} // namespace sim
} // namespace torvane
