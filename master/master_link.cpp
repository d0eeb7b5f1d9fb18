// The bootloader link: the reset hook and the calibration, CRC-16, the
// frames and the reads of their replies.
#include "master_motor.h"

#include <cstring>

#include "master_texts.h"
#include "serial/console.h"

namespace torvane {

using namespace mtext;

namespace {
// Builds command frames for the bootloader and reads back its replies, with multi-byte values
// going high byte first. The block commands pass through exchange, which flushes the line,
// restarts the CRC in linkState, gathers the pieces into one buffer, writes it once and then waits
// for what the frame's reply kind calls for. The two opening steps, hook_reset and then
// calibrate_speed, work on single raw bytes without frame or CRC, and master_download requires
// both before it goes on.
constexpr uint8_t kCalibrationPulse = 0x00;

// A byte the bootloader may send as its reset acknowledge: ones from bit 7
// down, then only zeros (0x80, 0xC0, ... 0xFF).
bool ack_like(uint8_t b)
{
    // The complement of such a byte is a run of low ones, and adding one clears them all: 0xFC
    // gives 0x03, and 0x03 & 0x04 is 0, while 0xF4 gives 0x0B, and 0x0B & 0x0C leaves 0x08. Zero
    // would pass as well, since 0xFF + 1 wraps to 0, hence its separate test.
    const uint8_t low = uint8_t(~b);
    return b != 0 && (low & uint8_t(low + 1)) == 0;
}

void put_be(uint32_t v, int width, uint8_t *out)
{
    for (int i = 0; i < width; ++i)
        out[i] = uint8_t(v >> (8 * (width - 1 - i)));
}
} // namespace

// ---- CRC ----

uint16_t crc16_update(uint16_t crc, uint8_t b)
{
    // Shifts and XORs replace eight single-bit polynomial steps, without a table. From 0xFFFF, a
    // zero byte makes t 0xFF, then 0xF0, and the new CRC 0xE1F0.
    uint16_t t = uint16_t((crc >> 8) ^ b);
    t = uint16_t(t ^ (t >> 4));
    return uint16_t((crc << 8) ^ t ^ (t << 5) ^ (t << 12));
}

// Passing an earlier result as crc continues it over split data; a zero len returns crc unchanged.
uint16_t crc16(const uint8_t *data, size_t len, uint16_t crc)
{
    for (size_t i = 0; i < len; ++i)
        crc = crc16_update(crc, data[i]);
    return crc;
}

void MasterMotor::crc_update(uint8_t b) { linkState.crc = crc16_update(linkState.crc, b); }

void MasterMotor::crc_fold(uint32_t v, int width)
{
    uint8_t b[4];
    put_be(v, width, b);
    for (int i = 0; i < width; ++i)
        crc_update(b[i]);
}

// ---- Pieces, values and replies ----

bool MasterMotor::send_piece(const uint8_t *data, int len)
{
    // Folded here, in sending order, whether the piece is then gathered or written directly.
    if (linkState.crc_supported)
        for (int i = 0; i < len; ++i)
            crc_update(data[i]);
    if (gathering_)
        return append_to_frame(data, len);
    return write_bytes(data, unsigned(len)) == len;
}

bool MasterMotor::append_to_frame(const uint8_t *data, int len)
{
    // frame_ is sized for the largest frame: command 1, address 4, length byte 1, data 255 and CRC
    // 2, 263 bytes in all. A piece that does not fit leaves the frame as it was.
    if (len < 0 || frameLength_ + len > int(sizeof frame_))
        return false;
    std::memcpy(frame_ + frameLength_, data, size_t(len));
    frameLength_ += len;
    return true;
}

bool MasterMotor::end_frame(bool piecesOk)
{
    // Gathering ends even when a piece failed, so that later sends go to the line again; the
    // incomplete frame is then not written.
    gathering_ = false;
    return piecesOk && write_bytes(frame_, unsigned(frameLength_)) == frameLength_;
}

// Leaves the running CRC alone, which lets exchange send the CRC word itself through here. A short
// write gives 0 and a failed one LinkFailed, so callers compare the result with the width.
int MasterMotor::send_value(uint32_t v, int width)
{
    uint8_t b[4];
    put_be(v, width, b);
    if (gathering_)
        return append_to_frame(b, width) ? width : 0;
    const int n = write_bytes(b, unsigned(width));
    if (n < 0)
        return LinkFailed;
    return n == width ? width : 0;
}

int MasterMotor::send_u16(uint32_t v) { return send_value(v, 2); }
int MasterMotor::send_u24(uint32_t v) { return send_value(v, 3); }
int MasterMotor::send_u32(uint32_t v) { return send_value(v, 4); }

// On a short read *v keeps its old value. The first byte is the highest: 0x12, 0x34 gives 0x1234.
int MasterMotor::recv_value(uint32_t *v, int width)
{
    uint8_t b[4];
    if (read_bytes(b, width) != width)
        return 0;
    uint32_t x = 0;
    for (int i = 0; i < width; ++i)
        x = (x << 8) | b[i];
    *v = x;
    return width;
}

int MasterMotor::recv_u16(uint32_t *v) { return recv_value(v, 2); }
int MasterMotor::recv_u24(uint32_t *v) { return recv_value(v, 3); }
int MasterMotor::recv_u32(uint32_t *v) { return recv_value(v, 4); }

int MasterMotor::recv_string()
{
    int stored = 0;
    for (;;) {
        uint8_t b;
        if (read_bytes(&b, 1) != 1)
            return LinkFailed;
        if (linkState.crc_supported)
            crc_update(b);
        // Text beyond the buffer is still read and folded up to its zero byte, so that the CRC
        // stays complete and the next field starts at the right byte. The last element is not
        // written here.
        if (stored < kVersionStringBytes - 1)
            mcuInfo.version_string[stored++] = char(b);
        if (b == 0)
            return LinkOk;
    }
}

int MasterMotor::read_reply_byte(uint8_t *b)
{
    if (read_bytes(b, 1) != 1)
        return LinkFailed;
    if (linkState.crc_supported)
        crc_update(*b);
    return LinkOk;
}

int MasterMotor::read_reply_value(uint32_t *v, int width)
{
    if (recv_value(v, width) != width)
        return LinkFailed;
    // recv_value does not touch the CRC, so the value is turned back into its bytes and folded
    // once it has arrived whole.
    if (linkState.crc_supported)
        crc_fold(*v, width);
    return LinkOk;
}

// ---- Frames ----

bool MasterMotor::send_address(uint32_t address)
{
    uint8_t b[4];
    // A width of zero or less writes nothing into b and makes the send fail.
    const int width = address_width(linkState.protocol_version);
    put_be(address, width, b);
    return width > 0 && send_piece(b, width);
}

int MasterMotor::check_reply_crc(const uint8_t *data, int len)
{
    if (!linkState.crc_supported)
        return LinkOk;
    if (recv_u16(&linkState.received_crc) != 2)
        return LinkFailed;
    // The reply's CRC starts afresh from kCrcInit and covers the reply alone; it does not continue
    // the one sent with the command.
    return uint16_t(linkState.received_crc) == crc16(data, size_t(len)) ? LinkOk : LinkBadCrc;
}

int MasterMotor::wait_ack()
{
    // Silent reads use up the tries, and the first byte to arrive decides. Its CRC is checked
    // before its value, so a refusal with a wrong CRC reports LinkBadCrc, not LinkRefused.
    for (int i = 0; i < kAckReads; ++i) {
        uint8_t b;
        if (read_bytes(&b, 1) != 1)
            continue;
        const int r = check_reply_crc(&b, 1);
        if (r != LinkOk)
            return r;
        return b == kBootAck ? LinkAcked : LinkRefused;
    }
    return LinkFailed;
}

int MasterMotor::exchange(const Frame &f)
{
    // Leftovers of an earlier reply would be taken for this one's.
    flush_port(kTxDiscard, kRxPurge);
    // Must come before the pieces, because send_piece folds each of them into this value.
    linkState.crc = kCrcInit;
    begin_frame();
    bool ok = send_piece(&f.command, 1) && (!f.addressed || send_address(f.address)) &&
              (f.bodyLength == 0 || send_piece(f.body, f.bodyLength));
    // Taken after the last piece, so the word covers command, address and body.
    if (ok && linkState.crc_supported)
        ok = send_u16(linkState.crc) == 2;
    if (!end_frame(ok))
        return LinkFailed;
    switch (f.reply) {
    case Reply::None:
        return LinkOk;
    case Reply::Ack:
        return wait_ack();
    case Reply::Data:
        break;
    }
    if (read_bytes(f.data, f.dataLength) != f.dataLength)
        return LinkFailed;
    const int r = check_reply_crc(f.data, f.dataLength);
    return r == LinkOk ? f.dataLength : r;
}

int MasterMotor::erase_blk(uint32_t address)
{
    console_printf(ConsoleOut, kEraseBlk, (unsigned long)address);
    // An address outside the known areas is turned down before a frame goes out.
    if (find_area(address) < 0)
        return LinkFailed;
    return exchange({kCmdErase, Reply::Ack, true, address});
}

int MasterMotor::prg_blk(uint32_t address, int length)
{
    console_printf(ConsoleOut, kPrgBlk, (unsigned long)address, (unsigned long)(address + uint32_t(length) - 1));
    int area;
    uint32_t off;
    // locate must succeed before the last test may read off. The end is exclusive, so a write may
    // finish exactly at kAreaBytes.
    if (length < 0 || length > kMaxFrameData || !locate(address, &area, &off) ||
        off + uint32_t(length) > kAreaBytes)
        return LinkFailed;
    // The length byte, then the picture's bytes.
    uint8_t body[1 + kMaxFrameData];
    body[0] = uint8_t(length);
    for (int i = 0; i < length; ++i)
        body[1 + i] = flashImage.byte(area, off + uint32_t(i));
    return exchange({kCmdWrite, Reply::Ack, true, address, body, 1 + length});
}

int MasterMotor::read_blk(uint32_t address, int length, uint8_t *buffer)
{
    if (length < 0 || length > kMaxFrameData || find_area(address) < 0)
        return LinkFailed;
    // The request's body is this length byte alone. buffer must have room for length bytes, and
    // success returns length.
    const uint8_t len = uint8_t(length);
    return exchange({kCmdRead, Reply::Data, true, address, &len, 1, buffer, length});
}

int MasterMotor::quit_bootloader() { return exchange({kCmdQuit, Reply::None}); }

// ---- Reset hook and calibration ----

int MasterMotor::hook_reset()
{
    console_printf(ConsoleOut, kWaitingResetAck, kResetWaitSeconds);
    console_flush(ConsoleOut);
    // Time is counted in changes of the wall-clock second, so the first countdown step can come
    // after only a fraction of a second.
    int64_t second = clock().wall_seconds();
    int n = kResetWaitSeconds;
    for (;;) {
        uint8_t b;
        if (read_bytes(&b, 1) == 1) {
            console_printf(ConsoleOut, kReceived, b);
            // A byte of the right shape is echoed even when it is not kBootAck; calibrate_speed is
            // the step that insists on the exact value.
            if (ack_like(b)) {
                console_printf(ConsoleOut, "%s", b == kBootAck ? kGood : kOffKey);
                if (write_bytes(&b, 1) != 1) {
                    console_printf(ConsoleErr, "%s", kErrorSendingLockingAck);
                    return LinkFailed;
                }
                // calibrate_speed begins with a read and would take a leftover 0xFC for its own
                // answer.
                flush_port(kTxDrain, kRxPurge);
                return LinkAcked;
            }
            console_printf(ConsoleOut, "%s", kIgnoring);
        }
        const int64_t now = clock().wall_seconds();
        if (now != second) {
            --n;
            console_printf(ConsoleOut, kWaitingCountdown, n);
            second = now;
            if (n == 0) {
                console_printf(ConsoleOut, "%s", kNewLine);
                console_printf(ConsoleErr, "%s", kResetAckTimeout);
                return LinkFailed;
            }
        }
    }
}

int MasterMotor::calibrate_speed()
{
    int count = 0;
    auto end_count_line = [&] {
        if (count > 0)
            console_printf(ConsoleOut, "%s", kNewLine);
    };
    uint8_t b;
    // Reading before the first pulse means that an acknowledge already there needs no pulse.
    int got = read_bytes(&b, 1);
    for (;;) {
        if (got != 1) {
            const uint8_t pulse = kCalibrationPulse;
            if (write_bytes(&pulse, 1) != 1) {
                end_count_line();
                console_printf(ConsoleErr, "%s", kCantSendTrimPulse);
                return LinkFailed;
            }
            ++count;
            console_printf(ConsoleOut, kPulseSent, count);
            console_flush(ConsoleOut);
            // The 21st pulse ends the attempt at once, without another read.
            if (count > kMaxCalibrationPulses) {
                console_printf(ConsoleErr, "%s", kMaxAttempts);
                return LinkFailed;
            }
        } else if (b == kBootAck) {
            end_count_line();
            return LinkAcked;
        } else {
            end_count_line();
            console_printf(ConsoleErr, kWrongCalibrate, b, kBootAck);
        }
        got = read_bytes(&b, 1);
    }
}

} // namespace torvane
