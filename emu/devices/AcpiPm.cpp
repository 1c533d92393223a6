// ACPI power-management block: register decoding, the lazily computed PM
// timer and TMR_STS, and sleep requests (S5 ends the run as a power-off).
#include "emu/devices/AcpiPm.h"

#include <cstdio>
#include <string>

#include "emu/machine/Machine.h"

namespace emu {

AcpiPmBlock::AcpiPmBlock(Machine &M, uint32_t TimerStart)
    : M_(M), TimerStart_(TimerStart & PM_TIMER_MASK) {
  TmrStsClearedAt_ = TimerCount();
}

void AcpiPmBlock::Install(PortBus &Ports) {
  // Separate claims per register group, so that the gaps between them stay
  // unclaimed (all ones) as on the chipset.
  Ports.Map(PCH_ACPI_IO_BASE + ACPI_PM1_STS, PCH_ACPI_IO_BASE + ACPI_PM1_TMR + 3, this);
  Ports.Map(PCH_ACPI_IO_BASE + ACPI_SMI_EN, PCH_ACPI_IO_BASE + ACPI_SMI_STS + 3, this);
  Ports.Map(PCH_ACPI_IO_BASE + ACPI_GPE0_STS,
            PCH_ACPI_IO_BASE + ACPI_GPE0_EN + 4 * ACPI_GPE0_DWORDS - 1, this);
}

uint64_t AcpiPmBlock::TimerCount() const {
  return M_.Time().Ticks(kPmTimerHz) + TimerStart_;
}

uint16_t AcpiPmBlock::Pm1Status() const {
  uint16_t Status = Pm1Sts_;
  if ((TimerCount() >> 23) != (TmrStsClearedAt_ >> 23))
    Status |= ACPI_PM1_STS_TMR;
  return Status;
}

AcpiPmRegister AcpiPmBlock::RegisterAt(uint16_t Offset) {
  if (Offset < ACPI_PM1_EN)
    return {ACPI_PM1_STS, 2};
  if (Offset < ACPI_PM1_CNT)
    return {ACPI_PM1_EN, 2};
  if (Offset < ACPI_PM1_TMR)
    return {ACPI_PM1_CNT, 4};
  if (Offset < ACPI_PM1_TMR + 4)
    return {ACPI_PM1_TMR, 4};
  if (Offset >= ACPI_SMI_EN && Offset < ACPI_SMI_STS + 4)
    return {(uint16_t)(Offset & ~3u), 4};
  if (Offset >= ACPI_GPE0_STS && Offset < ACPI_GPE0_EN + 4 * ACPI_GPE0_DWORDS)
    return {(uint16_t)(Offset & ~3u), 4};
  return {Offset, 0};
}

uint32_t AcpiPmBlock::ReadRegister(uint16_t Offset) const {
  switch (Offset) {
  case ACPI_PM1_STS:
    return Pm1Status();
  case ACPI_PM1_EN:
    return Pm1En_;
  case ACPI_PM1_CNT:
    return Pm1Cnt_; // SLP_EN always reads 0
  case ACPI_PM1_TMR:
    return TimerValue();
  case ACPI_SMI_EN:
    return SmiEn_;
  case ACPI_SMI_STS:
    return SmiSts_;
  }
  if (Offset >= ACPI_GPE0_STS && Offset < ACPI_GPE0_EN)
    return Gpe0Sts_[(Offset - ACPI_GPE0_STS) / 4];
  return Gpe0En_[(Offset - ACPI_GPE0_EN) / 4];
}

void AcpiPmBlock::WriteRegister(uint16_t Offset, uint32_t Value, uint32_t Mask) {
  uint32_t Bits = Value & Mask;
  switch (Offset) {
  case ACPI_PM1_STS:
    if (Bits & ACPI_PM1_STS_TMR)
      TmrStsClearedAt_ = TimerCount();
    Pm1Sts_ &= (uint16_t)~Bits;
    return;
  case ACPI_PM1_EN:
    Pm1En_ = (uint16_t)((Pm1En_ & ~Mask) | Bits);
    return;
  case ACPI_PM1_TMR:
    if (M_.Tracing())
      M_.TraceLine("write to the read-only PM timer dropped");
    return;
  case ACPI_SMI_EN:
    SmiEn_ = (SmiEn_ & ~Mask) | Bits;
    return;
  case ACPI_SMI_STS:
    SmiSts_ &= ~Bits;
    return;
  case ACPI_PM1_CNT: {
    uint32_t New = (Pm1Cnt_ & ~Mask) | Bits;
    Pm1Cnt_ = New & ~ACPI_PM1_CNT_SLP_EN;
    if ((Bits & ACPI_PM1_CNT_SLP_EN) == 0)
      return;
    uint8_t Type = (uint8_t)((New & ACPI_PM1_CNT_SLP_TYP_MASK) >> ACPI_PM1_CNT_SLP_TYP_SHIFT);
    if (M_.Tracing())
      M_.TraceLine("PM1 control %#x: sleep type %u", New, Type);
    if (Type == ACPI_SLP_TYP_S5 && !SwallowPowerOff_) {
      // A static message: EndRun leaves this frame without unwinding it.
      static const char kPowerOff[] = "power-off through PM1 control (sleep type S5)";
      M_.EndRun(Outcome::ResetShutdown, (int)New, kPowerOff);
    }
    SleepRequests_.push_back(Type);
    return;
  }
  }
  if (Offset >= ACPI_GPE0_STS && Offset < ACPI_GPE0_EN)
    Gpe0Sts_[(Offset - ACPI_GPE0_STS) / 4] &= ~Bits;
  else
    Gpe0En_[(Offset - ACPI_GPE0_EN) / 4] = (Gpe0En_[(Offset - ACPI_GPE0_EN) / 4] & ~Mask) | Bits;
}

// An access may cover part of a register or run across two: each register
// is read once (so the bytes of one timer read agree) and written once with
// a mask of the bytes the access covered. Bytes outside any register read
// all ones and drop writes, as unclaimed ports do.
uint32_t AcpiPmBlock::IoRead(uint16_t Port, uint8_t Width) {
  uint16_t Offset = (uint16_t)(Port - PCH_ACPI_IO_BASE);
  uint32_t Result = 0;
  bool Decoded = SplitRegisterAccess(
      Offset, Width, RegisterAt, [&](AcpiPmRegister R, unsigned First, unsigned Count) {
        if (R.Size == 0) {
          Result |= 0xFFu << (8 * First);
          return;
        }
        uint32_t Value = ReadRegister(R.Offset);
        for (unsigned I = First; I < First + Count; ++I)
          Result |= ((Value >> (8 * (Offset + I - R.Offset))) & 0xFF) << (8 * I);
      });
  if (!Decoded)
    RegisterTableFault(Port, Width);
  return Result;
}

void AcpiPmBlock::IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) {
  uint16_t Offset = (uint16_t)(Port - PCH_ACPI_IO_BASE);
  bool Decoded = SplitRegisterAccess(Offset, Width, RegisterAt,
                                     [&](AcpiPmRegister R, unsigned First, unsigned Count) {
                                       if (R.Size == 0)
                                         return;
                                       uint32_t Bits = 0, Mask = 0;
                                       for (unsigned I = First; I < First + Count; ++I) {
                                         unsigned Shift = 8 * (Offset + I - R.Offset);
                                         Bits |= ((Value >> (8 * I)) & 0xFF) << Shift;
                                         Mask |= 0xFFu << Shift;
                                       }
                                       WriteRegister(R.Offset, Bits, Mask);
                                     });
  if (!Decoded)
    RegisterTableFault(Port, Width);
}

// The model itself is wrong, not the firmware: the run ends as a host
// fault that says so.
void AcpiPmBlock::RegisterTableFault(uint16_t Port, uint8_t Width) {
  // Static: EndRun leaves this frame without unwinding it.
  static char Message[128];
  snprintf(Message, sizeof Message,
           "the ACPI PM block's register table names a register that does not hold a byte of "
           "the %u-byte access at port %#x",
           Width, Port);
  M_.EndRun(Outcome::HostFault, 0, Message);
}

} // namespace emu
