// The PCI bus stand-in through the real core: handles, device paths and
// PCI I/O for the board's functions, BAR placement and decode, argument
// checks, bus-master mappings (device address = host + kPciDmaOffset),
// injected map trouble, buffers and attributes.
#include <cstring>
#include <vector>

#include "core/tests/CoreTestFixture.h"
#include "emu/devices/NetController.h"
#include "emu/board/BoardDevices.h"
#include "emu/standins/PciBus.h"
#include "emu/standins/StandIns.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace emu::standins {
namespace {

// A register in the controller's BAR 0; once the controller's firmware runs, the high byte of its
// value is the firmware's major version.
constexpr uint32_t kVersionRegister = 0x0018;

class PciBusTest : public coretest::CoreTest {
protected:
  void SetUp() override {
    StartCore(STARTUP_STEP_ARCH_WATCH);
    ASSERT_EQ(InstallPciBusStandIn(gImageHandle, gST), EFI_SUCCESS);
    Nic = InstalledBoardDevices().Nic.get();
    const NetControllerConfig &C = Nic->Config();
    Device = FindPciDevice(C.Bus, C.Device, C.Function);
    ASSERT_NE(Device, nullptr);
    PciIo = &Device->Protocol;
  }

  // BAR accesses reach the device only while the memory attribute is on, so tests that need real
  // registers call this first.
  void EnableMemory() {
    ASSERT_EQ(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationEnable,
                                EFI_PCI_IO_ATTRIBUTE_MEMORY, nullptr),
              EFI_SUCCESS);
  }

  NetController *Nic = nullptr;
  PciIoDevice *Device = nullptr;
  EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
};

TEST_F(PciBusTest, EachFunctionHasAHandleWithItsPathLocationAndPlacedBar) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, nullptr, &Count, &Handles),
            EFI_SUCCESS);
  // One PCI I/O handle per function the machine reports present.
  EXPECT_EQ(Count, Machine::Current().Pci().Present().size());
  gBS->FreePool(Handles);

  VOID *Interface = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Device->Handle, &gEfiPciIoProtocolGuid, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, PciIo);
  ASSERT_EQ(gBS->HandleProtocol(Device->Handle, &gEfiDevicePathProtocolGuid, &Interface),
            EFI_SUCCESS);
  // PciRoot(0x0)/Pci(0x3,0x0): ACPI PNP0A03 UID 0, PCI device 3 function 0, end.
  const UINT8 Path[] = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00,
                        0x00, 0x01, 0x01, 0x06, 0x00, 0x00, 0x03, 0x7F, 0xFF, 0x04, 0x00};
  // The installed path is compared byte for byte with the expected one, and its text form is
  // checked too.
  EXPECT_EQ(memcmp(Interface, Path, sizeof Path), 0);
  EXPECT_EQ(PciDevicePathText(Device->Location), "PciRoot(0x0)/Pci(0x3,0x0)");

  // The outputs start at 9 so that each one is seen to be written; a null output pointer is
  // refused.
  UINTN Segment = 9, Bus = 9, Dev = 9, Function = 9;
  EXPECT_EQ(PciIo->GetLocation(PciIo, &Segment, &Bus, &Dev, &Function), EFI_SUCCESS);
  EXPECT_EQ(Segment, 0u);
  EXPECT_EQ(Bus, 0u);
  EXPECT_EQ(Dev, 3u);
  EXPECT_EQ(Function, 0u);
  EXPECT_EQ(PciIo->GetLocation(PciIo, nullptr, &Bus, &Dev, &Function), EFI_INVALID_PARAMETER);

  UINT16 Ids[2] = {};
  // Two 16-bit config reads from offset 0 give the vendor and device IDs.
  ASSERT_EQ(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint16, 0, 2, Ids), EFI_SUCCESS);
  EXPECT_EQ(Ids[0], NIC_VENDOR_ID);
  EXPECT_EQ(Ids[1], Nic->Config().DeviceId);
  UINT32 Subsystem = 0;
  ASSERT_EQ(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, 0x2C, 1, &Subsystem), EFI_SUCCESS);
  EXPECT_EQ(Subsystem, 0x00011D6Au);

  // BAR 0 (64-bit) placed in the window, aligned to its size, after the
  // graphics' 16 MiB BAR, which comes first in bus order; the upper half is
  // no BAR of its own.
  EXPECT_EQ(Device->Bars[0].Base, PciBus().WindowBase + emu::kGraphicsBarSize);
  EXPECT_EQ(Device->Bars[0].Size, kNicBarSize);
  EXPECT_EQ(Device->Bars[1].Size, 0u);
  // The controller's own BAR register reads back the address the bus placed.
  EXPECT_EQ(Nic->BarAddress(0), PciBus().WindowBase + emu::kGraphicsBarSize);
  // One line per function in bus order: the host bridge, the display's
  // root port, the graphics, the controller, then the PCH's functions (the
  // LPC bridge among them).
  std::vector<std::string> Report = DescribePciDevices();
  // One report line per present function; at least five are needed for the indexed checks below.
  ASSERT_EQ(Report.size(), emu::Machine::Current().Pci().Present().size());
  ASSERT_GE(Report.size(), 5u);
  EXPECT_EQ(Report[0].substr(0, 21), "PCI 00:00.0 8086:3EC2");
  EXPECT_EQ(Report[1].substr(0, 16), "PCI 00:01.0 8086");
  EXPECT_EQ(Report[2].substr(0, 21), "PCI 00:02.0 8086:3E92");
  EXPECT_EQ(Report[3], "PCI 00:03.0 1D6A:07B1 subsystem 1D6A:0001 class 020000, BAR 0 "
                       "0xc1000000+0x10000, PciRoot(0x0)/Pci(0x3,0x0)");
  // Exactly one line starts with the LPC bridge's location and IDs.
  EXPECT_EQ(
      std::count_if(Report.begin(), Report.end(),
                    [](const std::string &L) { return L.rfind("PCI 00:1f.0 8086:A305", 0) == 0; }),
      1);
  // A second install is refused with EFI_ALREADY_STARTED.
  EXPECT_EQ(InstallPciBusStandIn(gImageHandle, gST), EFI_ALREADY_STARTED);
}

TEST_F(PciBusTest, TheBarDecodesOnlyWhileTheMemoryAttributeIsOn) {
  UINT32 Version = 0;
  // With decode off the read still succeeds but returns all ones.
  ASSERT_EQ(PciIo->Mem.Read(PciIo, EfiPciIoWidthUint32, 0, kVersionRegister, 1, &Version),
            EFI_SUCCESS);
  EXPECT_EQ(Version, 0xFFFFFFFFu); // nobody answers
  EnableMemory();
  // Flash boot mode and a wait of OutOfResetPs plus FirmwareStartPs of virtual time let the
  // controller's firmware start, after which the version register answers.
  NetControllerConfig C = Nic->Config();
  C.Mode = NicBootMode::Flash;
  Nic->PowerCycle(C);
  WaitVirtualTime(C.OutOfResetPs + C.FirmwareStartPs);
  ASSERT_EQ(PciIo->Mem.Read(PciIo, EfiPciIoWidthUint32, 0, kVersionRegister, 1, &Version),
            EFI_SUCCESS);
  EXPECT_EQ(Version >> 24, C.FirmwareMajor);
  // Disabling the memory attribute turns decode off again.
  ASSERT_EQ(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationDisable, EFI_PCI_IO_ATTRIBUTE_MEMORY,
                              nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(PciIo->Mem.Read(PciIo, EfiPciIoWidthUint32, 0, kVersionRegister, 1, &Version),
            EFI_SUCCESS);
  EXPECT_EQ(Version, 0xFFFFFFFFu);
}

TEST_F(PciBusTest, AttributesLiveInTheCommandRegister) {
  UINT64 Value = 0;
  // The supported set is read, enabled whole and read back unchanged; the low three bits of the
  // command register at config offset 0x04, the standard I/O, memory and bus-master enables, are
  // then all set.
  ASSERT_EQ(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationSupported, 0, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 0x8700u);
  ASSERT_EQ(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationEnable, 0x8700, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(Nic->Get(0x04, 2) & 7u, 7u);
  ASSERT_EQ(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationGet, 0, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 0x8700u);
  // Disable clears only the named bits: the I/O bit goes, leaving memory and bus master (6); Set
  // replaces the whole set, so setting I/O alone leaves 1.
  ASSERT_EQ(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationDisable,
                              EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE,
                              nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationGet, 0, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER);
  EXPECT_EQ(Nic->Get(0x04, 2) & 7u, 6u);
  ASSERT_EQ(
      PciIo->Attributes(PciIo, EfiPciIoAttributeOperationSet, EFI_PCI_IO_ATTRIBUTE_IO, nullptr),
      EFI_SUCCESS);
  EXPECT_EQ(Nic->Get(0x04, 2) & 7u, 1u);

  // An attribute outside the supported set is EFI_UNSUPPORTED; Get needs an output and Maximum is
  // no operation; none of these refused calls changes the command register.
  EXPECT_EQ(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationEnable, EFI_PCI_IO_ATTRIBUTE_VGA_IO,
                              nullptr),
            EFI_UNSUPPORTED);
  EXPECT_EQ(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationGet, 0, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationMaximum, 0, &Value),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Nic->Get(0x04, 2) & 7u, 1u);
}

TEST_F(PciBusTest, AccessesOutsideABarOrOfABadWidthAreRefused) {
  EnableMemory();
  struct Case {
    const char *Name;
    UINT32 Width;
    UINT8 Bar;
    UINT64 Offset;
    UINTN Count;
    bool Buffer;
    EFI_STATUS Status;
  };
  // Each case runs as both read and write with one expected status. Traces: kNicBarSize - 2 with
  // one dword runs 2 bytes past the end; kNicBarSize - 8 with three dwords ends 4 past; 2^62
  // dwords is 2^64 bytes, which wraps a 64-bit length to 0; a FIFO stays on one offset, so 8 of
  // them at the last dword fit.
  const Case Cases[] = {
      {"last dword", EfiPciIoWidthUint32, 0, kNicBarSize - 4, 1, true, EFI_SUCCESS},
      {"64 bits", EfiPciIoWidthUint64, 0, 0x5110, 1, true, EFI_SUCCESS},
      {"one past the end", EfiPciIoWidthUint32, 0, kNicBarSize - 2, 1, true, EFI_INVALID_PARAMETER},
      {"a count that runs past the end", EfiPciIoWidthUint32, 0, kNicBarSize - 8, 3, true,
       EFI_INVALID_PARAMETER},
      {"a count that would wrap", EfiPciIoWidthUint32, 0, 0, (UINTN)1 << 62, true,
       EFI_INVALID_PARAMETER},
      {"an offset past the BAR", EfiPciIoWidthUint8, 0, ~0ULL, 1, true, EFI_INVALID_PARAMETER},
      {"a FIFO of many at the last dword", EfiPciIoWidthFifoUint32, 0, kNicBarSize - 4, 8, true,
       EFI_SUCCESS},
      {"unaligned", EfiPciIoWidthUint32, 0, 2, 1, true, EFI_INVALID_PARAMETER},
      {"no width", EfiPciIoWidthMaximum, 0, 0, 1, true, EFI_INVALID_PARAMETER},
      {"the upper half of BAR 0", EfiPciIoWidthUint32, 1, 0, 1, true, EFI_INVALID_PARAMETER},
      {"no BAR 2", EfiPciIoWidthUint32, 2, 0, 1, true, EFI_INVALID_PARAMETER},
      {"BAR 6", EfiPciIoWidthUint32, 6, 0, 1, true, EFI_INVALID_PARAMETER},
      {"pass-through", EfiPciIoWidthUint32, EFI_PCI_IO_PASS_THROUGH_BAR, 0, 1, true,
       EFI_INVALID_PARAMETER},
      {"no buffer", EfiPciIoWidthUint32, 0, 0, 1, false, EFI_INVALID_PARAMETER},
      {"nothing", EfiPciIoWidthUint32, 0, 0, 0, true, EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    UINT64 Buffer[8] = {};
    // The "no buffer" case passes null.
    VOID *B = C.Buffer ? Buffer : nullptr;
    auto W = (EFI_PCI_IO_PROTOCOL_WIDTH)C.Width;
    EXPECT_EQ(PciIo->Mem.Read(PciIo, W, C.Bar, C.Offset, C.Count, B), C.Status);
    EXPECT_EQ(PciIo->Mem.Write(PciIo, W, C.Bar, C.Offset, C.Count, B), C.Status);
  }
  UINT32 Word = 0;
  // BAR 0 is a memory BAR, so an I/O read of it fails; config space ends at 4096: two dwords at
  // 4092 reach 4100 and fail, one ends exactly at 4096 and succeeds; a 64-bit config width is
  // refused.
  EXPECT_EQ(PciIo->Io.Read(PciIo, EfiPciIoWidthUint32, 0, 0, 1, &Word), EFI_INVALID_PARAMETER);
  EXPECT_EQ(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, 4092, 2, &Word), EFI_INVALID_PARAMETER);
  EXPECT_EQ(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint64, 0, 1, &Word), EFI_INVALID_PARAMETER);
  EXPECT_EQ(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, 4092, 1, &Word), EFI_SUCCESS);
}

TEST_F(PciBusTest, FillAndFifoWidthsAndTheirCost) {
  EnableMemory();
  // Fill: one value into four consecutive registers.
  UINT32 Value = 0x00AB0000;
  // The fill width writes the one value to 0x7910, 0x7914, 0x7918 and 0x791C.
  ASSERT_EQ(PciIo->Mem.Write(PciIo, EfiPciIoWidthFillUint32, 0, 0x7910, 4, &Value), EFI_SUCCESS);
  UINT32 Four[4] = {};
  ASSERT_EQ(PciIo->Mem.Read(PciIo, EfiPciIoWidthUint32, 0, 0x7910, 4, Four), EFI_SUCCESS);
  for (UINT32 V : Four)
    EXPECT_EQ(V, 0x00AB0000u);
  // FIFO: four reads of one register.
  NicRegisterWrite Last{};
  size_t Writes = Nic->Writes().size();
  UINT32 Values[3] = {1, 2, 3};
  // The FIFO width writes the three values to 0x7940 in turn, so the controller logs three writes,
  // the last of value 3.
  ASSERT_EQ(PciIo->Mem.Write(PciIo, EfiPciIoWidthFifoUint32, 0, 0x7940, 3, Values), EFI_SUCCESS);
  ASSERT_EQ(Nic->Writes().size(), Writes + 3);
  Last = Nic->Writes().back();
  EXPECT_EQ(Last.Offset, 0x7940u);
  EXPECT_EQ(Last.Value, 3u);
  // About a microsecond each.
  uint64_t Start = Machine::Current().Time().NowPs();
  UINT32 Many[100];
  ASSERT_EQ(PciIo->Mem.Read(PciIo, EfiPciIoWidthFifoUint32, 0, 0x7910, 100, Many), EFI_SUCCESS);
  uint64_t Elapsed = Machine::Current().Time().NowPs() - Start;
  EXPECT_GE(Elapsed, 100 * kPciMemAccessPs);
  EXPECT_LT(Elapsed, 110 * kPciMemAccessPs);
}

TEST_F(PciBusTest, MapsGiveDeviceAddressesAboveFourGigabytesAndAreTracked) {
  VOID *Host = nullptr;
  // A two-page buffer, below 4 GiB and page aligned.
  ASSERT_EQ(PciIo->AllocateBuffer(PciIo, AllocateAnyPages, EfiBootServicesData, 2, &Host, 0),
            EFI_SUCCESS);
  EXPECT_LT((uint64_t)Host, 1ULL << 32);
  EXPECT_EQ((uint64_t)Host % 4096, 0u);

  UINTN Bytes = 0x2000;
  EFI_PHYSICAL_ADDRESS DeviceAddress = 0;
  VOID *Mapping = nullptr;
  // A common-buffer map of all 0x2000 bytes; the device address is the host address plus
  // 0x100000040, above 4 GiB and off a 128-byte alignment even for a page-aligned host buffer.
  ASSERT_EQ(PciIo->Map(PciIo, EfiPciIoOperationBusMasterCommonBuffer, Host, &Bytes, &DeviceAddress,
                       &Mapping),
            EFI_SUCCESS);
  EXPECT_EQ(Bytes, 0x2000u);
  EXPECT_EQ(DeviceAddress, (uint64_t)Host + 0x100000040ULL);
  EXPECT_NE(DeviceAddress % 128, 0u); // a host alignment does not carry over
  // Only ranges wholly inside a live mapping translate: 0x1FC0 + 0x40 ends at 0x2000 and works,
  // 0x41 runs one byte over, and the host address itself is no device address.
  EXPECT_EQ(PciDeviceToHost(*Device, DeviceAddress + 0x100, 0x40), (uint8_t *)Host + 0x100);
  EXPECT_EQ(PciDeviceToHost(*Device, DeviceAddress + 0x1FC0, 0x40), (uint8_t *)Host + 0x1FC0);
  EXPECT_EQ(PciDeviceToHost(*Device, DeviceAddress + 0x1FC0, 0x41), nullptr);
  EXPECT_EQ(PciDeviceToHost(*Device, (uint64_t)Host, 4),
            nullptr); // a host address is no DMA address

  // Injected trouble: a short map, then two failed ones.
  Device->MapLimit = 0x800;
  UINTN Short = 0x1000;
  VOID *ShortMapping = nullptr;
  ASSERT_EQ(PciIo->Map(PciIo, EfiPciIoOperationBusMasterRead, Host, &Short, &DeviceAddress,
                       &ShortMapping),
            EFI_SUCCESS);
  EXPECT_EQ(Short, 0x800u);
  Device->MapLimit = 0;
  // MapFailures makes the next two maps fail: the first gives EFI_OUT_OF_RESOURCES, and once
  // MapFailure is set to EFI_DEVICE_ERROR the second gives that.
  Device->MapFailures = 2;
  UINTN Again = 0x1000;
  VOID *Failed = nullptr;
  EXPECT_EQ(
      PciIo->Map(PciIo, EfiPciIoOperationBusMasterWrite, Host, &Again, &DeviceAddress, &Failed),
      EFI_OUT_OF_RESOURCES);
  Device->MapFailure = EFI_DEVICE_ERROR;
  EXPECT_EQ(
      PciIo->Map(PciIo, EfiPciIoOperationBusMasterWrite, Host, &Again, &DeviceAddress, &Failed),
      EFI_DEVICE_ERROR);
  // Failed maps hand back no mapping and add nothing, so Mappings holds only the two that
  // succeeded.
  EXPECT_EQ(Failed, nullptr);
  EXPECT_EQ(Device->Mappings.size(), 2u);

  // Unmapping: each live mapping once, nothing else.
  EXPECT_EQ(PciIo->Unmap(PciIo, ShortMapping), EFI_SUCCESS);
  // A second unmap of the same mapping, a host pointer or null is refused and leaves the other
  // mapping in place.
  EXPECT_EQ(PciIo->Unmap(PciIo, ShortMapping), EFI_INVALID_PARAMETER);
  EXPECT_EQ(PciIo->Unmap(PciIo, Host), EFI_INVALID_PARAMETER);
  EXPECT_EQ(PciIo->Unmap(PciIo, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Device->Mappings.size(), 1u);
  EXPECT_EQ(PciIo->Unmap(PciIo, Mapping), EFI_SUCCESS);
  EXPECT_TRUE(Device->Mappings.empty());
  // After the last unmap, the former device address translates to nothing.
  EXPECT_EQ(PciDeviceToHost(*Device, (uint64_t)Host + kPciDmaOffset, 4), nullptr);

  // Maximum is no operation, and a null host address is refused.
  EXPECT_EQ(PciIo->Map(PciIo, EfiPciIoOperationMaximum, Host, &Again, &DeviceAddress, &Failed),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(
      PciIo->Map(PciIo, EfiPciIoOperationBusMasterRead, nullptr, &Again, &DeviceAddress, &Failed),
      EFI_INVALID_PARAMETER);

  // FreeBuffer needs the allocation's page count, 2 here; freeing the same buffer a second time is
  // refused.
  EXPECT_EQ(PciIo->FreeBuffer(PciIo, 1, Host), EFI_INVALID_PARAMETER); // not its page count
  EXPECT_EQ(PciIo->FreeBuffer(PciIo, 2, Host), EFI_SUCCESS);
  EXPECT_EQ(PciIo->FreeBuffer(PciIo, 2, Host), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Device->Buffers.empty());
}

TEST_F(PciBusTest, BufferArgumentsAndFlush) {
  VOID *Host = nullptr;
  // AllocateAddress is refused, as are EfiLoaderData memory, a null output and the bus-master
  // attribute; AllocateMaxAddress with runtime data and the cached attribute succeeds and is
  // tracked in Buffers.
  EXPECT_EQ(PciIo->AllocateBuffer(PciIo, AllocateAddress, EfiBootServicesData, 1, &Host, 0),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(PciIo->AllocateBuffer(PciIo, AllocateAnyPages, EfiLoaderData, 1, &Host, 0),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(PciIo->AllocateBuffer(PciIo, AllocateAnyPages, EfiBootServicesData, 1, nullptr, 0),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(PciIo->AllocateBuffer(PciIo, AllocateAnyPages, EfiBootServicesData, 1, &Host,
                                  EFI_PCI_IO_ATTRIBUTE_BUS_MASTER),
            EFI_UNSUPPORTED);
  EXPECT_EQ(PciIo->AllocateBuffer(PciIo, AllocateMaxAddress, EfiRuntimeServicesData, 3, &Host,
                                  EFI_PCI_IO_ATTRIBUTE_MEMORY_CACHED),
            EFI_SUCCESS);
  EXPECT_EQ(Device->Buffers.size(), 1u);
  EXPECT_EQ(PciIo->FreeBuffer(PciIo, 3, Host), EFI_SUCCESS);
  // Each Flush is counted on the device.
  EXPECT_EQ(PciIo->Flush(PciIo), EFI_SUCCESS);
  EXPECT_EQ(PciIo->Flush(PciIo), EFI_SUCCESS);
  EXPECT_EQ(Device->Flushes, 2u);
  // A copy of the protocol has the same functions but another address, and its Flush is refused.
  EFI_PCI_IO_PROTOCOL Stranger = *PciIo;
  EXPECT_EQ(Stranger.Flush(&Stranger), EFI_INVALID_PARAMETER);
}

} // namespace
} // namespace emu::standins
