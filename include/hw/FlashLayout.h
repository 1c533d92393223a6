// The SPI flash as the processor sees it, 16 MiB mapped just below 4 GiB,
// and the fixed places in it that the firmware looks at: the ROM-info
// block, whose text names the ROM, and the quadword that marks a
// development ROM. The core's diagnostics read them; the board's flash
// (emu/devices/Flash.h) is programmed at the same addresses. The SMC's
// mailbox selector byte is in hw/SmcRegisters.h.
//
//   if (MmioRead64(ROM_INFO_BLOCK_ADDRESS) == ROM_INFO_SIGNATURE_0 &&
//       MmioRead64(ROM_INFO_BLOCK_ADDRESS + 8) == ROM_INFO_SIGNATURE_1)
//     ... the text lies from ROM_INFO_TEXT_ADDRESS up to ROM_INFO_TEXT_END
#pragma once

#define FLASH_BASE 0xFF000000ULL
#define FLASH_SIZE 0x01000000ULL

// The ROM-info block: a 16-byte signature, then at ROM_INFO_TEXT_ADDRESS a
// zero-terminated text whose searches stop at ROM_INFO_TEXT_END.
#define ROM_INFO_BLOCK_ADDRESS 0xFF21A000ULL
#define ROM_INFO_SIGNATURE_0 0x5E225F2E06697017ULL
#define ROM_INFO_SIGNATURE_1 0x0A729C39165894ADULL
#define ROM_INFO_TEXT_ADDRESS 0xFF21AB20ULL
#define ROM_INFO_TEXT_END 0xFF21AD20ULL

// A development ROM holds this quadword at this address.
#define DEVELOPMENT_ROM_MARKER_ADDRESS 0xFFFFFF80ULL
#define DEVELOPMENT_ROM_MARKER 0x7B30D1A46C2F9E07ULL
