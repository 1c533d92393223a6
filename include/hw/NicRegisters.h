// The controller's registers: 32-bit, at byte offsets in memory BAR 0, and
// the values the driver writes or looks for. The controller runs firmware
// on its own processor; many registers are the firmware's interface, and
// the 32-dword exchange window doubles as upload buffer before the
// firmware runs and as status words while it does.
#pragma once
#include "uefi/UefiBaseType.h"

// The PCI function: the maker's vendor id (also its subsystem vendor id on
// the maker's own boards), and the registers in memory BAR 0.
#define NIC_VENDOR_ID 0x1D6Au
#define NIC_BAR_INDEX 0

// ---- Global control, identity and firmware --------------------------------------

#define NIC_REG_GLOBAL_CONTROL 0x0000
#define NIC_GLOBAL_RESET_MASK 0x0000C000u    // bits 14-15
#define NIC_GLOBAL_RESET_REQUEST 0x00008000u // value 2 in bits 14-15: soft reset
#define NIC_REG_MAC_FEED 0x0014              // bits 0-15 feed the fallback MAC address
#define NIC_REG_FIRMWARE_VERSION 0x0018      // 0 while no firmware runs
#define NIC_FIRMWARE_MAJOR_SHIFT 24

// ---- Firmware RAM window ---------------------------------------------------------

#define NIC_REG_FW_RAM_COMMAND 0x0200
#define NIC_FW_RAM_READ 0x8000u       // reads one dword at the address
#define NIC_FW_RAM_BUSY 0x0100u       // bit 8 while the read is under way
#define NIC_REG_FW_RAM_ADDRESS 0x0208 // advances by 4 after each dword read
#define NIC_REG_FW_RAM_DATA 0x020C
#define NIC_REG_FW_RAM_SEMAPHORE 0x03A8 // read non-zero: taken; write 1: released
#define NIC_FW_RAM_RELEASE 1u

// ---- Exchange window and firmware status words ----------------------------------

#define NIC_REG_WINDOW 0x0300 // 32 dwords, 0x0300-0x037C
#define NIC_WINDOW_DWORDS 32
#define NIC_REG_PHY_STATUS 0x0340
#define NIC_PHY_READY 0x0001u          // bit 0: the PHY's firmware runs
#define NIC_PHY_DONE 0x0002u           // bit 1: the PHY start ended, ready or not
#define NIC_PHY_WANTS_IMAGE 0x0200u    // bit 9: the PHY asks for its firmware
#define NIC_REG_MAILBOX_ADDRESS 0x0360 // firmware-RAM address of the mailbox
#define NIC_REG_IDENTITY_BASE 0x0364   // firmware-RAM base of the identity data
#define NIC_IDENTITY_MAC_OFFSET 0xA0   // two dwords: the MAC address
#define NIC_REG_LINK_CONFIG 0x0368
#define NIC_REG_LINK_STATE_V1 0x036C // link up when above 0xFFFF
#define NIC_LINK_V1_UP_ABOVE 0xFFFFu
#define NIC_REG_LINK_STATE_V2 0x0370 // link bits 0xF20; bits 0-15 feed the fallback MAC
#define NIC_LINK_V2_MASK 0x0F20u

// ---- Upload and boot -----------------------------------------------------------

#define NIC_REG_UPLOAD_ADDRESS 0x0380 // device address of the upload
#define NIC_REG_UPLOAD_COMMAND 0x0384
#define NIC_UPLOAD_GO 0x80000000u  // | dword count: a chunk; alone: start
#define NIC_UPLOAD_CHUNK_DWORDS 32 // controller chunks fill the window
#define NIC_PHY_CHUNK_DWORDS 16    // PHY chunks leave the status words alone
#define NIC_HANDSHAKE_CONTINUE 0xAAAAAAAAu
#define NIC_HANDSHAKE_DONE 0x55555555u
#define NIC_HANDSHAKE_FAILED 0x66666666u
#define NIC_REG_BOOT_STATUS 0x0388 // low 16 bits
#define NIC_BOOT_STATUS_MASK 0xFFFFu
#define NIC_BOOT_STATUS_RESETTING 0xDEADu // written by the driver
#define NIC_BOOT_STATUS_LOADER_READY 0xABBAu
#define NIC_BOOT_STATUS_WANTS_FIRMWARE 0xF1A7u
#define NIC_REG_RESET_ACK 0x03A0 // written 1 during a soft reset
#define NIC_REG_BOOT_CONTROL 0x0404
#define NIC_BOOT_LOADER_PREPARE 0xE1u
#define NIC_BOOT_LOADER_RESTART 0x40E0u
#define NIC_BOOT_HOLD 0x80E0u
#define NIC_BOOT_HARD_RESET 0x180E0u
#define NIC_BOOT_RUN 0xE0u
#define NIC_REG_RESET_NO_LOADER 0x0520 // written 1 during a reset without boot loader
#define NIC_REG_RESET_STATUS 0x0704
#define NIC_RESET_IN_PROGRESS 0x06000000u // the whole register, before reset ends
#define NIC_RESET_DONE 0x00000010u        // bit 4
#define NIC_REG_RESET_SCRATCH 0x32A8      // written 0 during a soft reset

// ---- Blocks ------------------------------------------------------------------------

// Block controls: bit 29 keeps the block out of a soft reset and must be
// cleared before one.
#define NIC_REG_SYS_BLOCK_CONTROL 0x4000
#define NIC_REG_RX_BLOCK_CONTROL 0x5000
#define NIC_REG_TX_BLOCK_CONTROL 0x7000
#define NIC_BLOCK_RESET_DISABLE (1u << 29)

#define NIC_REG_INTERRUPT_ENABLE 0x2060 // bits 0-2: receive, transmit, command
#define NIC_INTERRUPT_MASK 0x7u

// ---- Receive and transmit ---------------------------------------------------------

#define NIC_REG_RX_FILTER_CONTROL 0x5100
#define NIC_RX_FILTER_L2_PROMISCUOUS (1u << 3)
#define NIC_REG_UNICAST_FILTER0_LOW 0x5110  // MAC bytes 2-5, byte 2 in bits 24-31
#define NIC_REG_UNICAST_FILTER0_HIGH 0x5114 // bits 0-15 bytes 0-1 (byte 0 in 8-15)
#define NIC_UNICAST_FILTER_MAC_MASK 0x0000FFFFu
#define NIC_UNICAST_FILTER_ENABLE (1u << 31)
#define NIC_REG_RX_TAIL 0x5B10
#define NIC_RX_TAIL_MASK 0x1FFFu // bits 0-12
#define NIC_REG_TX_RING_CONTROL 0x7C08
#define NIC_TX_RING_ENABLE (1u << 31)

// ---- Engine reset and the rings' set-up ---------------------------------------------

// Bit 31 starts a reset of the receive and transmit engines and reads 1
// until the controller has finished it; bit 29 is cleared first.
#define NIC_REG_ENGINE_RESET 0x2300
#define NIC_ENGINE_RESET_HOLD (1u << 29)
#define NIC_ENGINE_RESET_START (1u << 31)
// Written 0x800000B8 then 0xB8 around the rings' set-up.
#define NIC_REG_ENGINE_CONFIG 0x8920
#define NIC_ENGINE_CONFIG_LATCH 0x800000B8u
#define NIC_ENGINE_CONFIG_RUN 0x000000B8u

// Receive set-up values, written as they stand.
#define NIC_BLOCK_CONTROL_BIT6 (1u << 6) // cleared in the receive and transmit block controls
#define NIC_REG_RX_SETUP_5040 0x5040
#define NIC_RX_SETUP_5040_VALUE 0x000F0000u
#define NIC_REG_RX_SETUP_5280 0x5280
#define NIC_RX_SETUP_5280_BIT (1u << 1)
#define NIC_REG_RX_SETUP_5700 0x5700
#define NIC_RX_SETUP_5700_VALUE 0x100u
#define NIC_RX_SETUP_5700_ENABLE (1u << 0)
#define NIC_REG_RX_SETUP_5710 0x5710 // and 0x5720, 0x5730, 0x5740
#define NIC_REG_RX_SETUP_5714 0x5714 // and 0x5724, 0x5734, 0x5744
#define NIC_RX_SETUP_STRIDE 0x10
#define NIC_RX_SETUP_COUNT 4
#define NIC_RX_SETUP_5710_VALUE 0x20u
#define NIC_RX_SETUP_5714_VALUE 0x839A0066u
#define NIC_RX_FILTER_BIT0 (1u << 0)
#define NIC_RX_FILTER_FIELD_12 0x00007000u // bits 12-14
#define NIC_RX_FILTER_FIELD_12_VALUE 0x00001000u
#define NIC_RX_FILTER_FIELD_16 0xFFFF0000u // bits 16-31
#define NIC_RX_FILTER_FIELD_16_VALUE 0x00010000u

// Descriptor rings: base (bits 7-31 of the low half, and the high half),
// control (size in eights of descriptors in bits 3-12, enable in bit 31),
// head and tail indices (bits 0-12).
#define NIC_REG_RX_RING_BASE_LOW 0x5B00
#define NIC_REG_RX_RING_BASE_HIGH 0x5B04
#define NIC_REG_RX_RING_CONTROL 0x5B08
#define NIC_REG_RX_BUFFER_SIZE 0x5B18
#define NIC_RX_BUFFER_SIZE_MASK 0x1Fu // bits 0-4, in units of 1 KiB
#define NIC_RX_BUFFER_SIZE_UNIT 1024u
#define NIC_REG_TX_RING_BASE_LOW 0x7C00
#define NIC_REG_TX_RING_BASE_HIGH 0x7C04
#define NIC_REG_TX_HEAD 0x7C0C
#define NIC_REG_TX_TAIL 0x7C10
#define NIC_RING_BASE_LOW_KEEP 0x7Fu // bits 0-6 belong to the register
#define NIC_RING_SIZE_MASK 0x1FF8u   // bits 3-12
#define NIC_RING_SIZE_SHIFT 3
#define NIC_RING_SIZE_UNIT 8 // descriptors
#define NIC_RING_ENABLE (1u << 31)
#define NIC_RING_INDEX_MASK 0x1FFFu // bits 0-12

// Transmit set-up values, written as they stand.
#define NIC_REG_TX_SETUP_7040 0x7040
#define NIC_TX_SETUP_7040_VALUE 0x10000u
#define NIC_REG_TX_SETUP_7900 0x7900
#define NIC_TX_SETUP_7900_ENABLE (1u << 0)
#define NIC_TX_SETUP_7900_BIT2 (1u << 2)
#define NIC_TX_SETUP_7900_BIT8 (1u << 8)
#define NIC_REG_TX_SETUP_7910 0x7910 // 0x79n0, n = 1-4
#define NIC_REG_TX_SETUP_7914 0x7914 // 0x79n4
#define NIC_TX_SETUP_STRIDE 0x10
#define NIC_TX_SETUP_COUNT 4
#define NIC_TX_SETUP_79N0_MASK 0xFFu // bits 0-7
#define NIC_TX_SETUP_79N0_VALUE 0xA0u
#define NIC_TX_SETUP_79N4_HIGH_MASK 0x1FFF0000u // bits 16-28
#define NIC_TX_SETUP_79N4_HIGH_VALUE (0x39Au << 16)
#define NIC_TX_SETUP_79N4_LOW_MASK 0x1FFFu // bits 0-12
#define NIC_TX_SETUP_79N4_LOW_VALUE 0x66u
#define NIC_REG_TX_SETUP_7C18 0x7C18
#define NIC_TX_SETUP_7C18_MASK 0x7F00u // bits 8-14
#define NIC_TX_SETUP_7C18_VALUE 0x0100u
#define NIC_REG_TX_SETUP_7C1C 0x7C1C
#define NIC_TX_SETUP_7C1C_KEEP 0x3u // bits 0-1 kept, the rest cleared
#define NIC_REG_TX_SETUP_7C20 0x7C20

// Link configuration by firmware major version.
#define NIC_LINK_CONFIG_V1_LOW 2u
#define NIC_LINK_CONFIG_V2_KEEP 0xFFFFF0DFu
