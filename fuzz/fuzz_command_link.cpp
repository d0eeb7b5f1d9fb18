// The command link's reply matching and the DSP block answer scan, fed with
// whatever the device might send.
#include "fuzz_worker.h"

#include <cstdlib>

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t which = data[0];
    FuzzWorker f(data + 1, size - 1);
    MasterThread &w = f.worker;
    SerialRequest &r = *f.request;
    switch (which % 6) {
    case 0:
        w.send_command(make_command({0x09, 0x02, 0x18}), WaitInquiry, kInquiryLimitMs);
        if (r.SerialLength < 0 || r.SerialLength > kSerialBufferSize)
            std::abort();
        break;
    case 1:
        w.send_command(make_command({0x01, 0x04, 0xAB, 0xCD}), WaitAckComplete, kReadyProbeLimitMs);
        break;
    case 2:
        w.send_command(make_command({0x01, 0x04, 0x99, 0xAB}), WaitStatusOne, kDspOpenLimitMs);
        break;
    case 3: {
        uint8_t block[kDspBlockBytes];
        for (int i = 0; i < kDspBlockBytes; ++i)
            block[i] = uint8_t(i * 5);
        const int ok = w.write_dsp_block(kDspFirstAddress, block, kDspBlockBytes);
        if (ok != 0 && ok != 1)
            std::abort();
        break;
    }
    case 4:
        r.SerialLength = which >> 3; // 0 to 31: the write must refuse what does not fit
        w.write_serial_number();
        break;
    default:
        w.ready_wait();
        break;
    }
    return 0;
}
