// The PCH's eMMC controller (PCI 0:1A.0): an SD host controller with the
// standard register set behind BAR0 and the vendor's delay-line registers
// above it, and the eMMC commands and EXT_CSD fields the HS400 tuning uses.
// The board's model of the controller and its card (emu/devices/SdHost.h)
// decodes the same registers from this header.
//
//   MmioWrite32(HostBase + SD_HOST_ARGUMENT, EMMC_SWITCH_ARGUMENT(EXT_CSD_HS_TIMING, 1));
//   MmioWrite16(HostBase + SD_HOST_COMMAND, SD_HOST_COMMAND_WORD(EMMC_CMD_SWITCH) | ...);
#pragma once
#include "uefi/UefiBaseType.h"

// ---- Standard registers (offsets from BAR0) --------------------------------------------

#define SD_HOST_BLOCK_SIZE 0x04       // UINT16
#define SD_HOST_BLOCK_COUNT 0x06      // UINT16
#define SD_HOST_ARGUMENT 0x08         // UINT32
#define SD_HOST_TRANSFER_MODE 0x0C    // UINT16
#define SD_HOST_COMMAND 0x0E          // UINT16: writing it starts the command
#define SD_HOST_RESPONSE 0x10         // four UINT32
#define SD_HOST_BUFFER_DATA_PORT 0x20 // UINT32
#define SD_HOST_PRESENT_STATE 0x24    // UINT32
#define SD_HOST_HOST_CONTROL_1 0x28   // UINT8
#define SD_HOST_POWER_CONTROL 0x29    // UINT8
#define SD_HOST_CLOCK_CONTROL 0x2C    // UINT16
#define SD_HOST_TIMEOUT_CONTROL 0x2E  // UINT8
#define SD_HOST_SOFTWARE_RESET 0x2F   // UINT8
#define SD_HOST_NORMAL_STATUS 0x30    // UINT16, write 1 to clear
#define SD_HOST_ERROR_STATUS 0x32     // UINT16, write 1 to clear
#define SD_HOST_NORMAL_STATUS_ENABLE 0x34
#define SD_HOST_ERROR_STATUS_ENABLE 0x36
#define SD_HOST_NORMAL_SIGNAL_ENABLE 0x38
#define SD_HOST_ERROR_SIGNAL_ENABLE 0x3A
#define SD_HOST_HOST_CONTROL_2 0x3E    // UINT16
#define SD_HOST_CAPABILITIES 0x40      // UINT32
#define SD_HOST_CAPABILITIES_HIGH 0x44 // UINT32

// Transfer mode.
#define SD_HOST_TRANSFER_BLOCK_COUNT_ENABLE 0x02u
#define SD_HOST_TRANSFER_READ 0x10u

// Command: the index in bits 8-13, the response kind in bits 0-1, CRC
// (bit 3) and index (bit 4) checks, data present (bit 5).
#define SD_HOST_COMMAND_WORD(Index) ((UINT16)((Index) << 8))
#define SD_HOST_COMMAND_INDEX(Word) (((Word) >> 8) & 0x3F)
#define SD_HOST_RESPONSE_KIND_MASK 0x03u
#define SD_HOST_RESPONSE_NONE 0x00u
#define SD_HOST_RESPONSE_136 0x01u
#define SD_HOST_RESPONSE_48 0x02u
#define SD_HOST_RESPONSE_48_BUSY 0x03u
#define SD_HOST_COMMAND_CRC_CHECK 0x08u
#define SD_HOST_COMMAND_INDEX_CHECK 0x10u
#define SD_HOST_COMMAND_DATA_PRESENT 0x20u
// The command-word bits of each response type.
#define SD_HOST_RESPONSE_BITS_R1 0x1Au  // 48 bits, CRC and index checked
#define SD_HOST_RESPONSE_BITS_R1B 0x1Bu // the same with busy on DAT0
#define SD_HOST_RESPONSE_BITS_R2 0x09u  // 136 bits, CRC checked
#define SD_HOST_RESPONSE_BITS_R3 0x02u  // 48 bits, nothing checked

// Present state.
#define SD_HOST_PRESENT_COMMAND_INHIBIT 0x00000001u
#define SD_HOST_PRESENT_DATA_INHIBIT 0x00000002u
#define SD_HOST_PRESENT_BUFFER_WRITE_ENABLE 0x00000400u
#define SD_HOST_PRESENT_BUFFER_READ_ENABLE 0x00000800u
#define SD_HOST_PRESENT_DAT0 0x00100000u      // the level of DAT0: low while the card is busy
#define SD_HOST_PRESENT_DAT_LINES 0x00F00000u // DAT0-DAT3

// Clock control: the 10-bit divider N (SD clock = base / 2N, base when 0)
// in bits 8-15 (low eight) and 6-7 (high two).
#define SD_HOST_CLOCK_INTERNAL_ENABLE 0x0001u
#define SD_HOST_CLOCK_INTERNAL_STABLE 0x0002u
#define SD_HOST_CLOCK_SD_ENABLE 0x0004u
#define SD_HOST_BASE_CLOCK_HZ 200000000u
#define SD_HOST_MAX_DIVISOR 0x200u // base / 512
// The register value of divisor D (a power of two, at most 0x200).
#define SD_HOST_CLOCK_DIVIDER_BITS(D) ((UINT16)((((D)&0x1FEu) << 7) | (((D) >> 3) & 0x3FC0u)))

// Software reset.
#define SD_HOST_RESET_ALL 0x01u
#define SD_HOST_RESET_COMMAND 0x02u
#define SD_HOST_RESET_DATA 0x04u

// Normal status.
#define SD_HOST_NORMAL_COMMAND_COMPLETE 0x0001u
#define SD_HOST_NORMAL_TRANSFER_COMPLETE 0x0002u
#define SD_HOST_NORMAL_BUFFER_WRITE_READY 0x0010u
#define SD_HOST_NORMAL_BUFFER_READ_READY 0x0020u
#define SD_HOST_NORMAL_ERROR 0x8000u // any bit of the error status
#define SD_HOST_NORMAL_ALL 0x7FFFu
#define SD_HOST_NORMAL_CLEAR_ALL 0x60FFu
// Error status.
#define SD_HOST_ERROR_COMMAND_TIMEOUT 0x0001u
#define SD_HOST_ERROR_COMMAND_CRC 0x0002u
#define SD_HOST_ERROR_COMMAND_END_BIT 0x0004u
#define SD_HOST_ERROR_COMMAND_INDEX 0x0008u
#define SD_HOST_ERROR_DATA_TIMEOUT 0x0010u
#define SD_HOST_ERROR_DATA_CRC 0x0020u
#define SD_HOST_ERROR_ALL 0x13FFu

// Host control 2: the bus-speed (UHS) mode in bits 0-2.
#define SD_HOST_UHS_MODE_MASK 0x0007u
#define SD_HOST_UHS_SDR25 1  // high speed
#define SD_HOST_UHS_SDR104 3 // HS200 on eMMC
#define SD_HOST_UHS_DDR50 4
#define SD_HOST_UHS_HS400 5

// The upper half of the capabilities: bit 31 the controller runs HS400,
// bit 1 it runs SDR104 (HS200).
#define SD_HOST_CAPABILITY_HS400 0x80000000u
#define SD_HOST_CAPABILITY_SDR104 0x00000002u

// ---- Vendor registers ------------------------------------------------------------------

// Bit 29 of this control register is taken back when the tuning is given
// up before the card was switched.
#define SD_HOST_VENDOR_CONTROL 0x814
#define SD_HOST_VENDOR_CONTROL_HS400_TUNING 0x20000000u
#define SD_HOST_TX_DATA_DLL 0x825     // UINT8: transmit data delay line
#define SD_HOST_RX_STROBE_DLL_1 0x830 // UINT8: receive strobe delay lines, both
#define SD_HOST_RX_STROBE_DLL_2 0x831 // always programmed alike
// The span BAR0 decodes.
#define SD_HOST_REGISTER_SPACE 0x1000u

// ---- The eMMC side -----------------------------------------------------------------------

#define EMMC_CMD_SWITCH 6
#define EMMC_CMD_SEND_WRITE_PROT_TYPE 31
// SWITCH, write-byte access: EXT_CSD[Index] = Value.
#define EMMC_SWITCH_WRITE_BYTE 3u
#define EMMC_SWITCH_ARGUMENT(Index, Value)                                                         \
  ((UINT32)(EMMC_SWITCH_WRITE_BYTE << 24 | (UINT32)(Index) << 16 | (UINT32)(Value) << 8))
#define EMMC_SWITCH_ACCESS(Argument) (((Argument) >> 24) & 0x3u)
#define EMMC_SWITCH_INDEX(Argument) (((Argument) >> 16) & 0xFFu)
#define EMMC_SWITCH_VALUE(Argument) (((Argument) >> 8) & 0xFFu)

// EXT_CSD fields.
#define EXT_CSD_BUS_WIDTH 183
#define EXT_CSD_BUS_WIDTH_8_DDR 6
#define EXT_CSD_HS_TIMING 185
// HS_TIMING: the timing interface in bits 0-3, the driver strength in 4-7.
#define EXT_CSD_TIMING_MASK 0x0Fu
#define EXT_CSD_TIMING_HIGH_SPEED 1
#define EXT_CSD_TIMING_HS200 2
#define EXT_CSD_TIMING_HS400 3

// The write-protection type of a group (CMD31): two bits each, the
// addressed group's in the last of the eight bytes read.
#define EMMC_WRITE_PROT_TYPE_SIZE 8
#define EMMC_WRITE_PROT_TYPE_MASK 0x03u

// R1 card status: the bits that report an error (31, 30-19, 16, 15, 13
// and 7, SWITCH_ERROR).
#define EMMC_R1_ERROR_BITS 0xFFF9A080u
#define EMMC_R1_SWITCH_ERROR 0x00000080u
#define EMMC_R1_ILLEGAL_COMMAND 0x00400000u
#define EMMC_R1_READY_FOR_DATA 0x00000100u
#define EMMC_R1_STATE_TRANSFER (4u << 9)

// Response types of SdHostSendCommand.
#define SD_RESPONSE_NONE 0
#define SD_RESPONSE_R1 1
#define SD_RESPONSE_R1B 2
#define SD_RESPONSE_R2 3
#define SD_RESPONSE_R3 4
#define SD_RESPONSE_R4 5
#define SD_RESPONSE_R5 6
#define SD_RESPONSE_R5B 7
#define SD_RESPONSE_R6 8
#define SD_RESPONSE_R7 9

// DataDirection of SdHostSendCommand.
#define SD_DATA_NONE 0
#define SD_DATA_READ 1
