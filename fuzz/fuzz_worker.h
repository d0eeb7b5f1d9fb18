// A worker whose port is a scripted line in virtual time: the fuzz bytes are
// what the device answers, every time limit runs at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fake_port.h"
#include "worker/master_thread.h"

namespace torvane {

struct FuzzWorker {
    VirtualClock clock;
    FakeLine line{clock};
    PortIo *handle = nullptr;
    JobSettings settings;
    // On the heap, so that a write past the serial-number buffer (the
    // record's last field) lands in a red zone.
    std::unique_ptr<SerialRequest> request{new SerialRequest};
    MasterThread worker;

    // The first byte sets the spacing of the answer bytes (0 to 3 ms), so the
    // silence and limit rules see answers that trickle in as well.
    FuzzWorker(const uint8_t *data, size_t size)
    {
        worker.set_clock(&clock);
        worker.set_port_opener(fake_opener(line));
        worker.port_handle = &handle;
        worker.jobSettings = &settings;
        worker.serialRequest = request.get();
        worker.open_port("COM1", 115200);
        const int step = size > 0 ? data[0] & 3 : 0;
        for (size_t i = 1; i < size; ++i)
            line.arrivals.push_back({line.start + int64_t(i) * step, data[i]});
    }
    ~FuzzWorker() { worker.close_port(); }

    // Virtual time: a limit checked against it is exact on any machine.
    int64_t elapsed() { return clock.now_ms() - line.start; }
    // Everything the device had to say, read or not.
    std::vector<uint8_t> input() const
    {
        std::vector<uint8_t> in;
        for (const auto &a : line.arrivals)
            in.push_back(a.byte);
        return in;
    }
    std::vector<uint8_t> output() const
    {
        std::vector<uint8_t> out;
        for (const auto &w : line.writes)
            out.insert(out.end(), w.bytes.begin(), w.bytes.end());
        return out;
    }
};

// A property of the tool that the input broke: a fault the fuzzer found.
[[noreturn]] inline void fuzz_fail(const char *what, int line)
{
    std::fprintf(stderr, "fuzz: property broken at line %d: %s\n", line, what);
    std::abort();
}
#define FUZZ_REQUIRE(c) ((c) ? (void)0 : fuzz_fail(#c, __LINE__))

// The first position at or after `from` where `n` bytes match `want` under
// `mask` (both `n` long); -1 when there is none.
inline long find_masked(const std::vector<uint8_t> &in, size_t from, const uint8_t *want, const uint8_t *mask, size_t n)
{
    for (size_t i = from; i + n <= in.size(); ++i) {
        size_t k = 0;
        while (k < n && (in[i + k] & mask[k]) == want[k])
            ++k;
        if (k == n)
            return long(i);
    }
    return -1;
}

} // namespace torvane
