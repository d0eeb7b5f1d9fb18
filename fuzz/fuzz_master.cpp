// A whole Master programming run: the identification reply of any layout,
// the target's memory map and answers, and the file laid into the picture.
// Input: two bytes of file length, the file, then the device's bytes.
// What the window is told must agree with the result: progress only after
// the erase began, never backwards, 100 only for a programmed Master.
#include "fuzz_worker.h"

#include <QObject>

#include <cstdio>
#include <cstdlib>

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    size_t fileLen = size_t(data[0]) | size_t(data[1]) << 8;
    if (fileLen > size - 2)
        fileLen = size - 2;
    const uint8_t *file = data + 2;
    // The device's bytes start with the reset acknowledge and the calibration
    // answer, so that runs get past the wait into the identification.
    std::vector<uint8_t> device{0x01, 0xFC, 0xFC}; // 1 ms apart
    device.insert(device.end(), file + fileLen, data + size);
    FuzzWorker f(device.data(), device.size());
    std::vector<std::pair<int, int>> status;
    QObject::connect(&f.worker, &GUI_Message::StatusSignal, &f.worker,
                     [&status](int s, int v) { status.emplace_back(s, v); }, Qt::DirectConnection);
    const bool failed = f.worker.master_download(file, int(fileLen));
    bool erasing = false, hundred = false, failedShown = false;
    int last = 0;
    for (const auto &sv : status) {
        if (sv.first == Erasing)
            erasing = true;
        if (sv.first == Failed)
            failedShown = true;
        if (sv.first != Progress)
            continue;
        FUZZ_REQUIRE(erasing && sv.second >= last && sv.second <= 100);
        last = sv.second;
        hundred = hundred || sv.second == 100;
    }
    FUZZ_REQUIRE(hundred == !failed);
    FUZZ_REQUIRE(!failedShown || failed);
    return 0;
}
