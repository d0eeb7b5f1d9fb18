// The Windows side of the Wine benchmark (built with MinGW-w64, run by
// torvane-wine-bench): opens the COM port through Serial and the Win32 back
// end, sits in read_bytes(1) on the silent line, then echoes every byte
// until a 'Q'. Says "ready", "idle-done" and "echo-done" on stdout.
#include "serial/serial.h"

#include <cstdio>
#include <cstdlib>

using namespace torvane;

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: win32_echo COMn IDLE_READS\n");
        return 2;
    }
    const int idle_reads = std::atoi(argv[2]);
    PortIo *handle = nullptr;
    Serial serial;
    serial.port_handle = &handle;
    if (!serial.open_port(argv[1], 115200))
        return 2;
    std::printf("ready\n");
    std::fflush(stdout);
    uint8_t b = 0;
    for (int i = 0; i < idle_reads; ++i)
        if (serial.read_bytes(&b, 1) != 0)
            return 1;
    std::printf("idle-done\n");
    std::fflush(stdout);
    for (;;) {
        if (serial.read_bytes(&b, 1) != 1)
            continue;
        if (b == 'Q')
            break;
        serial.write_bytes(&b, 1);
    }
    std::printf("echo-done\n");
    std::fflush(stdout);
    return 0;
}
