// The PCI bus stand-in: handles, device paths and EFI_PCI_IO_PROTOCOL for
// the functions of the machine's configuration space.
#include "emu/standins/PciBus.h"

#include <cstdio>
#include <cstring>

#include "emu/devices/PciBarFunction.h"
#include "emu/machine/Machine.h"
#include "emu/standins/Internal.h"
#include "hw/Pci.h"
#include "uefi/Guids.h"

namespace emu::standins {

namespace {

// Publishes a handle for each present PCI function of the current Machine, with a PciRoot/Pci
// device path and an EFI_PCI_IO_PROTOCOL whose members find their PciIoDevice by the protocol's
// address. Installation sizes each function's memory BARs and places them in the window set by
// ConfigurePciBus before the handle appears; memory reads and writes then go through the machine's
// MMIO at the placed base, while config accesses go to the function directly. Map records
// host-to-device ranges on the device, and the function's DMA window resolves device addresses
// through those records until Unmap. Counters and failure counts on PciIoDevice let tests observe
// calls and force errors.
constexpr uint16_t kPciConfigSpaceSize = 4096;
// Bit 0 of a BAR marks it as I/O space.
constexpr uint32_t kBarIo = 0x1;
// Mapping tokens: opaque values, looked up, never dereferenced.
constexpr uint64_t kMappingTokenBase = 0x7A00'0000'0000ULL;

Machine &M() {
  return Machine::Current();
}

// A linear search of PciBus().Devices; a protocol pointer that is none of theirs gives null, and
// the member then fails with EFI_INVALID_PARAMETER.
PciIoDevice *Record(EFI_PCI_IO_PROTOCOL *This) {
  return FindPciIo(This);
}

// Element size of a width, and whether the device address or the buffer
// stays put: FIFO widths keep the address, fill widths keep the buffer.
struct Access {
  uint64_t Size;
  bool AdvanceAddress;
  bool AdvanceBuffer;
};

bool DecodeWidth(EFI_PCI_IO_PROTOCOL_WIDTH Width, Access *A) {
  if (Width >= EfiPciIoWidthMaximum)
    return false;
  // Width & 3 is the log of the element size in the plain, FIFO and fill groups alike:
  // EfiPciIoWidthFifoUint32 gives 4 bytes, a fixed address and a moving buffer;
  // EfiPciIoWidthFillUint16 gives 2 bytes, a moving address and a fixed buffer.
  A->Size = 1ULL << (Width & 3);
  A->AdvanceAddress = Width < EfiPciIoWidthFifoUint8 || Width >= EfiPciIoWidthFillUint8;
  A->AdvanceBuffer = Width < EfiPciIoWidthFillUint8;
  return true;
}

// The bytes of a window that Count elements at Offset touch must lie in a
// window of Size bytes, aligned to the element. Checked in an order that
// cannot overflow: a huge Count or Offset would otherwise wrap past the end.
bool FitsWindow(const Access &A, uint64_t Offset, uint64_t Count, uint64_t Size) {
  if (Count == 0 || Offset % A.Size != 0 || Offset > Size)
    return false;
  // A fixed address touches one element whatever Count is. Example: 4-byte elements at offset 8 of
  // a 16-byte window leave room for (16 - 8) / 4 = 2, so Count 3 fails while a FIFO of any Count
  // passes.
  uint64_t Span = A.AdvanceAddress ? Count : 1;
  if (Span > (Size - Offset) / A.Size)
    return false;
  return true;
}

// The Size bytes fill the low end of V on a little-endian host; the rest stay zero.
uint64_t LoadElement(const uint8_t *Buffer, uint64_t Size) {
  uint64_t V = 0;
  memcpy(&V, Buffer, Size);
  return V;
}

void StoreElement(uint8_t *Buffer, uint64_t Size, uint64_t V) {
  memcpy(Buffer, &V, Size);
}

EFI_STATUS MemAccess(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                     UINT64 Offset, UINTN Count, VOID *Buffer, bool Write) {
  PciIoDevice *D = Record(This);
  Access A;
  // BarIndex is bounded by the six BAR slots; a BAR that is I/O, unplaced (Base 0) or too small
  // for the access also fails.
  if (D == nullptr || Buffer == nullptr || !DecodeWidth(Width, &A) || BarIndex >= 6)
    return EFI_INVALID_PARAMETER;
  const PciBar &Bar = D->Bars[BarIndex];
  if (Bar.Io || Bar.Base == 0 || !FitsWindow(A, Offset, Count, Bar.Size))
    return EFI_INVALID_PARAMETER;
  uint8_t *Data = (uint8_t *)Buffer;
  uint64_t Address = Bar.Base + Offset;
  for (UINTN I = 0; I < Count; ++I) {
    // A read across PCIe takes about a microsecond; the machine's events
    // and interrupts run as the time passes.
    M().Tick(kPciMemAccessPs);
    // MemAccesses counts elements, not calls: a Count of 8 adds 8.
    ++D->MemAccesses;
    if (Write)
      M().Mmio().Write(Address, (uint8_t)A.Size, LoadElement(Data, A.Size));
    else
      StoreElement(Data, A.Size, M().Mmio().Read(Address, (uint8_t)A.Size));
    if (A.AdvanceAddress)
      Address += A.Size;
    if (A.AdvanceBuffer)
      Data += A.Size;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MemRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                          UINT8 BarIndex, UINT64 Offset, UINTN Count, VOID *Buffer) {
  return MemAccess(This, Width, BarIndex, Offset, Count, Buffer, false);
}

EFI_STATUS EFIAPI MemWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                           UINT8 BarIndex, UINT64 Offset, UINTN Count, VOID *Buffer) {
  return MemAccess(This, Width, BarIndex, Offset, Count, Buffer, true);
}

// The board has no I/O window: no I/O BAR is ever placed.
EFI_STATUS EFIAPI IoAccess(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                           UINT8 BarIndex, UINT64 Offset, UINTN Count, VOID *Buffer) {
  (void)This, (void)Width, (void)BarIndex, (void)Offset, (void)Count, (void)Buffer;
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS ConfigAccess(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                        UINTN Count, VOID *Buffer, bool Write) {
  PciIoDevice *D = Record(This);
  Access A;
  // Config accesses are at most 4 bytes wide and must fit the 4096-byte space, which is why At can
  // be 16 bits.
  if (D == nullptr || Buffer == nullptr || !DecodeWidth(Width, &A) || A.Size > 4 ||
      !FitsWindow(A, Offset, Count, kPciConfigSpaceSize))
    return EFI_INVALID_PARAMETER;
  uint8_t *Data = (uint8_t *)Buffer;
  uint16_t At = (uint16_t)Offset;
  for (UINTN I = 0; I < Count; ++I) {
    M().Tick(M().Costs().MmioPs);
    if (Write)
      D->Function->ConfigWrite(At, (uint8_t)A.Size, (uint32_t)LoadElement(Data, A.Size));
    else
      StoreElement(Data, A.Size, D->Function->ConfigRead(At, (uint8_t)A.Size));
    if (A.AdvanceAddress)
      At = (uint16_t)(At + A.Size);
    if (A.AdvanceBuffer)
      Data += A.Size;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                          UINTN Count, VOID *Buffer) {
  return ConfigAccess(This, Width, Offset, Count, Buffer, false);
}

EFI_STATUS EFIAPI PciWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                           UINT32 Offset, UINTN Count, VOID *Buffer) {
  return ConfigAccess(This, Width, Offset, Count, Buffer, true);
}

EFI_STATUS EFIAPI PollUnsupported(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64,
                                  UINT64, UINT64, UINT64, UINT64 *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI CopyMemUnsupported(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8,
                                     UINT64, UINT8, UINT64, UINTN) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Map(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_OPERATION Operation,
                      VOID *HostAddress, UINTN *NumberOfBytes, EFI_PHYSICAL_ADDRESS *DeviceAddress,
                      VOID **Mapping) {
  PciIoDevice *D = Record(This);
  if (D == nullptr || Operation >= EfiPciIoOperationMaximum || HostAddress == nullptr ||
      NumberOfBytes == nullptr || DeviceAddress == nullptr || Mapping == nullptr)
    return EFI_INVALID_PARAMETER;
  // The host address serves as the physical address; the device sees it at Host + kPciDmaOffset,
  // and both ends of the range are checked against wrapping first.
  uint64_t Host = (uint64_t)HostAddress;
  // The range and its device address must not wrap.
  if (*NumberOfBytes > UINT64_MAX - Host || Host + *NumberOfBytes > UINT64_MAX - kPciDmaOffset)
    return EFI_INVALID_PARAMETER;
  // A pending forced failure is used up before any mapping is made; MapFailures counts the calls
  // still to fail with MapFailure.
  if (D->MapFailures != 0) {
    --D->MapFailures;
    return D->MapFailure;
  }
  uint64_t Bytes = *NumberOfBytes;
  // MapLimit, when not 0, shortens the mapping and the caller sees the shorter *NumberOfBytes, as
  // with a partial map.
  if (D->MapLimit != 0 && Bytes > D->MapLimit)
    Bytes = D->MapLimit;
  // Tokens start at kMappingTokenBase + 16 and step by 16 per map on this device, so each is
  // non-null and distinct among the device's mappings; Unmap and PciDeviceToHost find mappings by
  // them.
  uint64_t Token = kMappingTokenBase + 16 * ++D->NextToken;
  D->Mappings[Token] = PciMapping{Operation, Host, Host + kPciDmaOffset, Bytes};
  *NumberOfBytes = Bytes;
  *DeviceAddress = Host + kPciDmaOffset;
  *Mapping = (VOID *)Token;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Unmap(EFI_PCI_IO_PROTOCOL *This, VOID *Mapping) {
  PciIoDevice *D = Record(This);
  // An unknown or already removed token fails; after the erase, DMA to that range no longer
  // resolves.
  if (D == nullptr || D->Mappings.erase((uint64_t)Mapping) == 0)
    return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

constexpr uint64_t kBufferAttributes = EFI_PCI_IO_ATTRIBUTE_MEMORY_WRITE_COMBINE |
                                       EFI_PCI_IO_ATTRIBUTE_MEMORY_CACHED |
                                       EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;

EFI_STATUS EFIAPI AllocateBuffer(EFI_PCI_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE Type,
                                 EFI_MEMORY_TYPE MemoryType, UINTN Pages, VOID **HostAddress,
                                 UINT64 Attributes) {
  PciIoDevice *D = Record(This);
  // Only any-address and max-address allocations of boot or runtime data are accepted.
  if (D == nullptr || HostAddress == nullptr ||
      (Type != AllocateAnyPages && Type != AllocateMaxAddress) ||
      (MemoryType != EfiBootServicesData && MemoryType != EfiRuntimeServicesData))
    return EFI_INVALID_PARAMETER;
  // Attribute bits other than write-combine, cached and dual address cycle give EFI_UNSUPPORTED.
  if ((Attributes & ~kBufferAttributes) != 0)
    return EFI_UNSUPPORTED;
  if (D->AllocateFailures != 0) {
    --D->AllocateFailures;
    return D->AllocateFailure;
  }
  // Below 4 GiB unless the caller takes 64-bit device addresses.
  EFI_PHYSICAL_ADDRESS Address = 0xFFFFFFFF;
  // AllocateMaxAddress takes Address as the highest allowed, so 0xFFFFFFFF keeps the buffer below
  // 4 GiB; with dual address cycle, AllocateAnyPages is used instead.
  EFI_ALLOCATE_TYPE How = (Attributes & EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE) != 0
                              ? AllocateAnyPages
                              : AllocateMaxAddress;
  EFI_STATUS Status = StandIns().BootServices->AllocatePages(How, MemoryType, Pages, &Address);
  if (EFI_ERROR(Status))
    return Status;
  // Buffers maps base to page count so FreeBuffer can refuse an address or a count it did not hand
  // out.
  D->Buffers[Address] = Pages;
  *HostAddress = (VOID *)Address;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreeBuffer(EFI_PCI_IO_PROTOCOL *This, UINTN Pages, VOID *HostAddress) {
  PciIoDevice *D = Record(This);
  if (D == nullptr)
    return EFI_INVALID_PARAMETER;
  auto It = D->Buffers.find((uint64_t)HostAddress);
  if (It == D->Buffers.end() || It->second != Pages)
    return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = StandIns().BootServices->FreePages(It->first, Pages);
  // The record is dropped only when FreePages succeeds, so a failed free can be tried again.
  if (!EFI_ERROR(Status))
    D->Buffers.erase(It);
  return Status;
}

EFI_STATUS EFIAPI Flush(EFI_PCI_IO_PROTOCOL *This) {
  PciIoDevice *D = Record(This);
  if (D == nullptr)
    return EFI_INVALID_PARAMETER;
  // Flush only counts calls; memory accesses here are not buffered.
  ++D->Flushes;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus, UINTN *Device,
                              UINTN *Function) {
  PciIoDevice *D = Record(This);
  if (D == nullptr || Segment == nullptr || Bus == nullptr || Device == nullptr ||
      Function == nullptr)
    return EFI_INVALID_PARAMETER;
  *Segment = 0;
  *Bus = D->Location.Bus;
  *Device = D->Location.Device;
  *Function = D->Location.Function;
  return EFI_SUCCESS;
}

// I/O, memory and bus master live in the command register; the 64-bit
// device-address attribute has no bit there and is kept here.
uint64_t CurrentAttributes(const PciIoDevice &D) {
  // Example: a command register with only the memory and bus-master bits set reads back as MEMORY
  // | BUS_MASTER, plus DUAL_ADDRESS_CYCLE when D holds it.
  uint32_t Command = D.Function->Get(kPciCommand, 2);
  return ((Command & kPciCommandIo) ? EFI_PCI_IO_ATTRIBUTE_IO : 0) |
         ((Command & kPciCommandMemory) ? EFI_PCI_IO_ATTRIBUTE_MEMORY : 0) |
         ((Command & kPciCommandBusMaster) ? EFI_PCI_IO_ATTRIBUTE_BUS_MASTER : 0) |
         (D.DualAddressCycle ? EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE : 0);
}

void SetAttributes(PciIoDevice &D, uint64_t Attributes) {
  // Other command-register bits are kept; only I/O, memory and bus master are rewritten, with one
  // MMIO tick for the config write.
  uint32_t Command = D.Function->Get(kPciCommand, 2) &
                     ~(uint32_t)(kPciCommandIo | kPciCommandMemory | kPciCommandBusMaster);
  if (Attributes & EFI_PCI_IO_ATTRIBUTE_IO)
    Command |= kPciCommandIo;
  if (Attributes & EFI_PCI_IO_ATTRIBUTE_MEMORY)
    Command |= kPciCommandMemory;
  if (Attributes & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER)
    Command |= kPciCommandBusMaster;
  D.DualAddressCycle = (Attributes & EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE) != 0;
  M().Tick(M().Costs().MmioPs);
  D.Function->ConfigWrite(kPciCommand, 2, Command);
}

EFI_STATUS EFIAPI Attributes(EFI_PCI_IO_PROTOCOL *This,
                             EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation, UINT64 Attributes,
                             UINT64 *Result) {
  PciIoDevice *D = Record(This);
  if (D == nullptr || Operation >= EfiPciIoAttributeOperationMaximum)
    return EFI_INVALID_PARAMETER;
  // Get and Supported only fill *Result; the other operations change attributes.
  switch (Operation) {
  case EfiPciIoAttributeOperationGet:
  case EfiPciIoAttributeOperationSupported:
    if (Result == nullptr)
      return EFI_INVALID_PARAMETER;
    *Result = Operation == EfiPciIoAttributeOperationGet ? CurrentAttributes(*D)
                                                         : kPciSupportedAttributes;
    return EFI_SUCCESS;
  default:
    break;
  }
  // Unsupported bits are refused before a forced failure is used up.
  if ((Attributes & ~kPciSupportedAttributes) != 0)
    return EFI_UNSUPPORTED;
  if (D->AttributeFailures != 0) {
    --D->AttributeFailures;
    return D->AttributeFailure;
  }
  uint64_t Now = CurrentAttributes(*D);
  // Set replaces, Enable adds and Disable clears: with MEMORY on, Enable of BUS_MASTER gives both,
  // and Disable of MEMORY gives neither.
  SetAttributes(*D, Operation == EfiPciIoAttributeOperationSet      ? Attributes
                    : Operation == EfiPciIoAttributeOperationEnable ? Now | Attributes
                                                                    : Now & ~Attributes);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetBarAttributes(EFI_PCI_IO_PROTOCOL *, UINT8, UINT64 *, VOID **) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SetBarAttributes(EFI_PCI_IO_PROTOCOL *, UINT64, UINT8, UINT64 *, UINT64 *) {
  return EFI_UNSUPPORTED;
}

// Sizes each BAR (decode off meanwhile, so that the all-ones probe claims
// nothing) and places memory BARs in the window, aligned to their size.
void PlaceBars(PciBusStandIn &Bus, PciIoDevice &D) {
  PciFunction &F = *D.Function;
  // The command register is saved here and written back at the end, after decode was off for the
  // probe.
  uint32_t Command = F.Get(kPciCommand, 2);
  // A bridge has two BARs; its next registers are bus numbers and windows.
  uint8_t Layout = F.Get(PCI_HEADER_TYPE, 1) & PCI_HEADER_LAYOUT_MASK;
  // Header layouts other than device and bridge get no BARs.
  int Bars = Layout == PCI_HEADER_LAYOUT_DEVICE ? 6 : Layout == PCI_HEADER_LAYOUT_BRIDGE ? 2 : 0;
  F.ConfigWrite(kPciCommand, 2, Command & ~(uint32_t)(kPciCommandIo | kPciCommandMemory));
  for (int I = 0; I < Bars; ++I) {
    uint16_t Offset = (uint16_t)PCI_BAR(I);
    uint32_t Original = F.ConfigRead(Offset, 4);
    bool Io = (Original & kBarIo) != 0;
    // A 64-bit memory BAR takes the next slot for its high half, so in the last slot it is sized
    // as 32-bit.
    bool Is64 = !Io && (Original & PCI_BAR_MEMORY_TYPE_MASK) == PCI_BAR_MEMORY_64 && I < Bars - 1;
    F.ConfigWrite(Offset, 4, 0xFFFFFFFF);
    // The low type bits are masked off, and a 32-bit BAR gets all-ones high bits so the size is
    // worked in 64 bits. Example: a probe of 0xFFFFF000 gives Mask 0xFFFFFFFFFFFFF000 and Size
    // 0x1000; a probe of 0 gives Size 0, an unused BAR.
    uint64_t Mask = F.ConfigRead(Offset, 4) & (Io ? ~3u : ~0xFu);
    if (Is64) {
      F.ConfigWrite(PCI_BAR(I + 1), 4, 0xFFFFFFFF);
      Mask |= (uint64_t)F.ConfigRead(PCI_BAR(I + 1), 4) << 32;
    } else {
      Mask |= 0xFFFFFFFF00000000ULL;
    }
    uint64_t Size = Mask == 0xFFFFFFFF00000000ULL ? 0 : ~Mask + 1;
    F.ConfigWrite(Offset, 4, Original);
    PciBar &Bar = D.Bars[I];
    Bar.Size = Size;
    Bar.Io = Io;
    if (Size != 0 && !Io) {
      // The base is the window's next free byte rounded up to the BAR size, a power of two.
      // Example: a window at 0x80000000 with 0x1800 used and a 0x1000 BAR gives 0x80002000, and
      // WindowUsed becomes 0x3000; the gap before it is not reused.
      uint64_t Base = (Bus.WindowBase + Bus.WindowUsed + Size - 1) & ~(Size - 1);
      if (Base + Size <= Bus.WindowBase + Bus.WindowSize) {
        Bar.Base = Base;
        Bus.WindowUsed = Base + Size - Bus.WindowBase;
        // The original low word's type bits are kept beside the new base.
        F.ConfigWrite(Offset, 4, (uint32_t)Base | (Original & 0xF));
        if (Is64)
          F.ConfigWrite(PCI_BAR(I + 1), 4, (uint32_t)(Base >> 32));
      } else {
        // A BAR that does not fit keeps Base 0, so memory access through it fails, and the problem
        // is listed on the bus.
        char Problem[96];
        snprintf(Problem, sizeof Problem,
                 "%02x:%02x.%x BAR %d (%#llx bytes) does not fit the window", D.Location.Bus,
                 D.Location.Device, D.Location.Function, I, (unsigned long long)Size);
        Bus.Problems.push_back(Problem);
      }
    }
    // Skips the slot that held the high half.
    if (Is64)
      ++I;
  }
  F.ConfigWrite(kPciCommand, 2, Command);
}

void BuildPath(PciIoDevice &D) {
  // The path is PciRoot(bus)/Pci(device,function) and an end node, built in the device record that
  // the handle's device path points to.
  D.Path.Root.Header = {ACPI_DEVICE_PATH, ACPI_DP, {sizeof(ACPI_HID_DEVICE_PATH), 0}};
  D.Path.Root.HID = EISA_PNP_ID(0x0A03);
  D.Path.Root.UID = D.Location.Bus;
  D.Path.Pci.Header = {HARDWARE_DEVICE_PATH, HW_PCI_DP, {sizeof(PCI_DEVICE_PATH), 0}};
  D.Path.Pci.Function = D.Location.Function;
  D.Path.Pci.Device = D.Location.Device;
  D.Path.End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {END_DEVICE_PATH_LENGTH, 0}};
}

} // namespace

PciBusStandIn &PciBus() {
  // Never destroyed: a run that ends by EndRun or exit may be inside a member.
  static PciBusStandIn *State = new PciBusStandIn;
  return *State;
}

void ConfigurePciBus(uint64_t WindowBase, uint64_t WindowSize) {
  PciBus().WindowBase = WindowBase;
  PciBus().WindowSize = WindowSize;
}

EFI_STATUS EFIAPI InstallPciBusStandIn(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  // The system table is bound first; Installed is set before the loop, so a second call fails with
  // EFI_ALREADY_STARTED even after a partial install.
  EFI_STATUS Status = internal::BindSystemTable(SystemTable, false);
  if (Status != EFI_SUCCESS)
    return Status;
  PciBusStandIn &Bus = PciBus();
  if (Bus.Installed)
    return EFI_ALREADY_STARTED;
  Bus.Installed = true;
  EFI_STATUS First = EFI_SUCCESS;
  for (const PciLocation &L : M().Pci().Present()) {
    auto D = std::make_unique<PciIoDevice>();
    D->Protocol = {PollUnsupported,
                   PollUnsupported,
                   {MemRead, MemWrite},
                   {IoAccess, IoAccess},
                   {PciRead, PciWrite},
                   CopyMemUnsupported,
                   Map,
                   Unmap,
                   AllocateBuffer,
                   FreeBuffer,
                   Flush,
                   GetLocation,
                   Attributes,
                   GetBarAttributes,
                   SetBarAttributes,
                   0,
                   nullptr};
    D->Location = L;
    D->Function = M().Pci().Get(L.Bus, L.Device, L.Function);
    BuildPath(*D);
    PlaceBars(Bus, *D);
    // Raw stays valid after the move into Devices, since the vector holds unique_ptrs and the
    // device object itself never moves.
    PciIoDevice *Raw = D.get();
    // The function's DMA reaches what a driver mapped through this PCI I/O.
    Raw->Function->DmaWindow = [Raw](uint64_t DeviceAddress, uint64_t Length) {
      return PciDeviceToHost(*Raw, DeviceAddress, Length);
    };
    Bus.Devices.push_back(std::move(D));
    // A failed install is listed and the loop goes on with the other functions; only the first
    // error is returned.
    Status = internal::InstallOnNewHandle(&Raw->Handle, &gEfiDevicePathProtocolGuid, &Raw->Path,
                                          &gEfiPciIoProtocolGuid, &Raw->Protocol);
    if (EFI_ERROR(Status)) {
      Bus.Problems.push_back("install failed for " + PciDevicePathText(Raw->Location));
      if (First == EFI_SUCCESS)
        First = Status;
    }
  }
  return First;
}

EFI_STATUS InstallPciEnumerationComplete() {
  PciBusStandIn &Bus = PciBus();
  // The bus must be installed first, and the marker handle is installed only once.
  if (!Bus.Installed)
    return EFI_NOT_READY;
  if (Bus.EnumerationComplete != nullptr)
    return EFI_ALREADY_STARTED;
  return internal::InstallOnNewHandle(&Bus.EnumerationComplete,
                                      &gEfiPciEnumerationCompleteProtocolGuid, nullptr);
}

PciIoDevice *FindPciIo(const EFI_PCI_IO_PROTOCOL *This) {
  for (const auto &D : PciBus().Devices) {
    if (&D->Protocol == This)
      return D.get();
  }
  return nullptr;
}

PciIoDevice *FindPciDevice(uint8_t Bus, uint8_t Device, uint8_t Function) {
  for (const auto &D : PciBus().Devices) {
    if (D->Location.Bus == Bus && D->Location.Device == Device && D->Location.Function == Function)
      return D.get();
  }
  return nullptr;
}

void *PciDeviceToHost(const PciIoDevice &D, uint64_t DeviceAddress, uint64_t Length) {
  for (const auto &[Token, Map] : D.Mappings) {
    // A range matches a mapping when it starts inside it and ends at or before its end: for a
    // mapping of 0x100 bytes at device D, D+0xF0 for 0x10 bytes resolves and for 0x11 does not.
    // Null means no live mapping covers it.
    if (DeviceAddress >= Map.Device && DeviceAddress - Map.Device <= Map.Bytes &&
        Length <= Map.Bytes - (DeviceAddress - Map.Device))
      return (void *)(Map.Host + (DeviceAddress - Map.Device));
  }
  return nullptr;
}

std::string PciDevicePathText(const PciLocation &L) {
  char Text[64];
  snprintf(Text, sizeof Text, "PciRoot(0x%x)/Pci(0x%x,0x%x)", L.Bus, L.Device, L.Function);
  return Text;
}

std::vector<std::string> DescribePciDevices() {
  std::vector<std::string> Lines;
  for (const PciLocation &L : M().Pci().Present()) {
    PciFunction &F = *M().Pci().Get(L.Bus, L.Device, L.Function);
    const PciIoDevice *D = FindPciDevice(L.Bus, L.Device, L.Function);
    // Only BAR 0 is shown; a function without a record or without a placed BAR 0 says so.
    char Bar[64] = "BAR 0 not placed";
    if (D != nullptr && D->Bars[0].Base != 0)
      snprintf(Bar, sizeof Bar, "BAR 0 %#llx+%#llx", (unsigned long long)D->Bars[0].Base,
               (unsigned long long)D->Bars[0].Size);
    char Line[200];
    // The IDs and class come from config space directly, so a function that never got a PCI I/O
    // record is still described.
    snprintf(Line, sizeof Line, "PCI %02x:%02x.%x %04X:%04X subsystem %04X:%04X class %06X, %s, %s",
             L.Bus, L.Device, L.Function, F.Get(PCI_VENDOR_ID, 2), F.Get(PCI_DEVICE_ID, 2),
             F.Get(kPciSubsystemVendorId, 2), F.Get(kPciSubsystemId, 2), F.Get(PCI_CLASS_CODE, 3),
             Bar, PciDevicePathText(L).c_str());
    Lines.push_back(Line);
  }
  return Lines;
}

} // namespace emu::standins
