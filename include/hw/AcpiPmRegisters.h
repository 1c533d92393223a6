// The PCH's ACPI power-management I/O block at ABASE 0x1800: the PM1 event
// and control registers, the ACPI PM timer, SMI control and the GPE0
// block. The chipset driver powers the board off and locks SMIs through
// it, lib/smc and the TSC calibration time their waits on its PM timer,
// and the board's model of the block (emu/devices/AcpiPm.h) decodes the
// same registers from this header.
//
//   UINT32 Control = IoRead32(PCH_ACPI_IO_BASE + ACPI_PM1_CNT);
//   UINT32 Ticks = (IoRead32(PM_TIMER_PORT) - Start) & PM_TIMER_MASK;   // across a wrap
#pragma once

#define PCH_ACPI_IO_BASE 0x1800

// ---- Registers (offsets from ABASE) ----------------------------------------------------

#define ACPI_PM1_STS 0x00 // 16 bits, write one to clear
#define ACPI_PM1_EN 0x02  // 16 bits
#define ACPI_PM1_CNT 0x04 // 32 bits
#define ACPI_PM1_TMR 0x08 // 32 bits, read only
#define ACPI_SMI_EN 0x30  // 32 bits
#define ACPI_SMI_STS 0x34 // 32 bits, write one to clear
// GPE0: four dwords each of status (write one to clear) and enables, one
// bit per GPE 0-127.
#define ACPI_GPE0_STS 0x60
#define ACPI_GPE0_EN 0x70
#define ACPI_GPE0_DWORDS 4
#define ACPI_GPE0_EN_127_96 (ACPI_GPE0_EN + 12)

// ---- Bits ----------------------------------------------------------------------------------

#define ACPI_PM1_STS_TMR 0x0001u    // the PM timer's bit 23 has toggled
#define ACPI_PM1_STS_PWRBTN 0x0100u // the power button was pressed
#define ACPI_PM1_STS_WAK 0x8000u    // the board woke from a sleep state
#define ACPI_PM1_CNT_SCI_EN 0x1u
// Writing SLP_EN enters the sleep state in SLP_TYP (bits 10-12); SLP_EN
// itself always reads 0.
#define ACPI_PM1_CNT_SLP_TYP_SHIFT 10
#define ACPI_PM1_CNT_SLP_TYP_MASK (7u << ACPI_PM1_CNT_SLP_TYP_SHIFT)
#define ACPI_PM1_CNT_SLP_EN (1u << 13)
#define ACPI_SLP_TYP_S5 7u // soft off
#define ACPI_SMI_EN_GBL_SMI_EN 0x1u

// ---- The PM timer ---------------------------------------------------------------------------

// A free-running 24-bit counter at 3.579545 MHz, read as a dword: elapsed
// ticks are a difference masked to its width, which also counts a wrap
// through zero.
#define PM_TIMER_PORT (PCH_ACPI_IO_BASE + ACPI_PM1_TMR)
#define PM_TIMER_MASK 0xFFFFFFu
#define PM_TIMER_FREQUENCY 3579545u
