/*
 * Stores small named blobs, either as files in a folder or, when the path is empty, in a map that
 * lasts as long as the object. open picks the mode and brings in the serial number through the
 * same load and save that other callers use, so it has to come first. Names are checked on both
 * ways, as they become file names.
 */
#include "state_dir.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim_common.h"

namespace torvane {
namespace sim {

namespace {
constexpr size_t kMaxNameBytes = 64;

// Creates each leading part in turn: "a/b/c" makes a, a/b and a/b/c. The search starts past the
// first character, so a leading slash is not taken as a part.
int make_dirs(const std::string &path)
{
    std::string part;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        part = path.substr(0, pos);
        if (part.empty() || part == "/")
            continue;
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            sim_debug("state %s: %s", part.c_str(), std::strerror(errno));
            return SIM_ERR_FAIL;
        }
    }
    // EEXIST above is also what a plain file gives, so the result is checked to be a folder.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        sim_debug("state %s: not a folder", path.c_str());
        return SIM_ERR_FAIL;
    }
    return SIM_OK;
}

// write may take fewer bytes than offered, so the rest is offered again; an interrupted call is
// repeated.
bool write_all(int fd, const uint8_t *data, size_t len)
{
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}
} // namespace

// Without slashes or a leading dot a name stays inside the folder and cannot meet the
// ".<name>.new" files that save uses.
bool StateDir::valid_name(const std::string &name)
{
    if (name.empty() || name.size() > kMaxNameBytes || name[0] == '.')
        return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

int StateDir::open(const std::string &path)
{
    path_ = path;
    memory_.clear();
    serial_ = kDefaultSerialNumber;
    if (!path_.empty()) {
        int rc = make_dirs(path_);
        if (rc < 0)
            return rc;
    }

    std::vector<uint8_t> stored;
    int rc = load(kSerialNumberBlob, &stored);
    // The first run stores the default, so the blob exists from then on.
    if (rc == SIM_ERR_ABSENT)
        return set_serial_number(kDefaultSerialNumber);
    if (rc < 0)
        return rc;
    if (stored.empty() || stored.size() > kSerialNumberMaxBytes) {
        // Left on disk for a look; the device answers with the default.
        sim_debug("state: stored serial number of %zu bytes ignored", stored.size());
        return SIM_OK;
    }
    serial_.assign(stored.begin(), stored.end());
    return SIM_OK;
}

int StateDir::load(const std::string &name, std::vector<uint8_t> *out) const
{
    if (!valid_name(name) || !out)
        return SIM_ERR_ARG;
    // Cleared before the lookup, so the caller's old content is gone even when the blob is absent.
    out->clear();
    if (path_.empty()) {
        auto it = memory_.find(name);
        if (it == memory_.end())
            return SIM_ERR_ABSENT;
        *out = it->second;
        return SIM_OK;
    }

    const std::string file = file_of(name);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return SIM_ERR_ABSENT;
        sim_debug("state %s: %s", file.c_str(), std::strerror(errno));
        return SIM_ERR_FAIL;
    }
    uint8_t buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            sim_debug("state %s: %s", file.c_str(), std::strerror(errno));
            ::close(fd);
            // A read that fails midway hands out no partial blob.
            out->clear();
            return SIM_ERR_FAIL;
        }
        if (n == 0)
            break;
        out->insert(out->end(), buf, buf + n);
    }
    ::close(fd);
    return SIM_OK;
}

int StateDir::save(const std::string &name, const uint8_t *data, size_t len)
{
    if (!valid_name(name) || (!data && len > 0))
        return SIM_ERR_ARG;
    if (path_.empty()) {
        memory_[name].assign(data, data + len);
        return SIM_OK;
    }

    // A run killed halfway leaves the old blob, never half of the new one.
    const std::string file = file_of(name);
    // In the same folder as the target, because rename replaces a file in one step only within one
    // file system.
    const std::string aside = path_ + "/." + name + ".new";
    int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        sim_debug("state %s: %s", aside.c_str(), std::strerror(errno));
        return SIM_ERR_FAIL;
    }
    const bool written = write_all(fd, data, len);
    // close may change errno, so the cause of a failed write is kept for the message.
    const int saved_errno = errno;
    ::close(fd);
    if (!written || ::rename(aside.c_str(), file.c_str()) != 0) {
        sim_debug("state %s: %s", file.c_str(), std::strerror(written ? errno : saved_errno));
        ::unlink(aside.c_str());
        return SIM_ERR_FAIL;
    }
    return SIM_OK;
}

int StateDir::set_serial_number(const std::string &serial)
{
    if (serial.empty() || serial.size() > kSerialNumberMaxBytes)
        return SIM_ERR_ARG;
    // Saved first, so serial_ keeps its old value if storing fails.
    int rc = save(kSerialNumberBlob, reinterpret_cast<const uint8_t *>(serial.data()), serial.size());
    if (rc < 0)
        return rc;
    serial_ = serial;
    return SIM_OK;
}

} // namespace sim
} // namespace torvane
