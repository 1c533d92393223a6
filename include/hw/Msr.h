// The model-specific registers the firmware reads or writes and the board's
// processor model answers: their indices and the fields taken from them.
// Platform and core code reach them through lib/hal (AsmReadMsr64,
// AsmWriteMsr64); emu/machine's CpuState gives them their values.
//
//   UINT64 Info = AsmReadMsr64(MSR_PLATFORM_INFO);
//   UINT8 Ratio = (UINT8)((Info & MSR_PLATFORM_INFO_MAX_NON_TURBO_RATIO_MASK) >>
//                         MSR_PLATFORM_INFO_MAX_NON_TURBO_RATIO_SHIFT);
#pragma once

// The loaded microcode's revision (bits 32-63), printed whole in the crash
// report.
#define IA32_BIOS_SIGN_ID 0x8B

// MSR_PLATFORM_INFO: bits 15:8 hold the processor's maximum non-turbo ratio,
// the multiple of the 100 MHz bus clock it runs at without turbo.
#define MSR_PLATFORM_INFO 0xCE
#define MSR_PLATFORM_INFO_MAX_NON_TURBO_RATIO_SHIFT 8
#define MSR_PLATFORM_INFO_MAX_NON_TURBO_RATIO_MASK 0xFF00ull

// A platform register whose bit 0 the firmware sets as the last step of its
// ExitBootServices callback; what it means lies with the platform's code
// that reads it after the firmware.
#define MSR_PLATFORM_BOOT 0x2E7
