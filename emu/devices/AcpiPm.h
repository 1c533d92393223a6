// The PCH's ACPI power-management I/O block at ABASE: PM1 event and control
// registers, the 24-bit PM timer, SMI control and the GPE0 block (their
// offsets and bits are in hw/AcpiPmRegisters.h).
//
// Nothing here runs on its own: the PM timer and TMR_STS are computed from
// the virtual clock when read, and SLP_EN acts at the write.
//
//   emu::AcpiPmBlock Pm(M, /*TimerStart=*/0xFFFF00);  // start near the wrap
//   Pm.Install(M.Ports());
#pragma once
#include <cstdint>
#include <vector>

#include "emu/machine/Bus.h"
#include "hw/AcpiPmRegisters.h"

namespace emu {

class Machine;

// One register of the block: its offset from ABASE and its size in bytes
// (0: no register holds the byte looked up).
struct AcpiPmRegister {
  uint16_t Offset;
  uint8_t Size;
};

// How an access of Width bytes at Offset falls on the block's registers.
// RegisterAt(offset) names the register that holds a byte; Piece(R, First,
// Count) is called for each run of Count bytes of the access, from its
// byte First on, that register R holds -- a byte that no register holds
// comes alone, with R.Size 0. FALSE, and no piece more, when RegisterAt
// names a register that does not hold the byte looked up: a wrong offset
// or size in the register table, on which the access would otherwise
// never get past that byte (or would read below the register).
template <typename Lookup, typename Visit>
bool SplitRegisterAccess(uint16_t Offset, uint8_t Width, Lookup RegisterAt, Visit Piece) {
  for (unsigned I = 0; I < Width;) {
    uint16_t At = (uint16_t)(Offset + I);
    AcpiPmRegister R = RegisterAt(At);
    if (R.Size == 0) {
      Piece(R, I, 1u);
      ++I;
      continue;
    }
    if (At < R.Offset || At >= R.Offset + R.Size)
      return false;
    unsigned First = I;
    while (I < Width && Offset + I < (unsigned)R.Offset + R.Size)
      ++I;
    Piece(R, First, I - First);
  }
  return true;
}

class AcpiPmBlock : public PortDevice {
public:
  // TimerStart is the PM timer's count at power-on (virtual time 0).
  AcpiPmBlock(Machine &M, uint32_t TimerStart = 0);

  // Claims the register groups: 0x1800-0x180B, 0x1830-0x1837, 0x1860-0x187F.
  void Install(PortBus &Ports);

  // The register that holds byte Offset of the block.
  static AcpiPmRegister RegisterAt(uint16_t Offset);

  uint32_t IoRead(uint16_t Port, uint8_t Width) override;
  void IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) override;

  // Host side, for tests and other devices.
  uint64_t TimerCount() const; // unwrapped count since power-on, start included
  uint32_t TimerValue() const { return (uint32_t)(TimerCount() & PM_TIMER_MASK); }
  uint16_t Pm1Status() const; // TMR_STS included
  uint16_t Pm1Enable() const { return Pm1En_; }
  uint32_t Pm1Control() const { return Pm1Cnt_; }
  uint32_t SmiEnable() const { return SmiEn_; }
  uint32_t SmiStatus() const { return SmiSts_; }
  uint32_t Gpe0Status(int Dword) const { return Gpe0Sts_[Dword]; }
  uint32_t Gpe0Enable(int Dword) const { return Gpe0En_[Dword]; }
  // Sets status bits as the hardware would (a power-button press, an SMI source, a GPE).
  void RaisePm1Status(uint16_t Bits) { Pm1Sts_ |= Bits; }
  void RaiseSmiStatus(uint32_t Bits) { SmiSts_ |= Bits; }
  void RaiseGpe(unsigned Gpe) {
    if (Gpe < 32 * ACPI_GPE0_DWORDS)
      Gpe0Sts_[Gpe / 32] |= 1u << (Gpe % 32);
  }
  // Sleep types requested through SLP_EN that did not end the run (all but
  // S5, and S5 too while power-off is swallowed), oldest first.
  const std::vector<uint8_t> &SleepRequests() const { return SleepRequests_; }
  // A board whose power-off does not take effect: S5 is only recorded.
  void SetSwallowPowerOff(bool On) { SwallowPowerOff_ = On; }

private:
  uint32_t ReadRegister(uint16_t Offset) const;
  // Mask selects the bytes of the register that the access wrote.
  void WriteRegister(uint16_t Offset, uint32_t Value, uint32_t Mask);
  [[noreturn]] void RegisterTableFault(uint16_t Port, uint8_t Width);

  Machine &M_;
  uint32_t TimerStart_;
  // TMR_STS is set once bit 23 of the count differs from what it was when
  // the status was last cleared (or at power-on).
  uint64_t TmrStsClearedAt_;
  uint16_t Pm1Sts_ = 0;
  uint16_t Pm1En_ = 0;
  uint32_t Pm1Cnt_ = 0;
  uint32_t SmiEn_ = 0;
  uint32_t SmiSts_ = 0;
  uint32_t Gpe0Sts_[ACPI_GPE0_DWORDS] = {};
  uint32_t Gpe0En_[ACPI_GPE0_DWORDS] = {};
  std::vector<uint8_t> SleepRequests_;
  bool SwallowPowerOff_ = false;
};

} // namespace emu
