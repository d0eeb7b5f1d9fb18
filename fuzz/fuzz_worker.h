// A worker whose port is a scripted line in virtual time: the fuzz bytes are
// what the device answers, every time limit runs at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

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
};

} // namespace torvane
