// Seams of the POSIX back end for its tests: the open call (tests run as
// root, whom file modes never refuse) and, on Linux, the driver request that
// asks a USB adapter for low latency (no adapter is plugged in where they run).
#pragma once

namespace torvane {

using PosixOpenFn = int (*)(const char *path, int flags);
extern PosixOpenFn posix_open;

// ioctl(fd, request, arg) for TIOCGSERIAL and TIOCSSERIAL; `arg` points at a
// struct serial_struct.
using SerialIoctlFn = int (*)(int fd, unsigned long request, void *arg);
extern SerialIoctlFn posix_serial_ioctl;

} // namespace torvane
