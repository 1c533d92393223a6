// Memory BARs decoded on the MMIO bus while the function enables them.
#include "emu/devices/PciBarFunction.h"

namespace emu {

PciBarFunction::PciBarFunction(MmioBus &Mmio, uint16_t VendorId, uint16_t DeviceId,
                               uint32_t ClassCode, uint8_t RevisionId)
    : PciFunction(VendorId, DeviceId, ClassCode, RevisionId), Mmio_(Mmio) {
  // Each window knows its owner and its BAR index, so an access the MMIO bus routes to it reaches
  // BarRead or BarWrite with that index.
  for (int I = 0; I < kPciBarCount; ++I) {
    Windows_[I].Owner = this;
    Windows_[I].Bar = I;
  }
}

PciBarFunction::~PciBarFunction() {
  // Every window is unmapped so that no bus entry is left pointing into the destroyed object.
  for (Window &W : Windows_)
    Mmio_.Unmap(&W);
}

void PciBarFunction::DefineMemoryBar(int Index, uint64_t Size, bool Is64) {
  DefineBar(Index, Size, false, Is64);
  Sizes_[Index] = Size;
  UpdateDecode();
}

uint64_t PciBarFunction::DecodedAt(int Index) const {
  return Index >= 0 && Index < kPciBarCount ? Windows_[Index].Base : 0;
}

// Only writes that touch a byte of the command register or of the six BARs re-evaluate the
// decoding.
void PciBarFunction::OnConfigWritten(uint16_t Offset, uint8_t Width, uint32_t Value) {
  (void)Value;
  // The command register, or any byte of the BARs.
  if ((Offset < kPciCommand + 2 && Offset + Width > kPciCommand) ||
      (Offset < PCI_BAR(kPciBarCount) && Offset + Width > PCI_BAR0))
    UpdateDecode();
}

void PciBarFunction::UpdateDecode() {
  bool Decode = (Get(kPciCommand, 2) & kPciCommandMemory) != 0;
  for (int I = 0; I < kPciBarCount; ++I) {
    Window &W = Windows_[I];
    // A BAR claims the bus only when memory decode is on, it has a size and BarAddress is nonzero.
    // A base that has not changed keeps its current mapping.
    uint64_t Want = Decode && Sizes_[I] != 0 ? BarAddress(I) : 0;
    if (Want == W.Base)
      continue;
    // The old range is unmapped before the new one is mapped, so a moved BAR never answers at both
    // ranges.
    Mmio_.Unmap(&W);
    W.Base = Want;
    if (Want != 0)
      Mmio_.Map(Want, Sizes_[I], &W);
  }
}

} // namespace emu
