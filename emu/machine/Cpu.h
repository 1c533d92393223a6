// Processor state the firmware can see: control, debug and descriptor-table
// registers, XCR0, the interrupt flag, MSRs and CPUID. Defaults are those of
// an 8th/9th-generation desktop part (8 cores, 16 threads, 3.6 GHz TSC).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "lib/hal/DebugRegisters.h"
#include "lib/hal/HalMachine.h"

namespace emu {

struct CpuidRegs {
  uint32_t Eax = 0, Ebx = 0, Ecx = 0, Edx = 0;
};

// Architectural bits used by the machine itself.
constexpr uint64_t kCr4OsXsave = 1ULL << 18;
constexpr uint64_t kDr6Bs = 1ULL << 14;
constexpr uint64_t kRflagsTf = 1ULL << 8;
constexpr uint64_t kRflagsIf = 1ULL << 9;
constexpr uint64_t kRflagsRf = 1ULL << 16;

// The maximum non-turbo ratio MSR_PLATFORM_INFO reports unless the board
// sets another.
constexpr uint8_t kDefaultMaxNonTurboRatio = 36; // 3.6 GHz

class CpuState {
public:
  CpuState();

  uint64_t Cr0 = 0x80050033; // PG, AM, WP, NE, ET, MP, PE
  uint64_t Cr2 = 0;
  uint64_t Cr3 = 0x0000000000800000;
  uint64_t Cr4 = 0x00000660; // OSXMMEXCPT, OSFXSR, MCE, PAE; DE and OSXSAVE clear
  uint64_t Cr8 = 0;
  // DR0-DR3, DR6 and DR7; Dr[4] and Dr[5] hold nothing: DR4 and DR5 are
  // resolved to DR6 and DR7 on access (see DebugAliasUndefined).
  uint64_t Dr[8] = {0, 0, 0, 0, 0, 0, 0xFFFF0FF0, 0x400};
  uint64_t Xcr0 = 1; // x87 only until the firmware enables SSE/AVX state
  IA32_DESCRIPTOR Gdtr = {0x47, 0};
  IA32_DESCRIPTOR Idtr = {0, 0};
  uint16_t Ldtr = 0;
  uint16_t Tr = 0;
  bool InterruptFlag = false;

  // DR4 and DR5 alias DR6 and DR7 only while CR4.DE is clear; with CR4.DE
  // set the processor treats an access to them as an invalid opcode.
  bool DebugAliasUndefined(uint32_t Reg) const {
    return (Reg == HalRegDr4 || Reg == HalRegDr5) && (Cr4 & CR4_DE) != 0;
  }
  uint64_t ReadRegister(uint32_t Reg) const;
  // FALSE for a read-only register or a value the processor would refuse.
  bool WriteRegister(uint32_t Reg, uint64_t Value);

  // MSRs read back what was stored; hooks model the ones with behaviour.
  struct Msr {
    uint64_t Value = 0;
    bool ReadOnly = false;
    std::function<uint64_t()> OnRead;
    std::function<bool(uint64_t)> OnWrite; // FALSE refuses (#GP)
  };
  void SetMsr(uint32_t Index, uint64_t Value, bool ReadOnly = false);
  void HookMsr(uint32_t Index, std::function<uint64_t()> OnRead,
               std::function<bool(uint64_t)> OnWrite);
  void RemoveMsr(uint32_t Index) { Msrs_.erase(Index); }
  bool HasMsr(uint32_t Index) const { return Msrs_.count(Index) != 0; }
  bool ReadMsr(uint32_t Index, uint64_t *Value) const;
  bool WriteMsr(uint32_t Index, uint64_t Value);
  // Sets MSR_PLATFORM_INFO's ratio, keeping its other bits.
  void SetMaxNonTurboRatio(uint8_t Ratio);

  // CPUID: leaves listed with SubLeaf ~0 answer every sub-leaf. Leaf 1's
  // OSXSAVE bit and leaf 0xD's sizes follow CR4 and XCR0.
  void SetCpuid(uint32_t Leaf, uint32_t SubLeaf, CpuidRegs Regs);
  CpuidRegs Cpuid(uint32_t Leaf, uint32_t SubLeaf) const;
  // XCR0 bits the processor supports (x87, SSE, AVX, MPX).
  uint64_t SupportedXcr0 = 0x1F;

private:
  std::map<uint32_t, Msr> Msrs_;
  std::map<std::pair<uint32_t, uint32_t>, CpuidRegs> Cpuid_;
};

} // namespace emu
