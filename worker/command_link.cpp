// The device command link, the serial-number modes and the DSP transfer:
// operations of the worker.
#include <algorithm>
#include <cstring>

#include "master_thread.h"
#include "serial/console.h"

namespace torvane {

namespace {
constexpr int kRingBytes = 16;
// The ring size must stay a power of two: the mask then wraps any index, negative ones too, so -1
// reads slot 15.
constexpr int kRingMask = kRingBytes - 1;
constexpr int kInquirySearch = 14;

uint8_t at(const uint8_t *ring, int i) { return ring[i & kRingMask]; }
} // namespace

bool MasterThread::send_command(const Command &command, int mode, int limit)
{
    uint8_t frame[kCommandFrameMax];
    const int n = build_command_frame(command, frame);
    return send_frame(frame, n, mode, limit, serialRequest);
}

// Sends one frame and judges the replies as they arrive, looking back through the ring each time
// an 0xFF comes in. With a limit of 0 or less the frame still goes out, but the result is false
// and nothing is read. For address 1 the replies must start with (1 + 8) * 16 = 0x90.
bool MasterThread::send_frame(const uint8_t *frame, int n, int mode, int limit, SerialRequest *into)
{
    const uint8_t h = reply_header(uint8_t(frame[0] - kCommandHeader));
    flush_port(kTxDiscard, kRxPurge);
    if (write_bytes(frame, unsigned(n)) != n)
        return false;
    if (limit <= 0)
        return false;

    const int64_t start = clock().now_ms();
    uint8_t ring[kRingBytes] = {};
    int i = 0;
    bool acked = false;
    bool stored = false;
    for (;;) {
        if (read_bytes(ring + i, 1) == 1) {
            if (ring[i] == kFrameEnd) {
                const uint8_t r1 = at(ring, i - 1), r2 = at(ring, i - 2), r3 = at(ring, i - 3);
                if (mode == WaitAckComplete) {
                    // Both replies are needed, in this order: 90 41 FF sets acked, then 90 51 FF
                    // returns true. A completion ahead of the acknowledge is passed over.
                    if (!acked)
                        acked = (r1 & kReplyKindMask) == kReplyAck && r2 == h;
                    else if ((r1 & kReplyKindMask) == kReplyDone && r2 == h)
                        return true;
                } else if (mode == WaitStatusOne) {
                    // In 90 50 01 FF, r1 is the status, r2 the kind and r3 the header. Any status
                    // but 0x01 ends the wait at once with false.
                    if ((r2 & kReplyKindMask) == kReplyDone && r3 == h)
                        return r1 == kStatusAccepted;
                } else if (mode == WaitInquiry) {
                    // Steps back from the terminator to the nearest 90 50 pair. In 90 50 31 32 FF
                    // it is found at k = 3, and the copy runs forward from 31 up to the FF, giving
                    // two bytes; 90 50 FF gives none.
                    for (int k = 1; k <= kInquirySearch; ++k) {
                        if (at(ring, i - k) != kReplyDone || at(ring, i - k - 1) != h)
                            continue;
                        // A later reply overwrites an earlier one; at most 13
                        // bytes, so the 16-byte buffer is never overrun.
                        int count = 0;
                        uint8_t payload[kRingBytes];
                        for (int j = i - k + 1; at(ring, j) != kFrameEnd && count < kInquirySearch - 1; ++j)
                            payload[count++] = at(ring, j);
                        if (into) {
                            std::memcpy(into->SerialBuffer, payload, size_t(count));
                            into->SerialLength = count;
                            into->ReplyReceived = true;
                        }
                        stored = true;
                        break;
                    }
                }
            }
            i = (i + 1) & kRingMask;
        }
        // Checked after every read, with or without a byte, so a chattering line cannot stretch
        // the wait. An inquiry has no early return and reports its success here.
        if (clock().now_ms() - start >= limit)
            return mode == WaitInquiry && stored;
    }
}

bool MasterThread::write_serial_number()
{
    const int len = serialRequest ? serialRequest->SerialLength : 0;
    // The bytes come from the window's 16-byte buffer; never read past 12.
    if (len < 1 || len > kSerialMaxLength)
        return false;
    uint8_t frame[kCommandFrameMax];
    // A 12-byte number makes 1 + 2 + 12 + 1 = 16 bytes and fills the frame exactly.
    constexpr int head = 1 + int(sizeof kLinkSerialWrite);
    frame[0] = uint8_t(kCommandHeader + kDeviceAddress);
    std::memcpy(frame + 1, kLinkSerialWrite, sizeof kLinkSerialWrite);
    std::memcpy(frame + head, serialRequest->SerialBuffer, size_t(len));
    frame[head + len] = kFrameEnd;
    return send_frame(frame, head + len + 1, WaitAckComplete, kSerialWriteLimitMs);
}

bool MasterThread::prepare_transfer()
{
    send_command(make_command(kLinkExposureManual), WaitAckComplete, kExposureLimitMs);
    return send_command(make_command(kLinkIrisZero), WaitAckComplete, kIrisLimitMs);
}

bool MasterThread::ready_probe()
{
    return send_command(make_command(kLinkReadyProbe), WaitAckComplete, kReadyProbeLimitMs);
}

bool MasterThread::ready_wait()
{
    const int64_t start = clock().now_ms();
    for (;;) {
        const int64_t probed = clock().now_ms();
        if (ready_probe())
            return true;
        // Tested only after a failed probe, so at least one probe is tried, and one begun just
        // inside the window may finish after it.
        if (clock().now_ms() - start >= kReadyWindowMs)
            return false;
        // A probe the line refused (adapter pulled out) fails at once; the
        // next one still waits out the probe's limit, or the loop would spin.
        const int64_t early = kReadyProbeLimitMs - (clock().now_ms() - probed);
        if (early > 0)
            pause_ms(int(early));
    }
}

bool MasterThread::serial_inquiry(SerialRequest &into)
{
    uint8_t frame[kCommandFrameMax];
    const int n = build_command_frame(make_command(kLinkSerialInquiry), frame);
    return send_frame(frame, n, WaitInquiry, kInquiryLimitMs, &into);
}

void MasterThread::serial_read()
{
    serial_inquiry(*serialRequest);
}

// Success is told through SerialLength: it stays as chosen when the read-back agrees and becomes 0
// when choosing, writing or verifying fails. An empty number is neither written nor read back.
void MasterThread::serial_write()
{
    serialRequest->ReplyReceived = false;
    if (!choose_number()) {
        serialRequest->SerialLength = 0;
        return;
    }
    const int len = serialRequest->SerialLength;
    // Sent is recorded before the frame goes out, so it also stands when the write or the
    // read-back fails.
    if (len >= 1 && len <= kSerialMaxLength)
        serialWriteEnd = SerialWriteEnd::Sent;
    if (len != 0 && !(write_serial_number() && serial_read_back()))
        serialRequest->SerialLength = 0;
}

// Without a chooseNumber hook, the number already in serialRequest is used. With readFirst, the
// device's present number is fetched for the hook, and no answer stops the job before anything is
// written; without it, the hook gets a null pointer instead.
bool MasterThread::choose_number()
{
    if (!serialHooks_.chooseNumber)
        return true;
    SerialRequest held;
    if (serialHooks_.readFirst) {
        serial_inquiry(held);
        if (!held.ReplyReceived) {
            serialWriteEnd = SerialWriteEnd::NoAnswer;
            return false;
        }
    }
    if (!serialHooks_.chooseNumber(serialHooks_.readFirst ? &held : nullptr, *serialRequest)) {
        serialWriteEnd = SerialWriteEnd::NotChosen;
        return false;
    }
    return true;
}

// The device says yes to a write whatever bytes reached it (a byte lost or
// changed on the line goes unseen): only the number read back proves it.
bool MasterThread::serial_read_back()
{
    SerialRequest &heard = heardBack;
    // Cleared first, so an earlier answer cannot pass for this one.
    heard = SerialRequest();
    serial_inquiry(heard);
    serialRequest->ReplyReceived = heard.ReplyReceived;
    if (!heard.ReplyReceived) {
        console_printf(ConsoleErr, "Serial number not read back: the device did not answer\n");
        console_flush(ConsoleErr);
        return false;
    }
    const int len = serialRequest->SerialLength;
    if (heard.SerialLength == len && std::memcmp(heard.SerialBuffer, serialRequest->SerialBuffer, size_t(len)) == 0)
        return true;
    QByteArray held;
    for (int i = 0; i < heard.SerialLength; ++i)
        held += ' ' + QByteArray::number(heard.SerialBuffer[i], 16).rightJustified(2, '0').toUpper();
    console_printf(ConsoleErr, "Serial number read back differs from the one written (the device holds:%s)\n",
                   heard.SerialLength > 0 ? held.constData() : " nothing");
    console_flush(ConsoleErr);
    return false;
}

// Runs two exchanges: the open command must be answered with status 0x01, then the nibble frame
// goes out bare, without the 0x81 header, and its own reply is awaited. Returns 1 when the block
// is accepted, otherwise 0.
int MasterThread::write_dsp_block(uint16_t address, const uint8_t *data, int count)
{
    if (!send_command(make_command(kLinkDspBlockOpen), WaitStatusOne, kDspOpenLimitMs))
        return 0;
    uint8_t frame[kNibbleFrameMax];
    const int n = build_nibble_frame(address, data, count, frame);
    const int written = write_bytes(frame, unsigned(n));
    if (written <= 0)
        return 0;

    const uint8_t h = reply_header(kDeviceAddress);
    const int64_t start = clock().now_ms();
    uint8_t answer[kRingBytes] = {};
    int got = 0;
    bool accepted = false;
    for (bool done = false; !done;) {
        if (read_bytes(answer + got, 1) == 1) {
            ++got;
            // The next byte lands in answer[got], so kDspAnswerMax has to stay below kRingBytes.
            if (got > kDspAnswerMax) {
                console_printf(ConsoleOut, "Read Size Error\n");
                console_flush(ConsoleOut);
                return 0;
            }
            // Rescans from the start after each byte, so stray bytes ahead of the reply do not
            // hide it: 00 90 50 01 FF matches at j = 1. A status other than 0x01 or 0x02 leaves
            // the wait running.
            for (int j = 0; j + 4 <= got && !done; ++j) {
                if (answer[j] != h || (answer[j + 1] & kReplyKindMask) != kReplyDone || answer[j + 3] != kFrameEnd)
                    continue;
                if (answer[j + 2] == kStatusAccepted) {
                    accepted = true;
                    done = true;
                } else if (answer[j + 2] == kStatusRefused) {
                    done = true;
                }
            }
        }
        if (clock().now_ms() - start >= kDspAnswerLimitMs)
            break;
    }
    return written == n && accepted ? 1 : 0;
}

bool MasterThread::dsp_header_ok(const uint8_t *image) const
{
    return dsp_header_sum_ok(image);
}

// Returns true on failure and false once everything was accepted, the reverse of send_command.
bool MasterThread::download_dsp(const uint8_t *image, int size)
{
    // The trailer word lies at 31 947..31 950: an image that ends before it is
    // refused before anything is sent, so nothing is read beyond the image.
    if (dsp_image_check(image, size) != DspImageOk)
        return true;
    const uint8_t *data = image + kDspDataOffset;
    // The first block goes out here as a trial, without retries, and again in the loop below,
    // which starts at the same address.
    if (write_dsp_block(kDspFirstAddress, data, kDspBlockBytes) == 0)
        return true;

    int sent = 0;
    for (int a = kDspFirstAddress; a < kDspEndAddress; a += kDspBlockBytes) {
        // The data is 0x6000 - 0x80 = 24448 bytes, exactly 382 blocks, so the last one is full too
        // and reports 381 * 100 / 382 = 99.
        const int m = std::min(kDspBlockBytes, kDspDataBytes - sent);
        bool ok = write_dsp_block(uint16_t(a), data + sent, m) == 1;
        for (int retry = 0; !ok && retry < kDspBlockRetries; ++retry) {
            pause_ms(kDspRetryPauseMs);
            ok = write_dsp_block(uint16_t(a), data + sent, m) == 1;
        }
        if (!ok)
            return true;
        emit StatusSignal(Progress, ((a - kDspFirstAddress) / kDspBlockBytes) * 100 / kDspBlockCount);
        pause_ms(kDspBlockPauseMs);
        sent += m;
    }

    const uint8_t *t = image + kDspTrailerOffset;
    // Bytes 78 56 34 12 give 0x12345678, so 0x5678 is sent first and then 0x1234. Widening each
    // byte before its shift keeps a top byte of 0x80 or more out of a signed int's sign bit.
    const uint32_t w = uint32_t(t[0]) | uint32_t(t[1]) << 8 | uint32_t(t[2]) << 16 | uint32_t(t[3]) << 24;
    for (int half = 0; half < 2; ++half) {
        const Command c = trailer_command(half, uint16_t(half ? w >> 16 : w & 0xFFFF));
        bool ok = false;
        for (int attempt = 0; attempt < kTrailerAttempts && !ok; ++attempt)
            ok = send_command(c, WaitAckComplete, kTrailerLimitMs);
        if (!ok)
            return true;
    }
    return false;
}

} // namespace torvane
