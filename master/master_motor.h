// The host of the Master's serial bootloader: the flash picture, the link,
// the identification, erase/program/verify and the programming sequence.
// One class, its members spread by subject over master_placement.cpp,
// master_link.cpp, master_ident.cpp, master_program.cpp and master_motor.cpp.
#pragma once

#include <cstdint>

#include "flash_image.h"
#include "mcu_tables.h"
#include "serial/serial.h"
#include "messages/gui_message.h"

namespace torvane {

// The bootloader's acknowledge and command bytes.
enum : uint8_t {
    kBootAck = 0xFC,
    kCmdIdent = 'I',
    kCmdErase = 'E',
    kCmdWrite = 'W',
    kCmdRead = 'R',
    kCmdQuit = 'Q',
};

// Results of the bootloader link and of the steps built on it. Calls that
// return a count or a width give that on success instead of LinkOk; every
// failure is below zero.
enum LinkResult : int {
    LinkAcked = 1,    // the target acknowledged (reset hook, calibration, a frame)
    LinkOk = 0,
    LinkFailed = -1,  // a write or read fell short, an argument was out of range
    LinkBadCrc = -2,  // the reply's CRC word does not match
    LinkRefused = -3, // the target answered, but not with an acknowledge
};

// find_area's answer for an address in no area.
constexpr int kNoArea = -1;

constexpr uint16_t kCrcInit = 0xFFFF;
constexpr int kResetWaitSeconds = 20;
constexpr int kMaxCalibrationPulses = 20; // one more is the last
constexpr int kAckReads = 11;
constexpr int kMaxFrameData = 255;
constexpr int kMaxRefusals = 100; // calls of one frame while the target refuses
constexpr int kRowAttempts = 10;
constexpr int kIdentPauseMs = 2;
constexpr int kReadBackBytes = 1024;
constexpr uint32_t kKinetisVectorBytes = 0x400;

// CRC-16/CCITT-FALSE as the bootloader folds it.
uint16_t crc16_update(uint16_t crc, uint8_t b);
uint16_t crc16(const uint8_t *data, size_t len, uint16_t crc = kCrcInit);
// The exclusive end of the erase block or write row of `size` that holds `a`
// (the next multiple of `size` above `a` for sizes that divide 4 MiB).
uint64_t unit_end(uint32_t a, uint32_t size);

class MasterMotor : public virtual Serial, public virtual GUI_Message {
public:
    MasterMotor() = default;

    // Programs the Master from the file's bytes. Returns true on any failure,
    // false on success (the inverse of the usual bool).
    bool master_download(const uint8_t *bytes, int count);

    // Flash image and memory map (master_placement.cpp)
    void clear_image();
    int find_area(uint32_t address) const;
    bool in_vector_area(uint32_t address) const;
    int load_binary(const uint8_t *bytes, int len);
    int redirect_vectors(uint32_t orig_vector_table, uint32_t user_vector_table);

    // Bootloader link (master_link.cpp); results are LinkResult values (or a
    // count, see there).
    int hook_reset();
    int calibrate_speed();
    int erase_blk(uint32_t address);
    int prg_blk(uint32_t address, int length);
    int read_blk(uint32_t address, int length, uint8_t *buffer);
    int quit_bootloader();
    int send_u16(uint32_t v);
    int send_u24(uint32_t v);
    int send_u32(uint32_t v);
    int recv_u16(uint32_t *v);
    int recv_u24(uint32_t *v);
    int recv_u32(uint32_t *v);
    int recv_string();
    void crc_update(uint8_t b);

    // Identification (master_ident.cpp)
    int read_mcu_info();
    const DerivativeEntry &find_derivative(int sdid) const;
    const char *sram_name(const McuInfo &info) const;
    const char *package_name(const McuInfo &info) const;
    int kinetis_description(char *buffer, size_t size, const McuInfo *info, char sep) const;
    const char *device_name(const McuInfo &info, char sep);
    void print_mcu_info();

    // Erase, program and verify (master_program.cpp)
    int prg_mem();
    int erase_mem();
    int erase_area(int block, uint32_t first, uint32_t end);
    int prg_area(int block, uint32_t first, uint32_t end);

    // The state of one Master run, refilled by each.
    McuInfo mcuInfo{};
    LinkState linkState{};
    FlashImage flashImage;
    char deviceText[kDeviceTextBytes] = {};

private:
    // The place of `address` in the picture; false when it has none.
    bool locate(uint32_t address, int *area, uint32_t *offset) const;
    // The extent [first, end) of block i's image, as offsets; false when empty.
    bool image_extent(int block, uint32_t *first, uint32_t *end) const;

    // What the target sends back to a frame.
    enum class Reply {
        None, // nothing (quit)
        Ack,  // one acknowledge byte (erase, write)
        Data, // dataLength bytes into data (read)
    };
    // One command frame: the command byte, the address when `addressed`, the
    // body, then the CRC word when the target checks one.
    struct Frame {
        uint8_t command;
        Reply reply;
        bool addressed = false;
        uint32_t address = 0;
        const uint8_t *body = nullptr;
        int bodyLength = 0;
        uint8_t *data = nullptr;
        int dataLength = 0;
    };
    // Every frame but the identification's goes through here: flush the
    // line, send the frame in one write, await its reply. LinkFailed when the
    // frame does not go out; then by reply: None LinkOk, Ack as wait_ack(),
    // Data dataLength or LinkFailed/LinkBadCrc.
    int exchange(const Frame &frame);

    // Pieces and values on their way out; true (or the width) when all of
    // them went out or into the frame being gathered.
    bool send_piece(const uint8_t *data, int len);
    int send_value(uint32_t v, int width);
    bool send_address(uint32_t address);
    // A frame's pieces are gathered and written at once: one write and one
    // wake-up of the line per frame instead of one per piece.
    void begin_frame() { frameLength_ = 0; gathering_ = true; }
    // True when the pieces were all gathered and the frame was written whole.
    bool end_frame(bool piecesOk);
    bool append_to_frame(const uint8_t *data, int len);
    // The width when all bytes arrived, 0 when the line fell short.
    int recv_value(uint32_t *v, int width);
    // LinkAcked, LinkRefused for another byte, LinkBadCrc, or LinkFailed on
    // silence.
    int wait_ack();
    // The CRC word after a reply of `len` bytes, when the target sends one.
    int check_reply_crc(const uint8_t *data, int len);
    // Folds a value's bytes, most significant first, into the running CRC.
    void crc_fold(uint32_t v, int width);
    // Reply fields, folded into the running CRC when the target sends one.
    int read_reply_value(uint32_t *v, int width);
    int read_reply_byte(uint8_t *b);
    void check_derivative();

    bool gathering_ = false;
    int frameLength_ = 0;
    uint8_t frame_[1 + 4 + 1 + kMaxFrameData + 2] = {};
};

} // namespace torvane
