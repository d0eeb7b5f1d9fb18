// Every console text of the Master programmer, as the user sees it. The
// blanks, carriage returns and spellings are the tool's own; keep them.
#pragma once

namespace torvane {
namespace mtext {

// Flash image
constexpr char kAddressOutOfRange[] = "Address out of range \n";
// Unlike kAddressOutOfRange this text has no line feed of its own, so whatever is printed next
// continues on the same row.
constexpr char kAlreadyRedirected[] =
    "The S19 image also contains redirected vectors. The automatic redirection is skipped now.";

// Bootloader link
constexpr char kEraseBlk[] = "\nerase_blk: 0x%08lx\n";
// The lx conversions read unsigned long, so a uint32_t argument has to be cast, as the erase and
// program code does for its own addresses.
constexpr char kPrgBlk[] = "\nprg_blk: 0x%08lx-0x%08lx\n";
constexpr char kWaitingResetAck[] = "Waiting for HC(S)08 reset ACK (timeout: %ds)...\n";
// Ends in a blank without a line feed so that kGood, kOffKey or kIgnoring can finish the line, as
// in "received 0x3c (good).".
constexpr char kReceived[] = "received 0x%02x ";
constexpr char kGood[] = "(good).\n";
constexpr char kOffKey[] = "(off-key).\n";
constexpr char kIgnoring[] = "(ignoring).\n";
constexpr char kErrorSendingLockingAck[] = "Error sending locking ACK.\n";
// The leading carriage return puts each new count over the previous one instead of adding a row.
constexpr char kWaitingCountdown[] = "\rWaiting for HC(S)08/ColdFire/Kinetis reset ACK (timeout: %ds)...";
constexpr char kResetAckTimeout[] = "Error receiving reset ACK - TIMEOUT.\n";
constexpr char kCantSendTrimPulse[] = "Can't send trim pulse.\n";
constexpr char kPulseSent[] = "\rCalibration break pulse sent. Count: %d ";
// The line feed in front leaves the row that kPulseSent keeps rewriting, so the last count stays
// readable.
constexpr char kMaxAttempts[] =
    "\nThe maximum attemps reached to try calibrate clocks. Try again with diffrent baudrate settings.\n";
// The first value is the byte received and the second the byte expected; swapping them would still
// compile.
constexpr char kWrongCalibrate[] = "Wrong calibrate response (0x%02x, must be 0x%02x). Target is not calibrated.\n";
// The erase and program loops print this after flushing each progress text, so the next text
// starts on a row of its own.
constexpr char kNewLine[] = "\n";

// Identification
constexpr char kUnknownProtocol[] =
    "\n\nERROR! Unknown protocol version: [0x%02X,0x%02X]! \nCheck the bootloader package for update!\n\n";
constexpr char kSdidNotSupported[] =
    "\n\nWARNING! The SDID of the device [0x%03X] is not (yet) supported!\nCheck the bootloader package for update!\n\n";
// The arguments are the reported version and its name, the SDID, then the expected version and its
// name. Formats are not checked against each other, so this order has to match at the call.
constexpr char kProtocolMismatch[] =
    "\n\nWARNING! The protocol version [0x%02X] (%s) does not match the one associated\nwith the device with "
    "following SDID [0x%08X].\nProtocol version for given SDID should be [0x%02X] (%s).\nContinuing with reported "
    "protocol version anyway.\n\nSomething is screwed up, please report!\n\n\n";
// Takes the same arguments as kProtocolMismatch and differs only in showing the SDID with at least
// three digits instead of eight.
constexpr char kProtocolMismatchColdFire[] =
    "\n\nWARNING! The protocol version [0x%02X] (%s) does not match the one associated\nwith the device with "
    "following SDID [0x%03X].\nProtocol version for given SDID should be [0x%02X] (%s).\nContinuing with reported "
    "protocol version anyway.\n\nSomething is screwed up, please report!\n\n\n";
constexpr char kOldKinetis[] =
    "\n\nWARNING! The The device is using old style of Kinetis protocol. Please update device with latest "
    "bootloader sw!";
constexpr char kUnknownSeries[] =
    "This is not recognized series of Kinetis device. Becareful to use the tool with this device.";

// Kinetis descriptions
constexpr char kKinetisOld[] = "Kinetis - Old version of protocol.";
// kinetis_description falls back to this for a series number it has no format for.
constexpr char kKinetisUnknown[] = "Kinetis - Unknown version.";
// The two %c take the caller's separator, which lets one format give a single line or several. The
// two %s in brackets are the family and subfamily texts; the second may be empty, which leaves a
// blank before the bracket.
constexpr char kKinetisK[] = "Kinetis K%d%d [%s %s]%c SDID: 0x%08X [%s] rev:%u%c Package: %s.";
// Used when the family number is outside 1 to 7; the first %s is then a complete family name, so
// no numbers are passed.
constexpr char kKinetisKFirst[] = "%s%c SDID:0x%08X [%s] rev:%u%c Package: %s.";
// Compared with the K format this adds an SRAM text and a third separator. kKinetisM takes the
// same argument list, because one snprintf call picks between the two.
constexpr char kKinetisL[] = "Kinetis L%d%d [%s %s]%c SDID: 0x%08X [%s] rev:%u%c SRAM: %s%c Package: %s.";
// Leaves out the bracketed names for numbers that have no entry in the name tables, and shares its
// argument list with kKinetisMShort.
constexpr char kKinetisLShort[] = "Kinetis L%d%d%c SDID: 0x%08X [%s] rev:%u%c SRAM: %s%c Package: %s.";
constexpr char kKinetisM[] = "Kinetis M%d%d [%s %s]%c SDID: 0x%08X [%s] rev:%u%c SRAM: %s%c Package: %s.";
constexpr char kKinetisMShort[] = "Kinetis M%d%d%c SDID: 0x%08X [%s] rev:%u%c SRAM: %s%c Package: %s.";
// The xx is literal text: no family numbers are passed for this series or for kKinetisV, and both
// must keep the same arguments.
constexpr char kKinetisW[] = "Kinetis Wxx%c SDID: 0x%08X [%s] rev:%u%c SRAM: %s%c Package: %s.";
constexpr char kKinetisV[] = "Kinetis Vxx%c SDID: 0x%08X [%s] rev:%u%c SRAM: %s%c Package: %s.";

// Erase, program and verify, by address width: [0] 8 digits (4, 9),
// [1] 6 digits (6, 10), [2] 4 digits (1, 2, 3, 8).
constexpr const char *kErasing[3] = {"\rMemory block %d erasing: E 0x%08lX %ld%%",
                                     "\rMemory block %d erasing: E 0x%06lX %ld%%",
                                     "\rMemory block %d erasing: E 0x%04lX %ld%%"};
// The address is read as unsigned long and the percentage as long. The digit count is a minimum,
// so a larger address is printed in full rather than cut.
constexpr const char *kProgramming[3] = {"\rMemory programming block %d: W 0x%08lX %ld%%",
                                         "\rMemory programming block %d: W 0x%06lX %ld%%",
                                         "\rMemory programming block %d: W 0x%04lX %ld%%"};
// The four extra blanks make up for "reading" being four letters shorter than "programming", so
// the addresses of both lines stand in the same column.
constexpr const char *kReading[3] = {"\rMemory reading block %d:     R 0x%08lX %ld%%",
                                     "\rMemory reading block %d:     R 0x%06lX %ld%%",
                                     "\rMemory reading block %d:     R 0x%04lX %ld%%"};
constexpr const char *kCantErase[3] = {"Can't erase block %d at address 0x%08lX\n",
                                       "Can't erase block %d at address 0x%06lX\n",
                                       "Can't erase block %d at address 0x%04lX\n"};
// prg_area keeps a pointer to either this table or kCantRead and prints through it, so both need
// the same row order and the same arguments.
constexpr const char *kCantProgram[3] = {"Can't program block %d at address 0x%08lX\n",
                                         "Can't program block %d at address 0x%06lX\n",
                                         "Can't program block %d at address 0x%04lX\n"};
constexpr const char *kCantRead[3] = {"Can't read block %d at address 0x%08lX\n",
                                      "Can't read block %d at address 0x%06lX\n",
                                      "Can't read block %d at address 0x%04lX\n"};
// The address here is a plain %X, unlike the lX of the other tables, and is passed as a uint32_t
// without a cast.
constexpr const char *kVerifyFailed[3] = {
    "\nVerification failed at block %d, address 0x%08X, image: [0x%02X], MCU: [0x%02X]\n",
    "\nVerification failed at block %d, address 0x%06X, image: [0x%02X], MCU: [0x%02X]\n",
    "\nVerification failed at block %d, address 0x%04X, image: [0x%02X], MCU: [0x%02X]\n"};
// This is a format, so the percent sign is doubled. The blanks before the line feed overwrite what
// a longer text left on the same row.
constexpr const char *kBlockProgrammed[3] = {
    "\rMemory block %d programmed:              100%%                     \n",
    "\rMemory block %d programmed:             100%%                      \n",
    "\rMemory block %d programmed:                   100%%                \n"};
constexpr const char *kBlockVerified[3] = {
    "\rMemory block %d verified:                OK                    \n",
    "\rMemory block %d verified:               OK                     \n",
    "\rMemory block %d verified:                 OK                   \n"};
constexpr char kMemoryNotErased[] = "\rMemory is NOT erased.\n";
// Printed as an argument of "%s", not as a format, so a percent sign added here would not need
// doubling.
constexpr char kMemoryErased[] = "\rMemory is erased.                              \n";
// The second address is the exclusive end, one past the last image byte. A used range of 0x8000 to
// 0x80FF is shown as 0x00008000-0x00008100.
constexpr char kEraseArea[] = "erase_area: 0x%08lx-0x%08lx\n";
constexpr char kPrgArea[] = "prg_area: 0x%08lx-0x%08lx\n";
// Our own: a reply whose block sizes cannot be used.
constexpr char kZeroEraseSize[] = "Erase block size of memory block %d is 0: the target's reply cannot be used.\n";
// Printed before any row is sent, since a row size of 0 leaves no grid to walk.
constexpr char kZeroWriteSize[] = "Write block size of memory block %d is 0: the target's reply cannot be used.\n";

// Programming sequence
constexpr char kHookResetFail[] = "hook_reset fail\n";
constexpr char kCalibrateFail[] = "calibrate_speed fail\n";
constexpr char kCantReadMcuInfo[] = "Can't read MCU info. Could be protocol error.\n";
constexpr char kSingleWire[] = "(Or forgot to set single wire mode?)\n";
constexpr char kProgramMemoryFailed[] = "Program memory failed.\n";

// MCU info printout
constexpr char kInfoProtocol[] = "\nBootloader protocol version: 0x%02X (%s, ";
// The pieces from kInfoProtocol to kInfoSupported join into one line, such as "(S08, read command
// NOT supported)", with kInfoNot put in only for the negative case.
constexpr char kInfoReadCommand[] = "read command ";
constexpr char kInfoNot[] = "NOT ";
constexpr char kInfoSupported[] = "supported)\n";
constexpr char kInfoCrcProtocol[] = "CRC protocol ";
constexpr char kInfoVersionString[] = "Bootloader version string: %s\n";
constexpr char kInfoDevice[] = "System device ID: 0x%03X [%s] rev. %u\n";
constexpr char kInfoBlockCount[] = "Number of memory blocks: %u\n";
constexpr char kInfoEraseSize[] = "Erase block size: %3d bytes\n";
constexpr char kInfoWriteSize[] = "Write block size: %3d bytes\n";
// Four digits are a minimum here as well, so addresses above 0xFFFF come out longer.
constexpr char kInfoFlash[] = "Available flash memory: 0x%04X-0x%04X\n";
constexpr char kInfoOrigTable[] = "Original vector table: 0x%04X\n";
constexpr char kInfoUserTable[] = "Bootloader user table: 0x%04X\n";
constexpr char kInfoBootloaderData[] = "Bootloader data (hex): ";
// Meant for one byte at a time; the trailing blank separates it from the next.
constexpr char kInfoDataByte[] = "%02x ";
constexpr char kInfoBlock4[] = "Memory block #%u: 0x%04X-0x%04X\n";
constexpr char kInfoBlock6[] = "Memory block #%u: 0x%06X-0x%06X\n";
constexpr char kInfoBlock8[] = "Memory block #%u: 0x%08X-0x%08X\n";
// The end is fixed at 0xFFFF, so only the start of the table is passed.
constexpr char kInfoOrigRangeS08[] = "Original vector table: 0x%04X-0xFFFF\n";
constexpr char kInfoNewRangeS08[] = "New vector table:      0x%04X-0x%04X\n";
constexpr char kInfoOrigRange8[] = "Original vector table: 0x%08X-0x%08X\n";
constexpr char kInfoNewRange8[] = "New vector table: 0x%08X-0x%08X\n";
constexpr char kInfoNotRelocated[] = "Vector table not relocated\n";
constexpr char kInfoDeviceLine[] = "%s\n";
// One format holds the range and both sizes, so the block's sizes are passed together with its
// number and bounds.
constexpr char kInfoKinetisBlock[] =
    "Memory block #%u: 0x%08X-0x%08X\nErase block size: %3d bytes\nWrite block size: %3d bytes\n\n";

} // namespace mtext
} // namespace torvane
