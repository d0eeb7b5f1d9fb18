// A MasterMotor on a port, with its console lines captured.
#pragma once

#include <QByteArray>

#include "serial/console.h"
#include "master/master_motor.h"

namespace torvane {

// Collects console text in two byte arrays, one for the error stream and one for the rest, and
// fills in a motor's memory map without talking to a target. The installed sink keeps this
// object's address until the destructor sets it to null, so a capture must stay in place while it
// is in use.
struct ConsoleCapture {
    QByteArray out, err;
    ConsoleCapture()
    {
        set_console_sink([this](ConsoleStream s, const char *text, size_t len) {
            (s == ConsoleErr ? err : out).append(text, int(len));
        });
    }
    ~ConsoleCapture() { set_console_sink(nullptr); }
};

// Sets the memory map of a target as its identification would.
inline void set_target(MasterMotor &m, uint32_t protocol, std::initializer_list<std::pair<uint32_t, uint32_t>> blocks,
                       uint32_t user_table, uint32_t orig_table, uint32_t erase_size = 512, uint32_t write_size = 64)
{
    m.mcuInfo = McuInfo{};
    m.linkState = LinkState{};
    m.linkState.protocol_version = protocol;
    int i = 0;
    for (const auto &b : blocks) {
        m.mcuInfo.block_start[i] = b.first;
        m.mcuInfo.block_end[i] = b.second;
        m.mcuInfo.erase_block_size[i] = erase_size;
        m.mcuInfo.write_block_size[i] = write_size;
        ++i;
    }
    // The count follows the list: one pair with the default sizes gives block_count 1, with 512
    // and 64 stored at index 0.
    m.mcuInfo.block_count = uint32_t(i);
    m.mcuInfo.block_start[kVectorArea] = 0;
    m.mcuInfo.block_end[kVectorArea] = 0x3FFFFF;
    m.mcuInfo.user_vector_table = user_table;
    m.mcuInfo.orig_vector_table = orig_table;
    m.clear_image();
}

} // namespace torvane
