/* The CM as its programs see it: memory map and peripheral registers.
 * Shared by the loader program (C, built with arm-none-eabi-gcc) and the
 * simulator's emulated CM (C++), so both sides always agree. */
#ifndef TORVANE_CM_HW_H
#define TORVANE_CM_HW_H

/* Boot RAM. The boot ROM keeps the first 1 KiB for itself and puts a loaded
 * program at CM_PROGRAM_BASE. */
#define CM_RAM_BASE 0x20000000u
#define CM_RAM_SIZE 0x00010000u /* 64 KiB */
#define CM_PROGRAM_BASE 0x20000400u

/* Flash: read like memory, changed only through the flash controller.
 * Its size is the controller's CM_FLASHC_SIZE register. */
#define CM_FLASH_BASE 0x5E000000u
#define CM_FLASH_SIZE_MAX 0x01000000u /* 16 MiB window */

/* UART to the host. Reading DATA takes the next received byte; writing it
 * sends one. The transmitter always has room at the emulated speed. */
#define CM_UART_BASE 0x40001000u
#define CM_UART_DATA 0x00u
#define CM_UART_STATUS 0x04u
#define CM_UART_RXNE 0x01u /* STATUS: a received byte is waiting */
#define CM_UART_TXE 0x02u  /* STATUS: room to send a byte */

/* Flash controller. Set ADDR (and DATA), then write CMD = KEY | op; BUSY is
 * set until the operation is over. ERR says the last operation was refused
 * (bad key, address outside the flash, program address not word aligned);
 * each new command clears it. Programming can only clear bits. */
#define CM_FLASHC_BASE 0x40002000u
#define CM_FLASHC_STATUS 0x00u
#define CM_FLASHC_ADDR 0x04u
#define CM_FLASHC_DATA 0x08u
#define CM_FLASHC_CMD 0x0Cu
#define CM_FLASHC_SIZE 0x10u   /* read only: flash size in bytes */
#define CM_FLASHC_SECTOR 0x14u /* read only: erase sector size in bytes */
#define CM_FLASHC_BUSY 0x01u   /* STATUS */
#define CM_FLASHC_ERR 0x02u    /* STATUS */
#define CM_FLASHC_KEY 0xA500u  /* CMD bits 15..8 must hold 0xA5 */
#define CM_FLASHC_ERASE 0x01u  /* CMD: erase the sector holding ADDR to 0xFF */
#define CM_FLASHC_PROGRAM 0x02u /* CMD: program the word DATA at ADDR */

#endif
