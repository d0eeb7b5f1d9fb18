// The CM boot ROM's and the loader's one-byte answers, whatever they are: the
// result is one of the exchange's codes, and what went out is the exchange
// up to the step that the code names, byte for byte.
#include "fuzz_worker.h"

#include <QObject>

#include <cstring>

using namespace torvane;

namespace {

bool sums_to_zero(const uint8_t *p, size_t n)
{
    uint8_t s = 0;
    for (size_t i = 0; i < n; ++i)
        s = uint8_t(s + p[i]);
    return s == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte picks the image size around the edges that matter.
    static const int sizes[] = {0, 1, 1000, 1023, 1024, 1025, 1279, 4096};
    const int imageSize = sizes[data[0] & 7];
    FuzzWorker f(data + 1, size - 1);
    std::vector<int> progress;
    QObject::connect(&f.worker, &GUI_Message::StatusSignal, &f.worker, [&progress](int s, int v) {
        if (s == Progress)
            progress.push_back(v);
    }, Qt::DirectConnection);
    std::vector<uint8_t> loader(1768, 0x5A), image(size_t(imageSize) + 1, 0xA5);
    const int rc = f.worker.download_cm(loader.data(), int(loader.size()), image.data(), imageSize);
    // The line takes every write and the images are small: no 10, 11 or 17.
    FUZZ_REQUIRE(rc == 0 || rc == 2 || rc == 3 || rc == 5 || rc == 6 || rc == 7 || rc == 8 || rc == 9 || rc == 16);

    const std::vector<uint8_t> out = f.output();
    size_t p = 0;
    auto next_is = [&](const std::vector<uint8_t> &want) {
        const bool same = out.size() - p >= want.size() && std::equal(want.begin(), want.end(), out.begin() + long(p));
        p += want.size();
        return same;
    };
    while (p < out.size() && out[p] == 0x86)
        ++p;
    FUZZ_REQUIRE(p >= 1 && p <= 100);
    if (rc == 2) {
        FUZZ_REQUIRE(p == 100 && out.size() == p);
        return 0;
    }
    FUZZ_REQUIRE(next_is({0x10}));
    if (rc == 3) {
        FUZZ_REQUIRE(out.size() == p);
        return 0;
    }
    std::vector<uint8_t> password(12, 0xFF);
    password.push_back(0x0C);
    FUZZ_REQUIRE(next_is(password));
    FUZZ_REQUIRE(next_is({0x20, 0x00, 0x04, 0x00, 0x07, 0x00, 0xD5}));
    if (rc == 5) {
        FUZZ_REQUIRE(out.size() == p);
        return 0;
    }
    std::vector<uint8_t> padded = loader;
    padded.resize(1792, 0x00);
    FUZZ_REQUIRE(next_is(padded));
    FUZZ_REQUIRE(out.size() > p && uint8_t(out[p] + 1768 * 0x5A % 256) == 0);
    ++p;
    if (rc == 6 || imageSize < 1024) {
        FUZZ_REQUIRE(rc == 6 || rc == 16);
        FUZZ_REQUIRE(out.size() == p);
        return 0;
    }
    FUZZ_REQUIRE(rc != 16);
    const int blocks = (imageSize + 255) / 256;
    FUZZ_REQUIRE(out.size() - p >= 7 && out[p] == 0x5E && out[p + 1] == 0 && out[p + 2] == 0 && out[p + 3] == 0);
    FUZZ_REQUIRE(out[p + 4] == 0 && out[p + 5] == blocks && sums_to_zero(&out[p], 7));
    p += 7;
    if (rc == 7) {
        FUZZ_REQUIRE(out.size() == p);
        return 0;
    }
    // Blocks of 256 bytes and their checksum; 0xFF at 0x3F0..0x3FF.
    FUZZ_REQUIRE((out.size() - p) % 257 == 0);
    const int sent = int((out.size() - p) / 257);
    FUZZ_REQUIRE(rc == 0 ? sent == blocks : sent >= 1 && sent <= blocks);
    for (int k = 0; k < sent; ++k) {
        const uint8_t *b = &out[p + size_t(k) * 257];
        FUZZ_REQUIRE(sums_to_zero(b, 257));
        for (int i = 0; i < 256; ++i) {
            const int at = k * 256 + i;
            const uint8_t want = at >= 0x3F0 && at < 0x400 ? 0xFF : at < imageSize ? 0xA5 : 0x00;
            FUZZ_REQUIRE(b[i] == want);
        }
    }
    // A progress value before each block sent, 100 after the last.
    FUZZ_REQUIRE(progress.size() == size_t(sent + (rc == 0)));
    for (int k = 0; k < sent; ++k)
        FUZZ_REQUIRE(progress[size_t(k)] == k * 100 / blocks);
    FUZZ_REQUIRE(rc != 0 || progress.back() == 100);
    return 0;
}
