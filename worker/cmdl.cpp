/*
 * Lays out the byte frames of the command link and the CM and DSP transfers, and runs the CM
 * download. download_cm first has the boot ROM, whose yes is 0x10, take the padded loader into
 * RAM, then has that loader, whose yes is 0x06, take the image in checksummed blocks. Apart from
 * the password's, a missing or wrong answer ends the run with a code naming the step. The password
 * comes from the object, so one other than the default must be set beforehand.
 */
#include "cmdl.h"

#include "hex_bytes.h"

#include <algorithm>
#include <cstring>

namespace torvane {

namespace {
// Boot ROM limits, in ms.
constexpr int kSpeedAttempts = 100;
constexpr int kSpeedLimitMs = 20;
constexpr int kCommandLimitMs = 100;
constexpr int kPasswordLimitMs = 100;
constexpr int kLoaderHeaderLimitMs = 500;
constexpr int kLoaderChecksumLimitMs = 500;
// CM_UBL limits, in ms.
constexpr int kImageHeaderLimitMs = 10000;
constexpr int kBlockLimitMs = 1000;
constexpr int kMaxBlocks = 0xFFFF;

void put_be32(uint8_t *out, uint32_t v)
{
    out[0] = uint8_t(v >> 24);
    out[1] = uint8_t(v >> 16);
    out[2] = uint8_t(v >> 8);
    out[3] = uint8_t(v);
}

} // namespace

Command make_command(const uint8_t *bytes, int count)
{
    Command c;
    count = std::max(0, std::min(count, kCommandBytesMax));
    // An empty list may hand over a null pointer, which memcpy must not get even for zero bytes.
    if (count > 0)
        std::memcpy(c.bytes, bytes, size_t(count));
    c.length = count + 2;
    return c;
}

Command make_command(std::initializer_list<uint8_t> bytes)
{
    return make_command(bytes.begin(), int(bytes.size()));
}

int build_command_frame(const Command &command, uint8_t frame[kCommandFrameMax])
{
    // The clamp keeps the n - 2 copied bytes within 0 to 14 whatever length the caller left in the
    // command. The inquiry 09 02 18 has length 5 and becomes 81 09 02 18 FF.
    const int n = std::max(2, std::min(command.length, kCommandFrameMax));
    std::memset(frame, 0, kCommandFrameMax);
    frame[0] = uint8_t(kCommandHeader + command.address);
    std::memcpy(frame + 1, command.bytes, size_t(n - 2));
    frame[n - 1] = kFrameEnd;
    return n;
}

// Splitting the bytes into nibbles keeps every value before the end at 0x0F or less, so 0xFF can
// appear only as the terminator. One byte 0x3C for address 0x0080 gives 0 0 8 0, then 3 C, then
// the sum 0x80 + 0x3C = 0xBC as 0 0 B C, then FF: 11 bytes.
int build_nibble_frame(uint16_t address, const uint8_t *data, int count, uint8_t *out)
{
    count = std::max(0, std::min(count, kDspBlockBytes));
    uint16_t sum = uint16_t((address >> 8) + (address & 0xFF));
    int k = 0;
    for (int shift = 12; shift >= 0; shift -= 4)
        out[k++] = uint8_t((address >> shift) & 0x0F);
    for (int i = 0; i < count; ++i) {
        out[k++] = uint8_t(data[i] >> 4);
        out[k++] = uint8_t(data[i] & 0x0F);
        sum = uint16_t(sum + data[i]);
    }
    for (int shift = 12; shift >= 0; shift -= 4)
        out[k++] = uint8_t((sum >> shift) & 0x0F);
    out[k++] = kFrameEnd;
    return k;
}

Command trailer_command(int half, uint16_t value)
{
    constexpr int n = int(sizeof kLinkTrailer);
    uint8_t bytes[n + 5];
    std::memcpy(bytes, kLinkTrailer, sizeof kLinkTrailer);
    bytes[n] = half ? kTrailerHighHalf : kTrailerLowHalf;
    for (int k = 0; k < 4; ++k)
        bytes[n + 1 + k] = uint8_t((value >> (12 - 4 * k)) & 0x0F);
    return make_command(bytes, n + 5);
}

// Twelve bytes add up to at most 3060, so the mask to 16 bits drops nothing.
bool dsp_header_sum_ok(const uint8_t header[kDspHeaderBytes])
{
    unsigned sum = 0;
    for (int i = 0; i < kDspHeaderBytes; ++i)
        sum += header[i];
    return (sum & 0xFFFF) == unsigned(kDspHeaderSum);
}

int dsp_image_check(const uint8_t *image, int64_t size)
{
    if (size < kDspMinImageBytes)
        return DspImageTooShort;
    return dsp_header_sum_ok(image) ? DspImageOk : DspImageBadHeader;
}

const char *dsp_image_text(int check)
{
    switch (check) {
    case DspImageOk: return "fit to send";
    case DspImageTooShort: return "the DSP image is shorter than 31951 bytes (it ends before its trailer word)";
    case DspImageBadHeader: return "the DSP image's 12 header bytes do not add up to 731";
    default: return "unknown result";
    }
}

const char *cm_result_text(int code)
{
    switch (code) {
    case CmOk: return "done";
    case CmNoSpeedEcho: return "the CM boot ROM did not answer the speed byte";
    case CmCommandRefused: return "the CM boot ROM did not take the command byte";
    // The boot ROM goes silent after a wrong password, and the password's own
    // answer is not examined: this is where a wrong one shows.
    case CmLoaderHeaderRefused: return "the CM boot ROM refused the loader's header (wrong boot password?)";
    case CmLoaderChecksumRefused: return "the CM boot ROM refused the loader's checksum";
    case CmImageHeaderRefused: return "the loader refused the image header";
    case CmBlockNoAnswer: return "the loader did not answer a block";
    case CmBlockRefused: return "the loader refused a block";
    case CmLoaderWriteFailed: return "the line took no more of the loader";
    case CmBlockWriteFailed: return "the line took no more of a block";
    case CmImageTooShort: return "the CM image is shorter than 1024 bytes";
    case CmImageTooLarge: return "the CM image has more blocks than its header can count";
    default: return "unknown result";
    }
}

// The largest image accepted is 65535 blocks, or 16776960 bytes; one byte more rounds up to 65536
// blocks and is refused. The 64-bit size leaves room for the rounding.
int cm_image_check(int64_t size)
{
    if (size < kCmMinImageBytes)
        return CmImageTooShort;
    // Whole blocks once padded: the count the 2-byte image header must carry.
    if ((size + kCmBlockBytes - 1) / kCmBlockBytes > kMaxBlocks)
        return CmImageTooLarge;
    return CmOk;
}

uint8_t cm_checksum(const uint8_t *data, size_t len)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < len; ++i)
        sum = uint8_t(sum + data[i]);
    // Bytes 0x10 and 0x20 sum to 0x30 and give 0xD0, which brings the total to 0x100, zero in 8
    // bits.
    return uint8_t(-sum);
}

void cm_loader_header(int paddedSize, uint8_t out[kCmHeaderBytes])
{
    put_be32(out, kCmLoaderAddress);
    out[4] = uint8_t(paddedSize >> 8);
    out[5] = uint8_t(paddedSize);
    out[6] = cm_checksum(out, 6);
}

// Same layout as the loader's header, but bytes 4 and 5 count 256-byte blocks, not bytes: a
// 1024-byte image carries 00 04.
void cm_image_header(uint32_t address, int blocks, uint8_t out[kCmHeaderBytes])
{
    put_be32(out, address);
    out[4] = uint8_t(blocks >> 8);
    out[5] = uint8_t(blocks);
    out[6] = cm_checksum(out, 6);
}

QByteArray cm_pad(const uint8_t *data, int size)
{
    size = std::max(size, 0);
    // Rounds up in whole blocks: 257 bytes become 512, 256 stay 256, and an empty input gives an
    // empty array.
    const int padded = (size + kCmBlockBytes - 1) / kCmBlockBytes * kCmBlockBytes;
    QByteArray out(padded, '\0');
    if (size > 0)
        std::memcpy(out.data(), data, size_t(size));
    return out;
}

QByteArray cm_prepare_image(const uint8_t *data, int size)
{
    QByteArray out = cm_pad(data, size);
    // Tested on the padded size: a 1000-byte image, padded to 1024, gets the fill, while one
    // padded to 768 or less is left alone rather than written past its end.
    if (out.size() >= kCmPasswordAreaEnd)
        std::memset(out.data() + kCmPasswordAreaStart, kCmPasswordFill, kCmPasswordAreaEnd - kCmPasswordAreaStart);
    return out;
}


bool parse_boot_password(const QByteArray &text, uint8_t out[kBootPasswordBytes])
{
    return parse_hex_bytes(text.constData(), size_t(text.size()), out, kBootPasswordBytes);
}

CMDL::CMDL()
{
    // A CM image sent by this tool always carries 0xFF where the boot ROM
    // keeps its password, so all-0xFF is what a programmed device expects.
    std::memset(boot_password, kCmPasswordFill, sizeof boot_password);
}

void CMDL::set_boot_password(const uint8_t password[kBootPasswordBytes])
{
    std::memcpy(boot_password, password, sizeof boot_password);
}

// The first byte to arrive decides: a wrong one fails at once, without waiting out the limit. The
// loop reads before it looks at the clock, so at least one read is made whatever the limit, and a
// negative read result ends it too.
bool CMDL::send_expect(const uint8_t *bytes, uint8_t expected, int count, int limit)
{
    uint8_t answer = uint8_t(~expected); // no stale value can match
    write_bytes(bytes, unsigned(std::max(count, 0)));
    const int64_t start = clock().now_ms();
    int got = 0;
    do {
        got = read_bytes(&answer, 1);
    } while (got == 0 && clock().now_ms() - start < limit);
    return got == 1 && answer == expected;
}

// Leaves *out untouched unless a byte came, and returns true whatever that byte was; this lets
// download_cm tell a silent loader from one that refuses.
bool CMDL::wait_byte(uint8_t *out, int limit)
{
    uint8_t b = 0;
    const int64_t start = clock().now_ms();
    int got = 0;
    do {
        got = read_bytes(&b, 1);
    } while (got == 0 && clock().now_ms() - start < limit);
    if (got == 1)
        *out = b;
    return got == 1;
}

bool CMDL::write_all(const uint8_t *data, int len)
{
    int sent = 0;
    while (sent < len) {
        const int n = write_bytes(data + sent, unsigned(len - sent));
        // A failed write, or one that passed nothing within its own limit,
        // would repeat without end.
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

int CMDL::download_cm(const uint8_t *loader, int loaderSize, const uint8_t *image, int imageSize)
{
    // Boot ROM: speed setting, RAM-transfer command, password, CM_UBL.
    const QByteArray padded = cm_pad(loader, loaderSize);
    const auto *ubl = reinterpret_cast<const uint8_t *>(padded.constData());
    const uint8_t loaderSum = cm_checksum(ubl, size_t(padded.size()));

    const uint8_t speed = kCmSpeedByte;
    bool echoed = false;
    // Up to 100 tries of 20 ms, so a silent line is given up after about two seconds; the first
    // echo ends the loop.
    for (int i = 0; i < kSpeedAttempts && !echoed; ++i)
        echoed = send_expect(&speed, kCmSpeedByte, 1, kSpeedLimitMs);
    if (!echoed)
        return CmNoSpeedEcho;

    const uint8_t command = kCmRamTransfer;
    if (!send_expect(&command, kCmRamTransfer, 1, kCommandLimitMs))
        return CmCommandRefused;

    uint8_t password[kBootPasswordBytes + 1];
    std::memcpy(password, boot_password, kBootPasswordBytes);
    password[kBootPasswordBytes] = cm_checksum(boot_password, kBootPasswordBytes);
    sendingSecret = true;
    // The result is not used, so nothing returns between raising and lowering the flag, and the
    // wipe of the local copy is reached whatever the answer.
    send_expect(password, kCmRamTransfer, int(sizeof password), kPasswordLimitMs);
    sendingSecret = false;
    std::memset(password, 0, sizeof password);

    // The password step and the loader header wait for the same 0x10. Clearing the input here
    // keeps a leftover answer to the first from being taken as the answer to the second.
    flush_port(kTxDrain, kRxPurge);

    uint8_t header[kCmHeaderBytes];
    cm_loader_header(padded.size(), header);
    if (!send_expect(header, kCmRamTransfer, kCmHeaderBytes, kLoaderHeaderLimitMs))
        return CmLoaderHeaderRefused;
    if (!write_all(ubl, padded.size()))
        return CmLoaderWriteFailed;
    if (!send_expect(&loaderSum, kCmRamTransfer, 1, kLoaderChecksumLimitMs))
        return CmLoaderChecksumRefused;

    // CM_UBL: image header, then 256-byte blocks each with its checksum.
    const int refused = cm_image_check(imageSize);
    if (refused != CmOk)
        return refused;
    const QByteArray copy = cm_prepare_image(image, imageSize);
    // The size check above leaves 4 to 65535 blocks, so the count fits the header and the
    // percentage below never divides by zero.
    const int blocks = copy.size() / kCmBlockBytes;
    cm_image_header(cm_flash_address, blocks, header);
    if (!send_expect(header, kCmLoaderAck, kCmHeaderBytes, kImageHeaderLimitMs))
        return CmImageHeaderRefused;

    uint8_t block[kCmBlockBytes + 1];
    for (int k = 0; k < blocks; ++k) {
        // Counts blocks already accepted: four blocks report 0, 25, 50 and 75, and 100 comes only
        // after the last one is acknowledged.
        emit StatusSignal(Progress, int(int64_t(k) * 100 / blocks));
        std::memcpy(block, copy.constData() + int64_t(k) * kCmBlockBytes, kCmBlockBytes);
        block[kCmBlockBytes] = cm_checksum(block, kCmBlockBytes);
        if (!write_all(block, int(sizeof block)))
            return CmBlockWriteFailed;
        uint8_t answer = 0;
        if (!wait_byte(&answer, kBlockLimitMs))
            return CmBlockNoAnswer;
        if (answer != kCmLoaderAck)
            return CmBlockRefused;
    }
    emit StatusSignal(Progress, 100);
    return CmOk;
}

} // namespace torvane
