// The programming sequence that strings the subjects together: reset hook,
// calibration, identification, image, erase/program/verify, quit.
#include "master_motor.h"

#include "master_texts.h"
#include "serial/console.h"

namespace torvane {

using namespace mtext;

// Runs the whole programming sequence and stops at the first step that fails. The order matters:
// placing the file's bytes and redirecting the vectors both use the blocks and tables in mcuInfo,
// so identification comes before them, and the picture is cleared before it is filled.
bool MasterMotor::master_download(const uint8_t *bytes, int count)
{
    if (hook_reset() < 0) {
        console_printf(ConsoleOut, "%s", kHookResetFail);
        return true;
    }
    if (calibrate_speed() < 0) {
        console_printf(ConsoleOut, "%s", kCalibrateFail);
        return true;
    }
    if (read_mcu_info() != LinkOk) {
        console_printf(ConsoleErr, "%s", kCantReadMcuInfo);
        console_printf(ConsoleErr, "%s", kSingleWire);
        return true;
    }
    print_mcu_info();
    clear_image();
    if (load_binary(bytes, count) != LinkOk)
        return true;
    if (redirect_vectors(mcuInfo.orig_vector_table, mcuInfo.user_vector_table) != LinkOk)
        return true;
    if (prg_mem() != LinkOk) {
        emit StatusSignal(Failed, 0);
        console_printf(ConsoleErr, "%s", kProgramMemoryFailed);
        return true;
    }
    // The result is not used: the target sends no reply to quit, and programming has already
    // succeeded.
    quit_bootloader();
    return false;
}

} // namespace torvane
