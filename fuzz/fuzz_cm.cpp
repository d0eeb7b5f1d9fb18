// The CM boot ROM's and the loader's one-byte answers, whatever they are.
#include "fuzz_worker.h"

#include <cstdlib>
#include <vector>

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte picks the image size around the edges that matter.
    static const int sizes[] = {0, 1, 1000, 1023, 1024, 1025, 1279, 4096};
    const int imageSize = sizes[data[0] & 7];
    FuzzWorker f(data + 1, size - 1);
    std::vector<uint8_t> loader(1768, 0x5A), image(size_t(imageSize) + 1, 0xA5);
    const int rc = f.worker.download_cm(loader.data(), int(loader.size()), image.data(), imageSize);
    if (rc < 0)
        std::abort();
    return 0;
}
