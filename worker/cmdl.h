// The CM boot exchange (boot ROM, then the CM_UBL loader) and the byte
// layouts of the command link and the CM and DSP transfers.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "messages/gui_message.h"
#include "serial/serial.h"

namespace torvane {

// --- Command link framing ---------------------------------------------------

constexpr int kCommandFrameMax = 16;   // header, up to 14 command bytes, terminator
constexpr int kCommandBytesMax = 14;
constexpr uint8_t kFrameEnd = 0xFF;
constexpr uint8_t kDeviceAddress = 1;
constexpr uint8_t kCommandHeader = 0x80;  // plus the address
constexpr uint8_t kReplyKindMask = 0xF0;  // the low nibble of a reply's kind is the device's socket
constexpr uint8_t kReplyAck = 0x40;       // high nibble of an acknowledge
constexpr uint8_t kReplyDone = 0x50;      // high nibble of a completion; an inquiry reply exactly
// The status byte of a completion with status.
constexpr uint8_t kStatusAccepted = 0x01;
constexpr uint8_t kStatusRefused = 0x02;

// Command bytes, header and terminator left out.
inline constexpr uint8_t kLinkSerialInquiry[] = {0x09, 0x02, 0x18};
// No 0x01 category byte, unlike every other command; the number's bytes follow.
inline constexpr uint8_t kLinkSerialWrite[] = {0x02, 0x18};
inline constexpr uint8_t kLinkExposureManual[] = {0x01, 0x04, 0x39, 0x03};
inline constexpr uint8_t kLinkIrisZero[] = {0x01, 0x04, 0x4B, 0x00, 0x00, 0x00, 0x00};
inline constexpr uint8_t kLinkReadyProbe[] = {0x01, 0x04, 0xAB, 0xCD};
inline constexpr uint8_t kLinkDspBlockOpen[] = {0x01, 0x04, 0x99, 0xAB};
// Then the half and its four nibbles, most significant first.
inline constexpr uint8_t kLinkTrailer[] = {0x01, 0x04, 0xAA, 0xEE};
enum : uint8_t { kTrailerLowHalf = 0x00, kTrailerHighHalf = 0x01 };

// How send_command waits for its answer.
enum WaitMode {
    WaitAckComplete = 1, // an acknowledge, then a completion
    WaitStatusOne = 4,   // a completion whose status byte is 0x01
    WaitInquiry = 7,     // inquiry replies, stored into SerialRequest, until the limit
};

struct Command {
    uint8_t address = kDeviceAddress;
    uint8_t bytes[kCommandBytesMax] = {};
    int length = 0; // frame length, header and terminator included
};

// A command of address 1 from its command bytes (at most 14; more are cut).
Command make_command(const uint8_t *bytes, int count);
Command make_command(std::initializer_list<uint8_t> bytes);
template <size_t N>
Command make_command(const uint8_t (&bytes)[N])
{
    return make_command(bytes, int(N));
}
// Header 0x80 + address, the command bytes, 0xFF; returns the frame length.
int build_command_frame(const Command &command, uint8_t frame[kCommandFrameMax]);
// The header byte of the device's replies to `address`.
inline uint8_t reply_header(uint8_t address) { return uint8_t((address + 8) * 16); }

// --- DSP transfer -------------------------------------------------------------

constexpr int kDspHeaderBytes = 12;
constexpr int kDspHeaderSum = 731;
constexpr int kDspDataOffset = 132;          // image offset of device address 0x0080
constexpr uint16_t kDspFirstAddress = 0x0080;
constexpr uint16_t kDspEndAddress = 0x6000;  // exclusive
constexpr int kDspDataBytes = kDspEndAddress - kDspFirstAddress;
constexpr int kDspBlockBytes = 64;
// The last block takes what is left when the data is not a whole number of blocks.
constexpr int kDspBlockCount = (kDspDataBytes + kDspBlockBytes - 1) / kDspBlockBytes;
constexpr int kDspTrailerOffset = 31947;     // 32-bit little-endian word
static_assert(kDspDataOffset + kDspDataBytes <= kDspTrailerOffset, "the data lies before the trailer word");
constexpr int kDspMinImageBytes = kDspTrailerOffset + 4;
constexpr int kNibbleFrameMax = 2 * kDspBlockBytes + 9;

// Address nibbles, data nibbles (high first), 16-bit sum of the address bytes
// and the data as nibbles, 0xFF. Returns the length, 2 * count + 9;
// `count` is at most 64.
int build_nibble_frame(uint16_t address, const uint8_t *data, int count, uint8_t *out);
// The trailer-word command for one 16-bit half (0 low, 1 high).
Command trailer_command(int half, uint16_t value);
// The 16-bit sum of the header's 12 bytes equals 731.
bool dsp_header_sum_ok(const uint8_t header[kDspHeaderBytes]);

// What download_dsp refuses before sending anything.
enum DspImageCheck { DspImageOk = 0, DspImageTooShort, DspImageBadHeader };
// The size first, so nothing is read beyond a short image.
int dsp_image_check(const uint8_t *image, int64_t size);
const char *dsp_image_text(int check);

// --- CM boot ROM and CM_UBL ---------------------------------------------------

constexpr int kBootPasswordBytes = 12;
constexpr uint32_t kCmLoaderAddress = 0x20000400;
constexpr uint32_t kCmFlashAddress = 0x5E000000;
constexpr int kCmBlockBytes = 256;
constexpr int kCmMinImageBytes = 1024;
constexpr int kCmPasswordAreaStart = 0x3F0; // forced to 0xFF in every image sent
constexpr int kCmPasswordAreaEnd = 0x400;
constexpr uint8_t kCmPasswordFill = 0xFF;    // also the password of a device programmed by this tool
constexpr int kCmHeaderBytes = 7;

enum : uint8_t {
    kCmSpeedByte = 0x86,
    kCmRamTransfer = 0x10, // the command and the boot ROM's "yes"
    kCmLoaderAck = 0x06,
};

// Result codes of download_cm.
enum CmResult {
    CmOk = 0,
    CmNoSpeedEcho = 2,
    CmCommandRefused = 3,
    CmLoaderHeaderRefused = 5,
    CmLoaderChecksumRefused = 6,
    CmImageHeaderRefused = 7,
    CmBlockNoAnswer = 8,
    CmBlockRefused = 9,
    CmLoaderWriteFailed = 10, // the line took no more of the padded loader
    CmBlockWriteFailed = 11,  // the line took no more of a 257-byte block
    CmImageTooShort = 16,
    CmImageTooLarge = 17,     // more blocks than the image header can count
};

// What a CmResult means, for a technician reading the console or the run log.
const char *cm_result_text(int code);
// What download_cm refuses in an image of `size` bytes: CmImageTooShort,
// CmImageTooLarge, or CmOk.
int cm_image_check(int64_t size);

// Two's complement of the 8-bit sum: the covered bytes and it add up to 0.
uint8_t cm_checksum(const uint8_t *data, size_t len);
// Start address, byte count and checksum: the boot ROM's transfer header.
void cm_loader_header(int paddedSize, uint8_t out[kCmHeaderBytes]);
// Flash address, block count and checksum: CM_UBL's image header.
void cm_image_header(uint32_t address, int blocks, uint8_t out[kCmHeaderBytes]);
// A copy padded with 0x00 to a multiple of 256 bytes.
QByteArray cm_pad(const uint8_t *data, int size);
// The padded copy of a CM image as it is sent: 0xFF at 0x3F0..0x3FF.
QByteArray cm_prepare_image(const uint8_t *data, int size);

// The boot ROM password as 24 hex digits (blanks allowed between bytes).
bool parse_boot_password(const QByteArray &text, uint8_t out[kBootPasswordBytes]);

class CMDL : public virtual Serial, public virtual GUI_Message {
public:
    CMDL();

    // A CmResult: CmOk (0) on success.
    int download_cm(const uint8_t *loader, int loaderSize, const uint8_t *image, int imageSize);
    bool send_expect(const uint8_t *bytes, uint8_t expected, int count, int limit);
    bool wait_byte(uint8_t *out, int limit);

    // Set only while no job runs.
    void set_boot_password(const uint8_t password[kBootPasswordBytes]);
    // True while the password is on its way to the line: a trace must not show it.
    bool sending_secret() const { return sendingSecret; }

    uint8_t boot_password[kBootPasswordBytes];
    const uint32_t cm_flash_address = kCmFlashAddress;

private:
    // Writes all of `len` bytes; false when the line takes nothing more.
    bool write_all(const uint8_t *data, int len);

    bool sendingSecret = false;
};

} // namespace torvane
