/*
 * Answers a host's serial bytes as a device that is held in reset, in its boot ROM's loader,
 * running a loaded program or running its firmware; host_bytes hands each chunk to the current
 * stage. Releasing reset picks the loader or the firmware, and a good transfer in the loader
 * starts the program on the emulated CPU. Partial messages are kept between calls, so a chunk may
 * end anywhere in one. Flash, DSP memory and the trailer are changed in memory and marked dirty,
 * then written to the state store later; the delayed flash save depends on the caller running
 * tick.
 */
#include "cm_device.h"

#include "worker/hex_bytes.h"

#include <algorithm>
#include <cstring>

namespace torvane {
namespace sim {

namespace {
constexpr uint8_t kSpeedByte = 0x86;
constexpr uint8_t kRamTransfer = 0x10;   // the command, and the boot ROM's "yes"
constexpr uint8_t kRomNo = 0xEE;         // a refusal; the boot ROM then goes silent
constexpr size_t kRomHeaderBytes = 7;
// The loader's image header and blocks (256 bytes and a checksum), to find
// the byte the nak-cm-block fault changes.
constexpr uint64_t kLoaderHeaderBytes = 7;
constexpr uint64_t kLoaderBlockBytes = 256 + 1;

// The command link: messages end at kEnd; a command starts with kHeader,
// every reply with kReply.
constexpr uint8_t kHeader = 0x81;        // host to device, address 1
constexpr uint8_t kReply = 0x90;
constexpr uint8_t kEnd = 0xFF;
constexpr size_t kMessageMax = 160;      // longer than any frame of the link
// A reply's kind, with the socket (1) in its low nibble, and its status byte.
constexpr uint8_t kAck = 0x41;
constexpr uint8_t kCompletion = 0x51;
constexpr uint8_t kInquiryReply = 0x50;
constexpr uint8_t kError = 0x60;
constexpr uint8_t kSyntaxError = 0x02;
constexpr uint8_t kStatusAccepted = 0x01;
constexpr uint8_t kStatusRefused = 0x02;
// The commands the firmware knows: their bytes between header and end.
constexpr uint8_t kSerialInquiry[] = {0x09, 0x02, 0x18};
constexpr uint8_t kSerialWrite[] = {0x02, 0x18}; // then the number's bytes
constexpr uint8_t kExposureManual[] = {0x01, 0x04, 0x39, 0x03};
constexpr uint8_t kIrisPosition[] = {0x01, 0x04, 0x4B}; // then kIrisBytes of any value
constexpr size_t kIrisBytes = 4;
constexpr uint8_t kReadyProbe[] = {0x01, 0x04, 0xAB, 0xCD};
constexpr uint8_t kDspBlockOpen[] = {0x01, 0x04, 0x99, 0xAB};
constexpr uint8_t kTrailerHalf[] = {0x01, 0x04, 0xAA, 0xEE}; // then the half (0 or 1) and 4 nibbles
constexpr size_t kTrailerNibbles = 4;

// A DSP data frame: 4 address nibbles, 2 nibbles a byte, 4 sum nibbles, end.
constexpr size_t kDspFrameFixed = 4 + 4 + 1;
// Frames addressed below this are refused, even with a correct sum.
constexpr uint16_t kDspLowest = 0x0080;
constexpr size_t kDspFrameData = 64;

// Two's complement of the byte sum, so data and checksum together add up to 0 modulo 256: for 0x01
// 0x02 the sum is 0x03 and the checksum 0xFD.
uint8_t checksum(const uint8_t *data, size_t len)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < len; ++i)
        sum = uint8_t(sum + data[i]);
    return uint8_t(-sum);
}

uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Whether message `m` is the command `body` followed by `extra` bytes.
template <size_t N>
bool is_command(const std::vector<uint8_t> &m, const uint8_t (&body)[N], size_t extra = 0)
{
    // The exact length (header, body, extra bytes, end) is tested first, which keeps the
    // comparison inside the message and lets callers index the extra bytes.
    return m.size() == 1 + N + extra + 1 && m[0] == kHeader && std::equal(body, body + N, m.begin() + 1);
}

// Whether message `m` starts with the command `body`, whatever follows.
template <size_t N>
bool starts_command(const std::vector<uint8_t> &m, const uint8_t (&body)[N])
{
    // The minimum length counts the end byte too, so the range between body and end is valid,
    // though it may be empty.
    return m.size() >= 1 + N + 1 && m[0] == kHeader && std::equal(body, body + N, m.begin() + 1);
}

bool nibble(uint8_t b) { return b <= 0x0F; }

} // namespace

CmOptions::CmOptions()
{
    std::memset(boot_password, 0xFF, sizeof boot_password);
}

bool parse_password_hex(const std::string &text, uint8_t out[kBootPasswordBytes])
{
    return parse_hex_bytes(text.data(), text.size(), out, kBootPasswordBytes);
}

// --- The CM device ----------------------------------------------------------------

CmDevice::CmDevice(StateDir &state, const CmOptions &options)
    : state_(state), options_(options), flash_(kCmFlashBytes, 0xFF),
      // The CPU calls back only after its emulation has stopped.
      cpu_(flash_.data(), flash_.size(), [this](const uint8_t *d, size_t n) { send(d, n); }),
      dsp_(kDspMemoryBytes, 0xFF)
{
    // The blobs are copied into the existing buffers rather than swapped in, because the CPU
    // already holds a pointer to the flash buffer. A shorter blob leaves the rest at 0xFF, and a
    // longer one is cut off.
    std::vector<uint8_t> stored;
    if (state_.load(kCmFlashBlob, &stored) == SIM_OK)
        std::copy_n(stored.begin(), std::min(stored.size(), flash_.size()), flash_.begin());
    if (state_.load(kDspMemoryBlob, &stored) == SIM_OK)
        std::copy_n(stored.begin(), std::min(stored.size(), dsp_.size()), dsp_.begin());
    // The trailer is taken only when exactly four bytes are stored, lowest byte first, as save_dsp
    // writes them.
    if (state_.load(kDspTrailerBlob, &stored) == SIM_OK && stored.size() == 4)
        trailer_ = uint32_t(stored[0]) | uint32_t(stored[1]) << 8 | uint32_t(stored[2]) << 16 |
                   uint32_t(stored[3]) << 24;
}

CmDevice::~CmDevice()
{
    save_flash();
    save_dsp();
}

// The dirty flag and the due time are cleared only after a successful save. After a failed one
// both stay, so the next tick past the due time, or the next reset, tries again.
void CmDevice::save_flash()
{
    if (flash_dirty_ && state_.save(kCmFlashBlob, flash_) == SIM_OK) {
        flash_dirty_ = false;
        flash_save_at_ = kNever;
    }
}

void CmDevice::reply(std::initializer_list<uint8_t> bytes)
{
    send(bytes.begin(), bytes.size());
}

// Stops the program before saving. Flash changes are already flagged by then, since after_run
// collects them after each run of the CPU.
void CmDevice::hold_reset(double t_ms)
{
    sim_debug("CM: %.3f ms: reset held", t_ms);
    stage_ = Stage::Held;
    cpu_.reset();
    save_flash();
    save_dsp();
}

// Drops whatever the previous stage left half done: the program, a partial message and an opened
// DSP block. In loader mode the transfer also starts over from the speed byte, which is the only
// way out of Rom::Dead.
void CmDevice::release_reset(BootMode mode, double t_ms)
{
    cpu_.reset();
    msg_.clear();
    block_open_ = false;
    if (mode == BootMode::Loader) {
        stage_ = Stage::BootRom;
        rom_ = Rom::Speed;
        speed_seen_ = 0;
        rom_buf_.clear();
        ram_.clear();
        sim_debug("CM: %.3f ms: boot ROM serial loader", t_ms);
        return;
    }
    stage_ = Stage::Firmware;
    // Power-on finds a device that has been running for a while; a release
    // later boots the firmware anew.
    ready_at_ = powered_ ? t_ms + options_.firmware_boot_ms : t_ms;
    powered_ = true;
    sim_debug("CM: %.3f ms: firmware booting, ready at %.3f ms", t_ms, ready_at_);
}

void CmDevice::host_bytes(const uint8_t *data, size_t len, double t_ms)
{
    switch (stage_) {
    case Stage::Held:
        break;
    case Stage::BootRom:
        boot_rom_bytes(data, len, t_ms);
        break;
    case Stage::Program:
        program_bytes(data, len, t_ms);
        break;
    case Stage::Firmware:
        // Bytes that come before the firmware is ready are lost, not queued, so the host has to
        // send them again.
        if (t_ms >= ready_at_ && !options_.faults.firmware_never_ready)
            firmware_bytes(data, len);
        break;
    }
}

void CmDevice::tick(double now_ms)
{
    if (now_ms >= flash_save_at_)
        save_flash();
}

double CmDevice::next_event_ms() const
{
    return flash_save_at_;
}

// --- Boot ROM -----------------------------------------------------------------------

void CmDevice::boot_rom_bytes(const uint8_t *data, size_t len, double t_ms)
{
    for (size_t i = 0; i < len && stage_ == Stage::BootRom; ++i) {
        const uint8_t b = data[i];
        if (options_.faults.bootrom_silent)
            return;
        switch (rom_) {
        case Rom::Speed:
            // Other bytes are skipped without resetting the count. With speed_tries at 3, the
            // first two speed bytes get no answer and the third is echoed.
            if (b == kSpeedByte && ++speed_seen_ >= options_.faults.speed_tries) {
                reply({kSpeedByte});
                rom_ = Rom::Command;
            }
            break;
        case Rom::Command:
            if (b == kRamTransfer) {
                reply({kRamTransfer});
                rom_ = Rom::Password;
            } else if (b == kSpeedByte) {
                reply({kSpeedByte}); // a host that missed the echo asks again
            }
            break;
        case Rom::Password:
            rom_buf_.push_back(b);
            // Nothing is judged until the password and its checksum byte are both in; a mismatch
            // in either gives the same refusal.
            if (rom_buf_.size() == kBootPasswordBytes + 1) {
                const bool ok = std::equal(options_.boot_password, options_.boot_password + kBootPasswordBytes,
                                           rom_buf_.begin()) &&
                                checksum(rom_buf_.data(), kBootPasswordBytes) == rom_buf_[kBootPasswordBytes];
                rom_buf_.clear();
                if (ok) {
                    reply({kRamTransfer});
                    rom_ = Rom::Header;
                } else {
                    sim_debug("CM: %.3f ms: wrong boot password", t_ms);
                    reply({kRomNo});
                    rom_ = Rom::Dead;
                }
            }
            break;
        case Rom::Header:
            rom_buf_.push_back(b);
            if (rom_buf_.size() == kRomHeaderBytes) {
                // Header layout: four address bytes and two length bytes, high byte first, then a
                // checksum over those six. Length bytes 0x01 0x02 mean 258 data bytes.
                const uint32_t address = be32(rom_buf_.data());
                data_len_ = size_t(rom_buf_[4]) << 8 | rom_buf_[5];
                // A zero length has to be refused here: the Data state stores a byte before it
                // compares sizes, so it would never see a match at 0.
                const bool ok = checksum(rom_buf_.data(), 6) == rom_buf_[6] && address == kCmRamAddress &&
                                data_len_ > 0 && data_len_ <= kCmRamBytes;
                rom_buf_.clear();
                if (ok) {
                    reply({kRamTransfer});
                    rom_ = Rom::Data;
                } else {
                    sim_debug("CM: %.3f ms: transfer header refused", t_ms);
                    reply({kRomNo});
                    rom_ = Rom::Dead;
                }
            }
            break;
        case Rom::Data:
            ram_.push_back(b);
            if (ram_.size() == data_len_)
                rom_ = Rom::Checksum;
            break;
        case Rom::Checksum:
            if (checksum(ram_.data(), ram_.size()) == b) {
                // The acceptance goes out before the program starts, because starting runs the CPU
                // at once and its first output must follow this byte.
                reply({kRamTransfer});
                start_program(t_ms);
                // What follows in this chunk is the program's.
                if (i + 1 < len)
                    program_bytes(data + i + 1, len - i - 1, t_ms);
                return;
            }
            sim_debug("CM: %.3f ms: data checksum refused", t_ms);
            reply({kRomNo});
            rom_ = Rom::Dead;
            break;
        case Rom::Dead:
            return;
        }
    }
}

// --- The program from RAM, on the emulated CPU ---------------------------------------

void CmDevice::start_program(double t_ms)
{
    stage_ = Stage::Program;
    program_rx_ = 0;
    fault_logged_ = false;
    sim_debug("CM: %.3f ms: program started (%zu bytes in RAM)", t_ms, ram_.size());
    // The result is not needed here: a failed start leaves the CPU Dead, which after_run logs.
    cpu_.start(ram_.data(), ram_.size());
    after_run(t_ms);
}

void CmDevice::program_bytes(const uint8_t *data, size_t len, double t_ms)
{
    if (cpu_.state() != CmCpu::State::Waiting)
        return; // a dead CPU answers nothing
    // The fault changes one checksum byte on its way in: the loader itself
    // must find the block wrong.
    const int n = options_.faults.nak_cm_block;
    // Offset of block n's checksum, counted from the program's first received byte. For n = 1 it
    // is 7 + 257 - 1 = 263, the last byte of the block that fills offsets 7 to 263. Without the
    // fault, UINT64_MAX is an offset no chunk reaches.
    const uint64_t target = n > 0 ? kLoaderHeaderBytes + uint64_t(n) * kLoaderBlockBytes - 1 : UINT64_MAX;
    const uint64_t first = program_rx_;
    program_rx_ += len;
    // This chunk covers offsets first up to, but not including, program_rx_. If 100 bytes arrive
    // at offset 200, target 263 is inside and is changed at index 63 of the copy.
    if (target >= first && target < program_rx_) {
        std::vector<uint8_t> copy(data, data + len);
        copy[size_t(target - first)] ^= 0x01;
        sim_debug("CM: %.3f ms: checksum of block %d changed (fault)", t_ms, n);
        cpu_.host_bytes(copy.data(), copy.size());
    } else {
        cpu_.host_bytes(data, len);
    }
    after_run(t_ms);
}

void CmDevice::after_run(double t_ms)
{
    if (cpu_.take_flash_dirty()) {
        flash_dirty_ = true;
        // Each run that changes the flash moves the save further back, so a long series of erases
        // and writes ends in one save after a quiet spell.
        flash_save_at_ = t_ms + kCmFlashQuietMs;
    }
    if (cpu_.state() == CmCpu::State::Dead && !fault_logged_) {
        fault_logged_ = true;
        sim_debug("CM: %.3f ms: program stopped: %s", t_ms, cpu_.fault().c_str());
    }
}

// --- Firmware command link ---------------------------------------------------------------

void CmDevice::firmware_bytes(const uint8_t *data, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        msg_.push_back(data[i]);
        if (data[i] == kEnd) {
            firmware_message();
            msg_.clear();
        } else if (msg_.size() > kMessageMax) {
            // Only the bytes so far are dropped. The rest of the overlong message collects as a
            // new one and is judged at its end byte.
            msg_.clear(); // no frame of the link is this long: drop it
        }
    }
}

// A DSP frame carries no header and starts with an address nibble, at most 0x0F, so the first byte
// is enough to tell it from a command.
void CmDevice::firmware_message()
{
    if (msg_.size() >= 2 && msg_[0] == kHeader) {
        command(msg_);
        return;
    }
    dsp_frame(msg_);
}

void CmDevice::command(const std::vector<uint8_t> &m)
{
    const std::initializer_list<uint8_t> ack = {kReply, kAck, kEnd};
    const std::initializer_list<uint8_t> done = {kReply, kCompletion, kEnd};
    const std::initializer_list<uint8_t> syntax_error = {kReply, kError, kSyntaxError, kEnd};
    // Any command closes an opened DSP block; only the block-open command below opens it again, so
    // the data frame must be the very next message.
    block_open_ = false;
    if (is_command(m, kSerialInquiry)) {
        const std::string &sn = state_.serial_number();
        std::vector<uint8_t> r = {kReply, kInquiryReply};
        if (!options_.faults.empty_serial_reply)
            r.insert(r.end(), sn.begin(), sn.end());
        r.push_back(kEnd);
        send(r.data(), r.size());
    } else if (starts_command(m, kSerialWrite)) {
        // The number is whatever lies between body and end, possibly nothing; whether it is
        // acceptable is left to set_serial_number.
        const std::string sn(m.begin() + 1 + sizeof kSerialWrite, m.end() - 1);
        if (state_.set_serial_number(sn) != SIM_OK) {
            reply(syntax_error);
            return;
        }
        reply(ack);
        reply(done);
    } else if (is_command(m, kReadyProbe) && ++probes_ == options_.faults.hangup_at_probe) {
        // The probe gets no reply. The count goes up for ready probes alone, and those that do not
        // hit the fault are answered by the next branch.
        sim_debug("CM: ready probe: the line goes (fault)");
        hangup_wanted_ = true;
    } else if (is_command(m, kExposureManual) || is_command(m, kReadyProbe) ||
               is_command(m, kIrisPosition, kIrisBytes)) {
        reply(ack);
        reply(done);
    } else if (is_command(m, kDspBlockOpen)) {
        block_open_ = true;
        reply({kReply, kCompletion, kStatusAccepted, kEnd});
    } else if (is_command(m, kTrailerHalf, 1 + kTrailerNibbles) && m[1 + sizeof kTrailerHalf] <= 1 &&
               std::all_of(m.end() - 1 - kTrailerNibbles, m.end() - 1, nibble)) {
        const bool high = m[1 + sizeof kTrailerHalf] == 1;
        uint32_t half = 0;
        for (auto q = m.end() - 1 - kTrailerNibbles; q != m.end() - 1; ++q)
            half = half << 4 | *q;
        // Replaces one half and keeps the other. With the trailer at 0xFFFFABCD, the high half
        // sent as nibbles 1 2 3 4 gives 0x1234ABCD.
        trailer_ = high ? (trailer_ & 0xFFFF) | half << 16 : (trailer_ & 0xFFFF0000u) | half;
        dsp_dirty_ = true;
        reply(ack);
        reply(done);
        // The high half is taken as the end of the update. A low half sent after it stays in
        // memory until a later save.
        if (high)
            save_dsp();
    } else {
        reply(syntax_error);
    }
}

void CmDevice::dsp_frame(const std::vector<uint8_t> &m)
{
    // Remembered and closed at once, so one opening admits one frame, whether it is accepted or
    // refused.
    const bool opened = block_open_;
    block_open_ = false;
    const size_t n = m.size();
    // The minimum length is tested before the subtraction, which would otherwise wrap. The limit
    // keeps the data inside the local buffer: 64 bytes make a frame of 9 + 128 = 137. Every byte
    // but the end must be a nibble for the shifts below to hold.
    bool ok = opened && n >= kDspFrameFixed + 2 && (n - kDspFrameFixed) % 2 == 0 &&
              (n - kDspFrameFixed) / 2 <= kDspFrameData && std::all_of(m.begin(), m.end() - 1, nibble);
    const size_t count = ok ? (n - kDspFrameFixed) / 2 : 0;
    uint16_t address = 0;
    uint8_t data[kDspFrameData];
    if (ok) {
        address = uint16_t(m[0] << 12 | m[1] << 8 | m[2] << 4 | m[3]);
        // The sum takes in both address bytes and the data. Address 0x0100 with data 0x12 0x34
        // gives 0x01 + 0x00 + 0x12 + 0x34 = 0x47, sent as nibbles 0 0 4 7.
        uint16_t sum = uint16_t((address >> 8) + (address & 0xFF));
        for (size_t i = 0; i < count; ++i) {
            data[i] = uint8_t(m[4 + 2 * i] << 4 | m[5 + 2 * i]);
            sum = uint16_t(sum + data[i]);
        }
        const uint16_t told = uint16_t(m[n - 5] << 12 | m[n - 4] << 8 | m[n - 3] << 4 | m[n - 2]);
        // The end is computed in size_t, since a 16-bit sum could wrap round and pass the bound.
        ok = sum == told && address >= kDspLowest && size_t(address) + count <= kDspMemoryBytes;
    }
    if (opened) {
        // Counts every frame that follows an opening, malformed ones included, and a reset does
        // not restart the count.
        ++dsp_frames_;
        const CmFaults &f = options_.faults;
        // With refuse_dsp_block 3 and refuse_dsp_count 2, frames 3 and 4 are refused and frame 5
        // passes; a count of 0 still refuses one.
        if (ok && f.refuse_dsp_block > 0 && dsp_frames_ >= f.refuse_dsp_block &&
            dsp_frames_ < f.refuse_dsp_block + std::max(f.refuse_dsp_count, 1)) {
            sim_debug("CM: DSP data frame %d refused (fault)", dsp_frames_);
            ok = false;
        }
    }
    if (!ok) {
        // Stray messages that are neither a command nor an expected frame end here too, and
        // nothing is stored.
        reply({kReply, kCompletion, kStatusRefused, kEnd});
        return;
    }
    std::memcpy(dsp_.data() + address, data, count);
    dsp_dirty_ = true;
    reply({kReply, kCompletion, kStatusAccepted, kEnd});
}

// Memory and trailer share one dirty flag, cleared only when both are saved, so a failure of
// either has both written again next time.
void CmDevice::save_dsp()
{
    if (!dsp_dirty_)
        return;
    const uint8_t t[4] = {uint8_t(trailer_), uint8_t(trailer_ >> 8), uint8_t(trailer_ >> 16),
                          uint8_t(trailer_ >> 24)};
    if (state_.save(kDspMemoryBlob, dsp_) == SIM_OK && state_.save(kDspTrailerBlob, t, sizeof t) == SIM_OK)
        dsp_dirty_ = false;
}

} // namespace sim
} // namespace torvane
