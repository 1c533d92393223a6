// Processor defaults and the behaviour of the registers the firmware reads.
#include "emu/machine/Cpu.h"

#include "hw/Msr.h"

namespace emu {

namespace {
constexpr uint32_t kAllSubLeaves = ~0u;

constexpr uint32_t Chars(const char *S) {
  return (uint32_t)(uint8_t)S[0] | (uint32_t)(uint8_t)S[1] << 8 | (uint32_t)(uint8_t)S[2] << 16 |
         (uint32_t)(uint8_t)S[3] << 24;
}
} // namespace

CpuState::CpuState() {
  // Basic leaves of a six-core-and-up desktop part, family 6 model 0x9E.
  SetCpuid(0, kAllSubLeaves, {0x16, Chars("Genu"), Chars("ntel"), Chars("ineI")});
  SetCpuid(1, kAllSubLeaves, {0x000906EC, 0x00100800, 0x7FFAFBFF, 0xBFEBFBFF});
  SetCpuid(2, kAllSubLeaves, {0x76036301, 0, 0, 0x00C30000});
  // Deterministic cache parameters: L1d, L1i, L2, L3.
  SetCpuid(4, 0, {0x1C004121, 0x01C0003F, 0x0000003F, 0});
  SetCpuid(4, 1, {0x1C004122, 0x01C0003F, 0x0000003F, 0});
  SetCpuid(4, 2, {0x1C004143, 0x00C0003F, 0x000003FF, 0});
  SetCpuid(4, 3, {0x1C03C163, 0x03C0003F, 0x00003FFF, 6});
  SetCpuid(4, 4, {0, 0, 0, 0});
  SetCpuid(5, kAllSubLeaves, {0x40, 0x40, 3, 0x00142120});
  SetCpuid(6, kAllSubLeaves, {0x000027F7, 2, 9, 0});
  SetCpuid(7, 0, {0, 0x029C6FBF, 0, 0x9C002400});
  SetCpuid(0xA, kAllSubLeaves, {0x07300404, 0, 0, 0x00000603});
  // Extended topology: 2 threads per core, 16 logical processors.
  SetCpuid(0xB, 0, {1, 2, 0x100, 0});
  SetCpuid(0xB, 1, {4, 16, 0x201, 0});
  SetCpuid(0xB, 2, {0, 0, 2, 0});
  // XSAVE components: AVX, MPX bound registers and bound config.
  SetCpuid(0xD, 0, {0x1F, 0x240, 0x440, 0});
  SetCpuid(0xD, 1, {0xF, 0x240, 0, 0});
  SetCpuid(0xD, 2, {0x100, 0x240, 0, 0});
  SetCpuid(0xD, 3, {0x40, 0x3C0, 0, 0});
  SetCpuid(0xD, 4, {0x40, 0x400, 0, 0});
  // TSC/crystal ratio (crystal not enumerated: 24 MHz) and base/max/bus MHz.
  SetCpuid(0x15, kAllSubLeaves, {2, 300, 0, 0});
  SetCpuid(0x16, kAllSubLeaves, {3600, 5000, 100, 0});
  SetCpuid(0x80000000, kAllSubLeaves, {0x80000008, 0, 0, 0});
  SetCpuid(0x80000001, kAllSubLeaves, {0, 0, 0x121, 0x2C100800});
  // Brand string "Virtual x86-64 Desktop CPU @ 3.60GHz".
  SetCpuid(0x80000002, kAllSubLeaves, {Chars("Virt"), Chars("ual "), Chars("x86-"), Chars("64 D")});
  SetCpuid(0x80000003, kAllSubLeaves, {Chars("eskt"), Chars("op C"), Chars("PU @"), Chars(" 3.6")});
  SetCpuid(0x80000004, kAllSubLeaves, {Chars("0GHz"), 0, 0, 0});
  SetCpuid(0x80000006, kAllSubLeaves, {0, 0, 0x01006040, 0});
  SetCpuid(0x80000007, kAllSubLeaves, {0, 0, 0, 0x100});  // invariant TSC
  SetCpuid(0x80000008, kAllSubLeaves, {0x3027, 0, 0, 0}); // 39 physical, 48 linear bits

  SetMsr(0x17, 0x0004000000000000ULL, true); // IA32_PLATFORM_ID
  SetMsr(0x1B, 0xFEE00900);                  // IA32_APIC_BASE: enabled, BSP
  SetMsr(0x35, 0x00080010, true);            // core and thread count
  SetMsr(0x3A, 0x5);                         // IA32_FEATURE_CONTROL: locked, VMX
  SetMsr(0x3B, 0);                           // IA32_TSC_ADJUST
  SetMsr(0xE2, 0x1E000008);                  // package C-state configuration
  SetMsr(0xE7, 0);                           // MPERF
  SetMsr(0xE8, 0);                           // APERF
  SetMsr(0xFE, 0x1D0A, true);                // MTRR capabilities
  SetMsr(0x198, 0x2400, true);               // IA32_PERF_STATUS
  SetMsr(0x199, 0x2400);                     // IA32_PERF_CTL
  SetMsr(0x1A0, 0x850089);                   // IA32_MISC_ENABLE
  SetMsr(0x1A2, 0x00640000);                 // temperature target: TjMax 100
  SetMsr(0x1AD, 0x2F2F2F2F30303232ULL);      // turbo ratio limits
  SetMsr(0x1D9, 0);                          // IA32_DEBUGCTL
  SetMsr(0x277, 0x0007040600070406ULL);      // IA32_PAT
  SetMsr(0x2FF, 0xC06);                      // MTRR default type: enabled, WB
  SetMsr(0x606, 0x000A0E03, true);           // RAPL power unit
  SetMsr(0x610, 0x0042812800DD8118ULL);      // package power limit
  SetMsr(0xC0000080, 0xD00);                 // EFER: NXE, LMA, LME
  // The microcode revision, which the crash report prints.
  SetMsr(IA32_BIOS_SIGN_ID, 0x000000CA00000000ULL);
  // Platform info: the minimum ratio 8 (bits 47:40), programmable turbo
  // ratio and TDP limits (bits 28, 29), and the maximum non-turbo ratio,
  // which a board may change.
  SetMsr(MSR_PLATFORM_INFO, 0x0000080030000000ULL);
  SetMaxNonTurboRatio(kDefaultMaxNonTurboRatio);
}

void CpuState::SetMaxNonTurboRatio(uint8_t Ratio) {
  uint64_t PlatformInfo = 0;
  ReadMsr(MSR_PLATFORM_INFO, &PlatformInfo);
  SetMsr(MSR_PLATFORM_INFO, (PlatformInfo & ~MSR_PLATFORM_INFO_MAX_NON_TURBO_RATIO_MASK) |
                                (uint64_t)Ratio << MSR_PLATFORM_INFO_MAX_NON_TURBO_RATIO_SHIFT);
}

uint64_t CpuState::ReadRegister(uint32_t Reg) const {
  switch (Reg) {
  case HalRegCr0:
    return Cr0;
  case HalRegCr2:
    return Cr2;
  case HalRegCr3:
    return Cr3;
  case HalRegCr4:
    return Cr4;
  case HalRegCr8:
    return Cr8;
  case HalRegDr0:
    return Dr[0];
  case HalRegDr1:
    return Dr[1];
  case HalRegDr2:
    return Dr[2];
  case HalRegDr3:
    return Dr[3];
  case HalRegDr4:
  case HalRegDr6:
    return Dr[6];
  case HalRegDr5:
  case HalRegDr7:
    return Dr[7];
  case HalRegXcr0:
    return Xcr0;
  case HalRegLdtr:
    return Ldtr;
  case HalRegTr:
    return Tr;
  default:
    return 0;
  }
}

bool CpuState::WriteRegister(uint32_t Reg, uint64_t Value) {
  switch (Reg) {
  case HalRegCr0:
    Cr0 = Value;
    return true;
  case HalRegCr2:
    Cr2 = Value;
    return true;
  case HalRegCr3:
    Cr3 = Value;
    return true;
  case HalRegCr4:
    Cr4 = Value;
    return true;
  case HalRegCr8:
    Cr8 = Value & 0xF;
    return true;
  case HalRegDr0:
    Dr[0] = Value;
    return true;
  case HalRegDr1:
    Dr[1] = Value;
    return true;
  case HalRegDr2:
    Dr[2] = Value;
    return true;
  case HalRegDr3:
    Dr[3] = Value;
    return true;
  // DR6 and DR7 keep their fixed bits as the processor does.
  case HalRegDr4:
  case HalRegDr6:
    Dr[6] = (Value & 0x0000E00F) | 0xFFFF0FF0;
    return true;
  case HalRegDr5:
  case HalRegDr7:
    Dr[7] = (Value & 0xFFFF2BFF) | DR7_RESERVED_ONE;
    return true;
  case HalRegXcr0:
    // XSETBV refuses x87 off, unsupported bits, and AVX without SSE.
    if ((Value & 1) == 0 || (Value & ~SupportedXcr0) != 0 || ((Value & 4) && !(Value & 2)))
      return false;
    Xcr0 = Value;
    return true;
  default:
    return false;
  }
}

void CpuState::SetMsr(uint32_t Index, uint64_t Value, bool ReadOnly) {
  Msr &M = Msrs_[Index];
  M.Value = Value;
  M.ReadOnly = ReadOnly;
}

void CpuState::HookMsr(uint32_t Index, std::function<uint64_t()> OnRead,
                       std::function<bool(uint64_t)> OnWrite) {
  Msr &M = Msrs_[Index];
  M.OnRead = std::move(OnRead);
  M.OnWrite = std::move(OnWrite);
}

bool CpuState::ReadMsr(uint32_t Index, uint64_t *Value) const {
  auto It = Msrs_.find(Index);
  if (It == Msrs_.end())
    return false;
  *Value = It->second.OnRead ? It->second.OnRead() : It->second.Value;
  return true;
}

bool CpuState::WriteMsr(uint32_t Index, uint64_t Value) {
  auto It = Msrs_.find(Index);
  if (It == Msrs_.end())
    return false;
  if (It->second.OnWrite)
    return It->second.OnWrite(Value);
  if (It->second.ReadOnly)
    return false;
  It->second.Value = Value;
  return true;
}

void CpuState::SetCpuid(uint32_t Leaf, uint32_t SubLeaf, CpuidRegs Regs) {
  Cpuid_[{Leaf, SubLeaf}] = Regs;
}

CpuidRegs CpuState::Cpuid(uint32_t Leaf, uint32_t SubLeaf) const {
  CpuidRegs R;
  auto It = Cpuid_.find({Leaf, SubLeaf});
  if (It == Cpuid_.end())
    It = Cpuid_.find({Leaf, kAllSubLeaves});
  if (It != Cpuid_.end())
    R = It->second;
  if (Leaf == 1) {
    // OSXSAVE mirrors CR4.OSXSAVE.
    R.Ecx = (R.Ecx & ~(1u << 27)) | ((Cr4 & kCr4OsXsave) ? 1u << 27 : 0);
  } else if (Leaf == 0xD && (SubLeaf == 0 || SubLeaf == 1)) {
    // Size of the save area for the components enabled in XCR0.
    uint32_t Size = 0x240;
    if (Xcr0 & 4)
      Size = 0x340;
    if (Xcr0 & 8)
      Size = 0x400;
    if (Xcr0 & 0x10)
      Size = 0x440;
    R.Ebx = Size;
  }
  return R;
}

} // namespace emu
