// The command link's reply matching and the DSP block answer scan, fed with
// whatever the device might send. A success needs the reply that earns it
// in what the device sent; a failure needs the whole limit, unless a reply
// that ends the wait came.
#include "fuzz_worker.h"

#include <cstring>

using namespace torvane;

namespace {

const uint8_t kAny = 0x00, kAll = 0xFF, kHigh = 0xF0;

// 90 4y FF, then later 90 5y FF.
bool ack_then_completion(const std::vector<uint8_t> &in)
{
    const uint8_t ack[] = {0x90, 0x40, 0xFF}, done[] = {0x90, 0x50, 0xFF}, mask[] = {kAll, kHigh, kAll};
    const long a = find_masked(in, 0, ack, mask, 3);
    return a >= 0 && find_masked(in, size_t(a) + 3, done, mask, 3) >= 0;
}

// 90 5y s FF; s is any status when `status` is negative.
long completion_with(const std::vector<uint8_t> &in, size_t from, int status)
{
    const uint8_t want[] = {0x90, 0x50, uint8_t(status < 0 ? 0 : status), 0xFF};
    const uint8_t mask[] = {kAll, kHigh, status < 0 ? kAny : kAll, kAll};
    return find_masked(in, from, want, mask, 4);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t which = data[0];
    FuzzWorker f(data + 1, size - 1);
    MasterThread &w = f.worker;
    SerialRequest &r = *f.request;
    const std::vector<uint8_t> in = f.input();
    switch (which % 6) {
    case 0: {
        // A reply stores what followed 90 50 up to FF, 0 to 13 bytes; none
        // leaves the record alone. The wait always lasts its 500 ms.
        r.SerialLength = -7;
        std::memset(r.SerialBuffer, 0xEE, sizeof r.SerialBuffer);
        const bool ok = w.send_command(make_command({0x09, 0x02, 0x18}), WaitInquiry, 500);
        FUZZ_REQUIRE(ok == r.ReplyReceived);
        FUZZ_REQUIRE(f.elapsed() >= 500);
        if (!ok) {
            FUZZ_REQUIRE(r.SerialLength == -7);
            FUZZ_REQUIRE(r.SerialBuffer[0] == 0xEE && r.SerialBuffer[kSerialBufferSize - 1] == 0xEE);
            break;
        }
        const int n = r.SerialLength;
        FUZZ_REQUIRE(n >= 0 && n <= 13);
        std::vector<uint8_t> reply{0x90, 0x50};
        reply.insert(reply.end(), r.SerialBuffer, r.SerialBuffer + n);
        reply.push_back(0xFF);
        const std::vector<uint8_t> mask(reply.size(), kAll);
        FUZZ_REQUIRE(find_masked(in, 0, reply.data(), mask.data(), reply.size()) >= 0);
        FUZZ_REQUIRE(std::memchr(r.SerialBuffer, 0xFF, size_t(n)) == nullptr);
        break;
    }
    case 1: {
        const bool ok = w.send_command(make_command({0x01, 0x04, 0xAB, 0xCD}), WaitAckComplete, 500);
        FUZZ_REQUIRE(ok ? ack_then_completion(in) : f.elapsed() >= 500);
        break;
    }
    case 2: {
        // Any completion with a status ends the wait; only status 01 succeeds.
        const bool ok = w.send_command(make_command({0x01, 0x04, 0x99, 0xAB}), WaitStatusOne, 2000);
        if (ok)
            FUZZ_REQUIRE(completion_with(in, 0, 0x01) >= 0);
        else if (f.elapsed() < 2000)
            FUZZ_REQUIRE(completion_with(in, 0, -1) >= 0);
        break;
    }
    case 3: {
        uint8_t block[kDspBlockBytes];
        for (int i = 0; i < kDspBlockBytes; ++i)
            block[i] = uint8_t(i * 5);
        const int ok = w.write_dsp_block(kDspFirstAddress, block, kDspBlockBytes);
        // The data frame goes out only after the open was answered, and an
        // accepted block needs that answer and its own.
        bool dataSent = false;
        for (const auto &wr : f.line.writes)
            dataSent = dataSent || wr.bytes.size() == 2 * kDspBlockBytes + 9;
        const long open = completion_with(in, 0, 0x01);
        FUZZ_REQUIRE(!dataSent || open >= 0);
        if (ok == 1)
            FUZZ_REQUIRE(dataSent && completion_with(in, size_t(open) + 4, 0x01) >= 0);
        else
            FUZZ_REQUIRE(ok == 0);
        break;
    }
    case 4: {
        // 0 to 31 bytes: only 1 to 12 go out, as 81 02 18, the bytes, FF.
        const int len = which >> 3;
        r.SerialLength = len;
        for (int i = 0; i < kSerialBufferSize; ++i)
            r.SerialBuffer[i] = uint8_t(0x30 + i);
        const bool ok = w.write_serial_number();
        const std::vector<uint8_t> out = f.output();
        if (len < 1 || len > kSerialMaxLength) {
            FUZZ_REQUIRE(!ok && out.empty());
            break;
        }
        FUZZ_REQUIRE(out.size() == size_t(len) + 4 && out[0] == 0x81 && out[1] == 0x02 && out[2] == 0x18);
        FUZZ_REQUIRE(std::memcmp(out.data() + 3, r.SerialBuffer, size_t(len)) == 0 && out.back() == 0xFF);
        FUZZ_REQUIRE(ok ? ack_then_completion(in) : f.elapsed() >= 500);
        break;
    }
    default: {
        const bool ok = w.ready_wait();
        FUZZ_REQUIRE(ok ? ack_then_completion(in) : f.elapsed() >= 20000);
        break;
    }
    }
    return 0;
}
