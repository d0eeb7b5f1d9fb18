// The device's lasting state (flash contents, memories, serial number) as
// files in one folder, so that a later run sees what an earlier one wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace torvane {
namespace sim {

constexpr const char *kDefaultSerialNumber = "TV0000000001";
constexpr size_t kSerialNumberMaxBytes = 12;
constexpr const char *kSerialNumberBlob = "serial_number";

class StateDir {
public:
    // Creates the folder (and its parents) when missing, then loads the
    // serial number, storing the default when there is none. An empty path
    // keeps everything in memory.
    int open(const std::string &path);
    const std::string &path() const { return path_; }

    // A blob name is a plain file name: letters, digits, '_', '-', '.', not
    // starting with '.'. load() gives SIM_ERR_ABSENT when nothing is stored.
    int load(const std::string &name, std::vector<uint8_t> *out) const;
    // Replaces the blob at once (written aside, then renamed over it).
    int save(const std::string &name, const uint8_t *data, size_t len);
    int save(const std::string &name, const std::vector<uint8_t> &data)
    {
        return save(name, data.data(), data.size());
    }

    // Raw bytes, 1 to kSerialNumberMaxBytes.
    const std::string &serial_number() const { return serial_; }
    int set_serial_number(const std::string &serial);

    static bool valid_name(const std::string &name);

private:
    std::string file_of(const std::string &name) const { return path_ + "/" + name; }

    std::string path_;
    std::string serial_ = kDefaultSerialNumber;
    std::map<std::string, std::vector<uint8_t>> memory_;
};

} // namespace sim
} // namespace torvane
