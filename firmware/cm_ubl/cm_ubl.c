/* CM_UBL: the CM's RAM loader. The boot ROM loads it at 0x20000400 and runs
 * it; it then takes an image from the host over the UART and writes it into
 * the CM's flash.
 *
 * Exchange (every checksum makes the bytes it covers add up to 0 mod 256):
 *   host: flash address (4, big-endian), block count B (2, big-endian), checksum
 *   CM:   ACK, or NAK (checksum wrong) or CAN (address or size refused,
 *         erase failed); the sectors the image covers are erased before ACK
 *   B times:
 *   host: 256 data bytes, checksum
 *   CM:   ACK once written and read back, NAK when the checksum is wrong (the
 *         same block is expected again), CAN when the flash failed (the
 *         transfer is over)
 * After the last block, or a refusal, the loader waits for a new header. */
#include <stdint.h>

#include "cm_hw.h"

#define ACK 0x06u
#define NAK 0x15u
#define CAN 0x18u

#define HEADER_BYTES 7u
#define BLOCK_BYTES 256u

/* Says what this is to anyone reading the CM's RAM or the resource. */
__attribute__((used)) static const char cm_ubl_id[] = "Torvane CM_UBL 1.0";

static inline uint32_t reg_read(uint32_t address)
{
    return *(volatile const uint32_t *)address;
}

static inline void reg_write(uint32_t address, uint32_t value)
{
    *(volatile uint32_t *)address = value;
}

static uint8_t uart_get(void)
{
    while (!(reg_read(CM_UART_BASE + CM_UART_STATUS) & CM_UART_RXNE)) {
    }
    return (uint8_t)reg_read(CM_UART_BASE + CM_UART_DATA);
}

static void uart_put(uint8_t byte)
{
    while (!(reg_read(CM_UART_BASE + CM_UART_STATUS) & CM_UART_TXE)) {
    }
    reg_write(CM_UART_BASE + CM_UART_DATA, byte);
}

static void receive(uint8_t *buffer, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        buffer[i] = uart_get();
}

static uint8_t sum8(const uint8_t *bytes, uint32_t count)
{
    uint8_t sum = 0;
    for (uint32_t i = 0; i < count; ++i)
        sum = (uint8_t)(sum + bytes[i]);
    return sum;
}

/* Runs one controller command; 1 when it was carried out. */
static int flash_command(uint32_t op, uint32_t address, uint32_t data)
{
    reg_write(CM_FLASHC_BASE + CM_FLASHC_ADDR, address);
    reg_write(CM_FLASHC_BASE + CM_FLASHC_DATA, data);
    reg_write(CM_FLASHC_BASE + CM_FLASHC_CMD, CM_FLASHC_KEY | op);
    uint32_t status;
    do
        status = reg_read(CM_FLASHC_BASE + CM_FLASHC_STATUS);
    while (status & CM_FLASHC_BUSY);
    return !(status & CM_FLASHC_ERR);
}

/* Erases every sector that [address, address + count) touches. */
static int flash_erase(uint32_t address, uint32_t count)
{
    uint32_t sector = reg_read(CM_FLASHC_BASE + CM_FLASHC_SECTOR);
    if (sector == 0)
        return 0;
    uint32_t end = address + count;
    for (uint32_t a = address - (address - CM_FLASH_BASE) % sector; a < end; a += sector) {
        if (!flash_command(CM_FLASHC_ERASE, a, 0))
            return 0;
    }
    return 1;
}

/* Programs one block word by word, then reads it back. */
static int flash_write_block(uint32_t address, const uint8_t *data)
{
    for (uint32_t i = 0; i < BLOCK_BYTES; i += 4) {
        uint32_t word = (uint32_t)data[i] | (uint32_t)data[i + 1] << 8 |
                        (uint32_t)data[i + 2] << 16 | (uint32_t)data[i + 3] << 24;
        if (!flash_command(CM_FLASHC_PROGRAM, address + i, word))
            return 0;
    }
    const volatile uint8_t *flash = (const volatile uint8_t *)address;
    for (uint32_t i = 0; i < BLOCK_BYTES; ++i) {
        if (flash[i] != data[i])
            return 0;
    }
    return 1;
}

/* Takes the blocks of one accepted header; returns when the transfer is over. */
static void take_blocks(uint32_t address, uint32_t blocks)
{
    uint8_t block[BLOCK_BYTES + 1];
    uint32_t k = 0;
    while (k < blocks) {
        receive(block, sizeof block);
        if (sum8(block, sizeof block) != 0) {
            uart_put(NAK);
            continue;
        }
        if (!flash_write_block(address + k * BLOCK_BYTES, block)) {
            uart_put(CAN);
            return;
        }
        uart_put(ACK);
        ++k;
    }
}

void cm_ubl_main(void) __attribute__((noreturn));

void cm_ubl_main(void)
{
    for (;;) {
        uint8_t header[HEADER_BYTES];
        receive(header, sizeof header);
        if (sum8(header, sizeof header) != 0) {
            uart_put(NAK);
            continue;
        }
        uint32_t address = (uint32_t)header[0] << 24 | (uint32_t)header[1] << 16 |
                           (uint32_t)header[2] << 8 | header[3];
        uint32_t blocks = (uint32_t)header[4] << 8 | header[5];
        uint32_t flash_blocks = reg_read(CM_FLASHC_BASE + CM_FLASHC_SIZE) / BLOCK_BYTES;
        /* Only whole images from the start of the flash: anything else is a
         * host for another device or a damaged header. */
        if (address != CM_FLASH_BASE || blocks == 0 || blocks > flash_blocks ||
            !flash_erase(address, blocks * BLOCK_BYTES)) {
            uart_put(CAN);
            continue;
        }
        uart_put(ACK);
        take_blocks(address, blocks);
    }
}
