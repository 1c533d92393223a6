// The controller's registers: 32-bit, at byte offsets in memory BAR 0, and
// the values the driver writes or looks for. The controller runs firmware
// on its own processor; many registers are the firmware's interface, and
// the 32-dword exchange window doubles as upload buffer before the
// firmware runs and as status words while it does.
#pragma once
#include "uefi/UefiBaseType.h"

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
