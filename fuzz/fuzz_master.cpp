// A whole Master programming run: the identification reply of any layout,
// the target's memory map and answers, and the file laid into the picture.
// Input: two bytes of file length, the file, then the device's bytes.
#include "fuzz_worker.h"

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
    f.worker.master_download(file, int(fileLen));
    return 0;
}
