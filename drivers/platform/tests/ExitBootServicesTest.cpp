// The OS-boot notification and the two ExitBootServices callbacks against
// the board's devices and stand-ins: which steps run for which operating
// system, the NVS fields the ACPI code reads, the SMC keys, the hooks, the
// PCI write list and the P-state count.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>

#include "PlatformBootProtocols.h"
#include "PlatformData.h"
#include "SmcKey.h"
#include "SystemVariable.h"
#include "VendorVariable.h"
#include "drivers/platform/ExitBootServicesWork.h"
#include "drivers/platform/PlatformBlobs.h"
#include "drivers/platform/PlatformPolicyDxe.h"
#include "drivers/platform/tests/PlatformTestSupport.h"
#include "emu/devices/Chipset.h"
#include "emu/machine/Machine.h"
#include "emu/standins/AcpiTables.h"
#include "emu/standins/CpuPStateTable.h"
#include "emu/standins/PlatformBootStandIns.h"
#include "emu/standins/PlatformDataStandIn.h"
#include "hw/PcieSwitchRegisters.h"
#include "lib/support/Hob.h"
#include "lib/support/SystemTable.h"
#include "tests/support/HostCommand.h"
#include "tests/support/TempFolder.h"
#include "uefi/Guids.h"
#include "uefi/PiHob.h"

namespace {

using platformtest::Bytes;
using platformtest::TopologyBlob;

// Builds the ECAM address the NVS fields are compared against, with base 0xE0000000, the bus at
// bit 20, the device at bit 15 and the function at bit 12. For example, Ecam(0x10, 0, 0) is
// 0xE1000000 and Ecam(0x11, 2, 0) is 0xE1110000.
uint32_t Ecam(uint32_t Bus, uint32_t Device, uint32_t Function) {
  return 0xE0000000u + (Bus << 20) + (Device << 15) + (Function << 12);
}

// Each test starts from a platform whose driver entry point has already run, so the callbacks find
// whatever the entry point located or set up.
class ExitBootServicesTest : public platformtest::PlatformTest {
protected:
  void SetUp() override {
    Start();
    ASSERT_EQ(RunEntry(), EFI_SUCCESS);
    emu::standins::PlatformBoot().Calls.clear();
  }
  emu::SmcKeyStore &Smc() { return *emu::InstalledBoardDevices().SmcKeys; }
  // Returns only the first byte of the key's value; .at(0) throws if the key holds nothing.
  uint8_t Key(const char *Name) { return Smc().Value(emu::SmcKeyName(Name)).at(0); }
  void SetKey(const char *Name, uint8_t Value) { Smc().Write(emu::SmcKeyName(Name), &Value, 1); }
  uint8_t *Nvs() { return (uint8_t *)emu::standins::PlatformBoot().Nvs.Area; }
  // Copies out the four bytes with memcpy so an NVS field need not be 4-byte aligned.
  uint32_t Nvs32(size_t Offset) {
    uint32_t V;
    memcpy(&V, Nvs() + Offset, 4);
    return V;
  }
  void SetBlob(const EFI_GUID &Key, const Bytes &Blob) {
    emu::standins::PlatformDataStore().Blobs[Key] = Blob;
  }
  void DropBlob(const EFI_GUID &Key) { emu::standins::PlatformDataStore().Blobs.erase(Key); }
  // Treats the first HOB as the handoff info table and overwrites its boot mode, which the S4 test
  // varies per case.
  void SetBootMode(uint32_t Mode) { ((EFI_HOB_HANDOFF_INFO_TABLE *)GetHobList())->BootMode = Mode; }
  // Runs the two ExitBootServices callbacks in this order with a null event and context, the way
  // both kinds of step get a chance to run in one call.
  void RunBoth() {
    PlatformOnExitBootServices(nullptr, nullptr);
    PlatformOnExitBootServicesForeignOs(nullptr, nullptr);
  }
  // V starts at 0, so a read that fills nothing compares as 0.
  uint64_t Msr2E7() {
    uint64_t V = 0;
    emu::Machine::Current().Cpu().ReadMsr(0x2E7, &V);
    return V;
  }
  // Dereferences the lookup without a check, so the function must exist in the machine model.
  emu::PciFunction &At(uint8_t Bus, uint8_t Device, uint8_t Function) {
    return *emu::Machine::Current().Pci().Get(Bus, Device, Function);
  }
};

TEST_F(ExitBootServicesTest, WhichStepsRunForWhichOperatingSystem) {
  struct Case {
    const char *Name;
    uint8_t OsBoot, GraphicsPm;
  };
  // A write list of one register, read back below.
  Bytes List = {1, 0, 0x1F, 4, 0x40, 4, 0x78, 0x56, 0x34, 0x12};
  // The list's count byte is followed by 9-byte entries of bus, device, function, offset, width
  // and four value bytes; here 0x12345678 goes to 0:1F.4 offset 0x40. The register is made fully
  // writable so the write shows up on read-back.
  At(0, 0x1F, 4).SetWritable(0x40, 4, 0xFFFFFFFF);
  for (const Case &C :
       {Case{"another OS, graphics wanted", 0, 1}, Case{"another OS", 0, 0},
        Case{"the maker's OS, graphics wanted", 1, 1}, Case{"the maker's OS", 1, 0}}) {
    // Covers both OsBoot values against both GraphicsPm values; only OsBoot decides which steps
    // run, and GraphicsPm only adds the graphics writes for another OS.
    SCOPED_TRACE(C.Name);
    OsBootFlag = C.OsBoot;
    GraphicsPmFlag = C.GraphicsPm;
    // The blobs and the device state below are reset on every pass so each case starts from the
    // same inputs regardless of what the previous case did.
    SetBlob(gPciConfigWriteListKeyGuid, List);
    SetBlob(gPcieTopologyKeyGuid, TopologyBlob({{0x1B, 0}}));
    emu::standins::PlatformBoot().Calls.clear();
    Devices().Graphics->PowerOnRegisters();
    // The link's disable count is cumulative, so the test records it here and checks only the
    // increase.
    size_t Disables = Devices().Links[0]->Disables();
    // Zeroes the PCI command registers (offset 0x04) of 0:1F.4 and 0:16.0 and the written
    // register, so a non-zero read afterwards can only come from the callbacks.
    At(0, 0x1F, 4).Set(0x04, 2, 0);
    At(0, 0x1F, 4).Set(0x40, 4, 0);
    At(0, 0x16, 0).Set(0x04, 2, 0);
    // Starts the MSR at 0x100; the expected 0x101 below holds for both OS kinds, so bit 0 is set
    // whichever OS boots.
    emu::Machine::Current().Cpu().SetMsr(0x2E7, 0x100);
    for (const char *K : {"MSTS", "MSPC", "HE0N"})
      SetKey(K, 0);

    RunBoth();

    // An OsBoot flag of 0 means another OS, and only then do the notifications, the hook, the
    // write list, the link disable and the SMC keys take effect.
    bool Foreign = C.OsBoot == 0;
    std::vector<std::string> Calls = emu::standins::PlatformBoot().Calls;
    EXPECT_EQ(Calls,
              Foreign ? (std::vector<std::string>{"notify 0", "notify 1", "hook 0 (1, 2, 0, 0, 0)"})
                      : std::vector<std::string>{});
    EXPECT_EQ(At(0, 0x1F, 4).Get(0x40, 4), Foreign ? 0x12345678u : 0u);
    EXPECT_EQ(Devices().Links[0]->Disables(), Disables + (Foreign ? 1 : 0));
    // Expects the command registers to end at 3 (I/O and memory space) for 0:1F.4 and 6 (memory
    // space and bus master) for 0:16.0.
    EXPECT_EQ(At(0, 0x1F, 4).Get(0x04, 2), Foreign ? 3u : 0u);
    EXPECT_EQ(At(0, 0x16, 0).Get(0x04, 2), Foreign ? 6u : 0u);
    // MSTS goes to 1 and MSPC to the P-state count minus one.
    EXPECT_EQ(Key("MSTS"), Foreign ? 1 : 0);
    EXPECT_EQ(Key("MSPC"), Foreign ? 7 : 0); // the board's eight P-states
    EXPECT_EQ(Key("HE0N"), Foreign ? 8 : 0); // its display behind 0:01.0
    // Mode 0: the wake request on and off.
    EXPECT_EQ(Devices().Graphics->Writes().size(), Foreign && C.GraphicsPm ? 2u : 0u);
    // The MSR step runs for either OS kind.
    EXPECT_EQ(Msr2E7(), 0x101u);
    // What the ACPI code reads is there for either.
    EXPECT_EQ(Nvs32(PLATFORM_NVS_TOPOLOGY + PLATFORM_NVS_TOPOLOGY_B1), Ecam(0x10, 0, 0));
  }
}

// Fills the NVS topology records from the topology blob: record 0 always for the first link,
// record 1 only in the two-link case. With three entries, or a count byte larger than the blob
// holds, record 1 stays zero.
TEST_F(ExitBootServicesTest, TheTopologyInTheNvsArea) {
  struct Case {
    const char *Name;
    Bytes Blob;
    bool Second;
  };
  const Case Cases[] = {
      {"one link", TopologyBlob({{0x1B, 0}}), false},
      {"two links", TopologyBlob({{0x1B, 0}, {0x1B, 4}}), true},
      {"three links", TopologyBlob({{0x1B, 0}, {0x1B, 4}, {0x1B, 0}}), false},
      {"a count past the blob", TopologyBlob({{0x1B, 0}}, 2), false},
  };
  // The BARs of the two B3 functions, 0x12:0.0 and 0x22:0.0, that the B3_BAR fields are derived
  // from; record 0 needs a non-zero one.
  uint32_t Bar0 = (uint32_t)At(0x12, 0, 0).BarAddress(0);
  uint32_t Bar1 = (uint32_t)At(0x22, 0, 0).BarAddress(0);
  ASSERT_NE(Bar0, 0u);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Clears both records so a field the callback leaves out reads as 0.
    memset(Nvs() + PLATFORM_NVS_TOPOLOGY, 0, 2 * PLATFORM_NVS_TOPOLOGY_RECORD_SIZE);
    SetBlob(gPcieTopologyKeyGuid, C.Blob);
    OsBootFlag = 1; // the NVS fields alone
    PlatformOnExitBootServices(nullptr, nullptr);
    struct Expect {
      size_t Record;
      uint32_t B1, B2, B3, Bar;
    };
    // Record 0 walks buses 0x10, 0x11 and 0x12; record 1 walks 0x20, 0x21 and 0x22.
    std::vector<Expect> Records = {{0, 0x10, 0x11, 0x12, Bar0}};
    if (C.Second)
      Records.push_back({1, 0x20, 0x21, 0x22, Bar1});
    for (const Expect &E : Records) {
      size_t R = PLATFORM_NVS_TOPOLOGY + E.Record * PLATFORM_NVS_TOPOLOGY_RECORD_SIZE;
      // Keeps bits 31:20 of the BAR and ORs in 0x39854; a BAR of 0xC1234000 would give 0xC1239854.
      EXPECT_EQ(Nvs32(R + PLATFORM_NVS_TOPOLOGY_B3_BAR), (E.Bar & 0xFFF00000u) | 0x39854u);
      // The upstream register's address is B1's ECAM base plus the register offset, so with B1 at
      // 0x10 it is 0xE1000000 plus that offset.
      EXPECT_EQ(Nvs32(R + PLATFORM_NVS_TOPOLOGY_B1_548),
                Ecam(E.B1, 0, 0) + PCIE_SWITCH_UPSTREAM_ACPI_REGISTER);
      EXPECT_EQ(Nvs32(R + PLATFORM_NVS_TOPOLOGY_B1), Ecam(E.B1, 0, 0));
      EXPECT_EQ(Nvs32(R + PLATFORM_NVS_TOPOLOGY_B2_0), Ecam(E.B2, 0, 0));
      EXPECT_EQ(Nvs32(R + PLATFORM_NVS_TOPOLOGY_B3), Ecam(E.B3, 0, 0));
      // Devices 1, 2 and 4 of bus B2 each get their own field, all at function 0.
      EXPECT_EQ(Nvs32(R + PLATFORM_NVS_TOPOLOGY_B2_1), Ecam(E.B2, 1, 0));
      EXPECT_EQ(Nvs32(R + PLATFORM_NVS_TOPOLOGY_B2_2), Ecam(E.B2, 2, 0));
      EXPECT_EQ(Nvs32(R + PLATFORM_NVS_TOPOLOGY_B2_4), Ecam(E.B2, 4, 0));
    }
    // Only the first dword of record 1 is checked to show that no second record was started.
    if (!C.Second)
      EXPECT_EQ(Nvs32(PLATFORM_NVS_TOPOLOGY + PLATFORM_NVS_TOPOLOGY_RECORD_SIZE), 0u);
  }
  // B1:0.0 naming no bus below it: the record stops after B1.
  memset(Nvs() + PLATFORM_NVS_TOPOLOGY, 0, 2 * PLATFORM_NVS_TOPOLOGY_RECORD_SIZE);
  // A secondary bus of 0xFF on B1 stops the walk, so only the two B1 fields are filled and every
  // later field keeps the zero written above.
  At(0x10, 0, 0).Set(PCI_SECONDARY_BUS, 1, 0xFF);
  SetBlob(gPcieTopologyKeyGuid, TopologyBlob({{0x1B, 0}}));
  PlatformOnExitBootServices(nullptr, nullptr);
  EXPECT_EQ(Nvs32(PLATFORM_NVS_TOPOLOGY + PLATFORM_NVS_TOPOLOGY_B1), Ecam(0x10, 0, 0));
  EXPECT_EQ(Nvs32(PLATFORM_NVS_TOPOLOGY + PLATFORM_NVS_TOPOLOGY_B1_548),
            Ecam(0x10, 0, 0) + PCIE_SWITCH_UPSTREAM_ACPI_REGISTER);
  for (size_t F :
       {PLATFORM_NVS_TOPOLOGY_B3_BAR, PLATFORM_NVS_TOPOLOGY_B2_0, PLATFORM_NVS_TOPOLOGY_B3,
        PLATFORM_NVS_TOPOLOGY_B2_1, PLATFORM_NVS_TOPOLOGY_B2_2, PLATFORM_NVS_TOPOLOGY_B2_4})
    EXPECT_EQ(Nvs32(PLATFORM_NVS_TOPOLOGY + F), 0u);
}

// With the platform HOBs present, the board ID and the SMC MMIO base come from them.
TEST_F(ExitBootServicesTest, BoardIdAndSmcBase) {
  OsBootFlag = 1;
  PlatformOnExitBootServices(nullptr, nullptr);
  uint64_t Board = 0;
  memcpy(&Board, Nvs() + PLATFORM_NVS_BOARD_ID, 8);
  EXPECT_EQ(Board, 0x30303376u); // "v300"
  EXPECT_EQ(Nvs32(PLATFORM_NVS_SMC_MMIO_BASE), 0xFE0B0000u);
}

// Clears the platform HOBs and the SMC base before the base SetUp, because Start() and the entry
// point read these settings and changing them afterwards would have no effect.
class WithoutPlatformHobsTest : public ExitBootServicesTest {
protected:
  void SetUp() override {
    Platform.PlatformHobs = false;
    Platform.SmcMmioBase.reset();
    ExitBootServicesTest::SetUp();
  }
};

TEST_F(WithoutPlatformHobsTest, BoardIdAndSmcBaseDefaults) {
  // Fills the field with 0xEE so a zero afterwards proves the callback wrote it.
  memset(Nvs() + PLATFORM_NVS_BOARD_ID, 0xEE, 8);
  OsBootFlag = 1;
  PlatformOnExitBootServices(nullptr, nullptr);
  uint64_t Board = 1;
  memcpy(&Board, Nvs() + PLATFORM_NVS_BOARD_ID, 8);
  EXPECT_EQ(Board, 0u);
  // Without a HOB naming it, the SMC base falls back to 0xFEF00000.
  EXPECT_EQ(Nvs32(PLATFORM_NVS_SMC_MMIO_BASE), 0xFEF00000u);
}

// The display ID field holds the device ID in the high half and the vendor in the low half, as in
// 0x67DF1002. Two device IDs give the fixed value 0x14701022 instead. The root-port list blob is a
// count byte followed by bus, device and function triples, and the one-port key holds a single
// triple.
TEST_F(ExitBootServicesTest, TheDisplayDeviceId) {
  emu::PciFunction &Display = At(0x30, 0, 0);
  emu::PciFunction &Bridge = At(0x10, 0, 0); // below 0:1B.0, made a display for the order
  // When the bridge at 0x10:0.0 reports display class 3, the later port 0:1B.0 wins. With class 6
  // the first port is kept. An empty list that is present blocks the one-port fallback, while a
  // list too long for its buffer falls back to it.
  struct Case {
    const char *Name;
    std::optional<Bytes> Ports, Port;
    uint16_t Vendor, Device;
    bool BridgeIsDisplay;
    uint32_t Expected; // 0: nothing written
  };
  const Case Cases[] = {
      {"one port", Bytes{1, 0, 1, 0}, std::nullopt, 0x1002, 0x67DF, false, 0x67DF1002},
      {"the last that answers wins", Bytes{2, 0, 1, 0, 0, 0x1B, 0}, std::nullopt, 0x1002, 0x67DF,
       true, 0x55558086},
      {"the first when the last is no display", Bytes{2, 0, 1, 0, 0, 0x1B, 0}, std::nullopt, 0x1002,
       0x67DF, false, 0x67DF1002},
      {"device 0x69AF", Bytes{1, 0, 1, 0}, std::nullopt, 0x1002, 0x69AF, false, 0x14701022},
      {"device 0x6867", Bytes{1, 0, 1, 0}, std::nullopt, 0x1002, 0x6867, false, 0x14701022},
      {"another vendor", Bytes{1, 0, 1, 0}, std::nullopt, 0x10DE, 0x1234, false, 0x123410DE},
      {"the one-port key", std::nullopt, Bytes{0, 1, 0}, 0x1002, 0x67DF, false, 0x67DF1002},
      {"an empty list, no fallback", Bytes{0}, Bytes{0, 1, 0}, 0x1002, 0x67DF, false, 0},
      {"a list longer than its buffer", Bytes(14, 1), Bytes{0, 1, 0}, 0x1002, 0x67DF, false,
       0x67DF1002},
      {"no blob", std::nullopt, std::nullopt, 0x1002, 0x67DF, false, 0},
      {"no display behind the port", Bytes{1, 0, 0x1B, 0}, std::nullopt, 0x1002, 0x67DF, false, 0},
  };
  OsBootFlag = 1;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    if (C.Ports)
      SetBlob(gDisplayRootPortsKeyGuid, *C.Ports);
    else
      DropBlob(gDisplayRootPortsKeyGuid);
    if (C.Port)
      SetBlob(gDisplayRootPortKeyGuid, *C.Port);
    else
      DropBlob(gDisplayRootPortKeyGuid);
    // Rewrites the display's vendor and device and the bridge's ID and class on every pass, since
    // cases change them.
    Display.Set(0x00, 2, C.Vendor);
    Display.Set(0x02, 2, C.Device);
    Bridge.Set(0x00, 4, 0x55558086);
    Bridge.Set(0x0B, 1, C.BridgeIsDisplay ? 3 : 6);
    // Zeroes the field so an expected 0 means nothing was written.
    memset(Nvs() + PLATFORM_NVS_DISPLAY_ID, 0, 4);
    PlatformOnExitBootServices(nullptr, nullptr);
    EXPECT_EQ(Nvs32(PLATFORM_NVS_DISPLAY_ID), C.Expected);
  }
}

// Bridge 0:1.0 has secondary bus 0x30, whose function 0 reports vendor 0x1002 and class 3.
TEST_F(ExitBootServicesTest, ProbeDisplayBehindBridge) {
  UINT8 Secondary = 0, Revision = 0, Class = 0;
  UINT16 Vendor = 0, Device = 0;
  EXPECT_EQ(ProbeDisplayBehindBridge(0, 1, 0, &Secondary, &Vendor, &Device, &Revision, &Class),
            EFI_SUCCESS);
  EXPECT_EQ(Secondary, 0x30);
  EXPECT_EQ(Vendor, 0x1002);
  EXPECT_EQ(Class, 3);
  // Device and function are taken within their fields.
  EXPECT_EQ(ProbeDisplayBehindBridge(0, 0x21, 8, &Secondary, &Vendor, &Device, &Revision, &Class),
            EFI_SUCCESS);
  // No bus below a function that is not there.
  EXPECT_EQ(ProbeDisplayBehindBridge(0, 5, 0, &Secondary, &Vendor, &Device, &Revision, &Class),
            EFI_NOT_FOUND);
  // On failure the secondary bus is reported as 0xFF.
  EXPECT_EQ(Secondary, 0xFF);
}

// An ACPI root of the test's own: an RSDP of revision 2 naming
// RsdtAddress and XsdtAddress, root tables listing Tables.
void PublishRoot(uint32_t RsdtAddress, uint64_t XsdtAddress = 0) {
  // Static so the pointer handed to the configuration table stays valid after return; each call
  // overwrites it in place.
  static uint8_t Rsdp[36];
  memset(Rsdp, 0, sizeof Rsdp);
  memcpy(Rsdp, "RSD PTR ", 8);
  // Byte 15 is the revision; the RSDT address goes at 16, the length at 20 and the XSDT address at
  // 24, with 0 meaning none.
  Rsdp[15] = 2;
  memcpy(Rsdp + 16, &RsdtAddress, 4);
  const uint32_t kLength = sizeof Rsdp;
  memcpy(Rsdp + 20, &kLength, 4);
  memcpy(Rsdp + 24, &XsdtAddress, 8);
  // Installing under the ACPI 2.0 GUID replaces any entry already there, so each call publishes a
  // new root.
  ASSERT_EQ(gBS->InstallConfigurationTable((EFI_GUID *)&gEfiAcpi20TableGuid, Rsdp), EFI_SUCCESS);
}

// Allocates one page with 0xFFFFFFFF as the maximum address so the table's address fits a 32-bit
// RSDT entry; Bytes must fit in 4096 bytes, and the page is never freed.
uint32_t Place(const std::vector<uint8_t> &Bytes) {
  EFI_PHYSICAL_ADDRESS At = 0xFFFFFFFF;
  EXPECT_EQ(gBS->AllocatePages(AllocateMaxAddress, EfiACPIReclaimMemory, 1, &At), EFI_SUCCESS);
  memcpy((void *)(uintptr_t)At, Bytes.data(), Bytes.size());
  return (uint32_t)At;
}

std::vector<uint8_t> Rsdt(const std::vector<uint32_t> &Tables) {
  // Only the signature and length are set in the 36-byte header; two tables give a length of 36 +
  // 8 = 44.
  std::vector<uint8_t> T(36 + 4 * Tables.size(), 0);
  memcpy(T.data(), "RSDT", 4);
  uint32_t Length = (uint32_t)T.size();
  memcpy(&T[4], &Length, 4);
  if (!Tables.empty())
    memcpy(&T[36], Tables.data(), 4 * Tables.size());
  return T;
}

// The XSDT's 64-bit entries.
std::vector<uint8_t> Xsdt(const std::vector<uint32_t> &Tables) {
  // Each entry is zero-extended to 64 bits, so one table gives a length of 36 + 8 = 44.
  std::vector<uint8_t> T(36 + 8 * Tables.size(), 0);
  memcpy(T.data(), "XSDT", 4);
  uint32_t Length = (uint32_t)T.size();
  memcpy(&T[4], &Length, 4);
  for (size_t I = 0; I < Tables.size(); ++I) {
    uint64_t Entry = Tables[I];
    memcpy(&T[36 + 8 * I], &Entry, 8);
  }
  return T;
}

// Reads the count from the first SSDT in the RSDT whose OEM table ID is Cpu0Ist. The OEM table ID
// sits at header offset 16, so Other is renamed Cpu1Ist to keep it from matching. The count starts
// from the board's own eight.
TEST_F(ExitBootServicesTest, ThePStateCountFromTheSsdt) {
  // The board's SSDT, through the ACPI table protocol: eight P-states.
  EXPECT_EQ(PStateCountFromAcpi(), 8);
  std::vector<uint8_t> Other = emu::standins::BuildCpuPStateSsdt(3);
  memcpy(&Other[16], "Cpu1Ist", 7);
  uint32_t Five = Place(emu::standins::BuildCpuPStateSsdt(5));
  // A Cpu0Ist table whose length ends before its OEM table ID.
  std::vector<uint8_t> Short = emu::standins::BuildCpuPStateSsdt(3);
  // A length of 20 ends before the ID's last bytes at offsets 20 to 23, so this table is passed
  // over.
  const uint32_t kShortLength = 20;
  memcpy(&Short[4], &kShortLength, 4);
  // Another processor table of the same ID for the XSDT alone: the RSDT's
  // is the one the platform's SMC counts.
  uint32_t Three = Place(emu::standins::BuildCpuPStateSsdt(3));
  struct Case {
    const char *Name;
    std::vector<uint32_t> Tables;
    uint8_t Count;
    // An empty list publishes an XSDT address of 0.
    std::vector<uint32_t> XsdtTables = {}; // none: no XSDT
  };
  const Case Cases[] = {
      {"the first Cpu0Ist table", {Place(Other), 0, Five}, 5},
      {"only another processor's", {Place(Other)}, 0},
      {"an empty RSDT", {}, 0},
      {"a table too short to hold its ID", {Place(Short), Five}, 5},
      {"the RSDT's, not the XSDT's", {Five}, 5, {Three}},
      {"one only the XSDT names", {Place(Other)}, 0, {Three}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Every case publishes a fresh root that replaces the last one.
    PublishRoot(Place(Rsdt(C.Tables)), C.XsdtTables.empty() ? 0 : Place(Xsdt(C.XsdtTables)));
    EXPECT_EQ(PStateCountFromAcpi(), C.Count);
  }
  // The first entry of either ACPI GUID is taken, not the 2.0 one first.
  static uint8_t Rsdp10[20];
  memset(Rsdp10, 0, sizeof Rsdp10);
  memcpy(Rsdp10, "RSD PTR ", 8);
  uint32_t FiveRoot = Place(Rsdt({Five}));
  memcpy(Rsdp10 + 16, &FiveRoot, 4);
  // A null table removes the 2.0 entry, so the 1.0 entry is installed ahead of the 2.0 entry
  // published next; the count of 5 shows the earlier entry is used.
  ASSERT_EQ(gBS->InstallConfigurationTable((EFI_GUID *)&gEfiAcpi20TableGuid, nullptr), EFI_SUCCESS);
  ASSERT_EQ(gBS->InstallConfigurationTable((EFI_GUID *)&gEfiAcpi10TableGuid, Rsdp10), EFI_SUCCESS);
  PublishRoot(Place(Rsdt({Place(Other)})));
  EXPECT_EQ(PStateCountFromAcpi(), 5);
  ASSERT_EQ(gBS->InstallConfigurationTable((EFI_GUID *)&gEfiAcpi10TableGuid, nullptr), EFI_SUCCESS);
  // A root with no RSDT gives a count of 0, as does an RSDT-shaped table with the XSDT signature.
  PublishRoot(0);
  EXPECT_EQ(PStateCountFromAcpi(), 0);
  std::vector<uint8_t> NotRsdt = Rsdt({Five});
  memcpy(NotRsdt.data(), "XSDT", 4);
  PublishRoot(Place(NotRsdt));
  EXPECT_EQ(PStateCountFromAcpi(), 0);
}

// The P-state SSDT goes in through the ACPI table protocol, whichever of
// the ACPI tables and the platform-boot stand-ins starts first, and the
// driver finds it in the RSDT the protocol keeps; without the protocol (or
// without P-states) there is no SSDT, and never a root of another module.
struct SsdtCase {
  const char *Name;
  bool ProtocolFirst; // the ACPI tables start before the platform-boot stand-ins
  bool Protocol;      // the board's AcpiTableProtocol
  uint32_t PStates;   // the board's CpuPStates
  uint8_t Count;      // what the driver reads
};

void PrintTo(const SsdtCase &C, std::ostream *Os) {
  *Os << C.Name;
}

class PStateSsdtTest : public platformtest::PlatformTest,
                       public ::testing::WithParamInterface<SsdtCase> {};

TEST_P(PStateSsdtTest, TheDriverFindsTheSsdtInTheProtocolsRoot) {
  using namespace emu::standins;
  const SsdtCase &C = GetParam();
  Platform.AcpiTableProtocol = C.Protocol;
  Platform.CpuPStates = C.PStates;
  InstallPlatformBoot = C.ProtocolFirst;
  Start();
  if (!C.ProtocolFirst) {
    ASSERT_EQ(InstallPlatformBootStandIns(gImageHandle, gST), EFI_SUCCESS);
    EXPECT_EQ(PlatformBoot().SsdtStatus, EFI_NOT_STARTED);
    ASSERT_EQ(InstallAcpiTableStandIn(gImageHandle, gST), EFI_SUCCESS);
  }
  // The SSDT is expected only with the protocol present and a non-zero P-state count.
  bool Installed = C.Protocol && C.PStates != 0;
  EXPECT_EQ(PlatformBoot().SsdtStatus, Installed ? EFI_SUCCESS : EFI_NOT_STARTED);
  const AcpiTableRecord *Ssdt = FindAcpiTable(EFI_ACPI_SSDT_SIGNATURE);
  ASSERT_EQ(Ssdt != nullptr, Installed);
  if (Installed) {
    EXPECT_EQ(Ssdt->Key, PlatformBoot().SsdtKey);
    EXPECT_FALSE(Ssdt->FromBoard);
    // Linked into the RSDT the driver walks.
    const uint8_t *Rsdt = (const uint8_t *)AcpiTables().Rsdt;
    // A length of 36 + 4 means the SSDT is the RSDT's only entry.
    ASSERT_EQ(AcpiTables().Rsdt->Length, 36u + 4u);
    uint32_t Entry;
    memcpy(&Entry, Rsdt + 36, 4);
    EXPECT_EQ(Entry, Ssdt->Address);
  }
  // The ACPI tables' RSDP is the one the driver reads.
  void *Rsdp = nullptr;
  ASSERT_EQ(EfiGetSystemConfigurationTable(&gEfiAcpi20TableGuid, &Rsdp), EFI_SUCCESS);
  EXPECT_EQ(Rsdp, (void *)AcpiTables().Rsdp);
  EXPECT_EQ(PStateCountFromAcpi(), C.Count);
}

// The lambda names each instance after its case, and PrintTo above prints the same name in failure
// messages.
INSTANTIATE_TEST_SUITE_P(Orders, PStateSsdtTest,
                         ::testing::Values(SsdtCase{"TheProtocolFirst", true, true, 8, 8},
                                           SsdtCase{"TheProtocolLater", false, true, 8, 8},
                                           SsdtCase{"NoTableProtocol", true, false, 8, 0},
                                           SsdtCase{"NoPStates", true, true, 0, 0}),
                         [](const ::testing::TestParamInfo<SsdtCase> &I) {
                           return std::string(I.param.Name);
                         });

// OsBoot 0 makes the callback report the P-state count to the SMC. With eight states, MSPC gets 7.
// With no SSDT the count is 0, and 0 - 1 wraps to 0xFF. When MSTS cannot be read, MSTS stays 0 and
// MSPC gets the count itself.
TEST_F(ExitBootServicesTest, ThePStateReportToTheSmc) {
  OsBootFlag = 0;
  struct Case {
    const char *Name;
    bool Tables, MstsReadable;
    uint8_t Msts, Mspc;
  };
  for (const Case &C :
       {Case{"eight P-states", true, true, 1, 7}, Case{"MSTS unreadable", true, false, 0, 8},
        Case{"no SSDT", false, true, 1, 0xFF}}) {
    SCOPED_TRACE(C.Name);
    // From here on the root names no RSDT; this is the last case.
    if (!C.Tables)
      PublishRoot(0);
    SetKey("MSTS", 0);
    SetKey("MSPC", 0);
    if (!C.MstsReadable)
      Smc().FailKey(emu::SmcKeyName("MSTS"), emu::kSmcNoSuchKey);
    PlatformOnExitBootServices(nullptr, nullptr);
    Smc().ClearFault(emu::SmcKeyName("MSTS"));
    EXPECT_EQ(Key("MSTS"), C.Msts);
    EXPECT_EQ(Key("MSPC"), C.Mspc);
  }
}

// Boot modes 5 and 0x81 are reported and 0x11 and 0 are not. A report writes "S4:ResumeEnd" into
// the 32-byte OSSS key from byte 1, leaving byte 0 zero, and stores a 4-byte wake-failure variable
// with attributes 7 (non-volatile, boot and runtime access).
TEST_F(ExitBootServicesTest, AnS4ResumeIsReported) {
  struct Case {
    uint32_t Mode;
    bool Reported;
  };
  OsBootFlag = 1;
  for (const Case &C : {Case{5, true}, Case{0x81, true}, Case{0x11, false}, Case{0, false}}) {
    SCOPED_TRACE(C.Mode);
    SetBootMode(C.Mode);
    std::vector<uint8_t> Zero(32, 0);
    // Zeroes OSSS and deletes the variable (a zero-size SetVariable) so each case sees only its
    // own report.
    Smc().Write(emu::SmcKeyName("OSSS"), Zero.data(), Zero.size());
    gRT->SetVariable((CHAR16 *)u"wake-failure", (EFI_GUID *)&gSystemVariableGuid, 0, 0, nullptr);
    PlatformOnExitBootServices(nullptr, nullptr);
    std::vector<uint8_t> Osss = Smc().Value(emu::SmcKeyName("OSSS"));
    std::vector<uint8_t> Expected(32, 0);
    if (C.Reported)
      memcpy(&Expected[1], "S4:ResumeEnd", 12);
    EXPECT_EQ(Osss, Expected);
    uint32_t Attributes = 0;
    std::optional<Bytes> Wake = Variable(u"wake-failure", gSystemVariableGuid, &Attributes);
    if (C.Reported) {
      EXPECT_EQ(Wake, (Bytes{0xFF, 0xFF, 0x04, 0x00}));
      EXPECT_EQ(Attributes, 7u);
    } else {
      EXPECT_FALSE(Wake.has_value());
    }
  }
}

// Entry one writes the byte 0xAA at 0x40. Entry two names device 32, which does not fit the device
// range, and is skipped. Entry three writes the word 0x2211 at 0x42, so the dword at 0x40 reads
// 0x221100AA. Width 3 stops the walk before entry four, leaving 0x50 at 0.
TEST_F(ExitBootServicesTest, ThePciWriteList) {
  emu::PciFunction &Smbus = At(0, 0x1F, 4);
  Smbus.SetWritable(0x40, 4, 0xFFFFFFFF);
  Smbus.SetWritable(0x50, 4, 0xFFFFFFFF);
  Smbus.Set(0x40, 4, 0);
  Smbus.Set(0x50, 4, 0);
  Bytes List = {
      4, 0,    0x1F, 4,    0x40, 1,    0xAA, 0xBB, 0xCC, 0xDD, // a byte
      0, 32,   4,    0x50, 4,    1,    2,    3,    4,          // device 32: skipped
      0, 0x1F, 4,    0x42, 2,    0x11, 0x22, 0x33, 0x44,       // a word
      0, 0x1F, 4,    0x50, 3,    1,    2,    3,    4,          // width 3 ends the list
  };
  SetBlob(gPciConfigWriteListKeyGuid, List);
  ApplyPciConfigWriteList();
  EXPECT_EQ(Smbus.Get(0x40, 4), 0x221100AAu);
  EXPECT_EQ(Smbus.Get(0x50, 4), 0u);
  // A list longer than its buffer is no list.
  Bytes Long(74, 0);
  Long[0] = 1;
  memcpy(&Long[1], &List[1], 9);
  Smbus.Set(0x40, 4, 0);
  SetBlob(gPciConfigWriteListKeyGuid, Long);
  ApplyPciConfigWriteList();
  EXPECT_EQ(Smbus.Get(0x40, 4), 0u);
}

// Installing the notification sets OsBootFlag and the vendor variable, runs the full graphics
// bring-up (more than 100 register writes), then calls the hook ahead of the notify installation.
TEST_F(ExitBootServicesTest, TheOsBootNotification) {
  GraphicsPmFlag = 1;
  Devices().Graphics->PowerOnRegisters();
  emu::standins::InstallOsBootNotify();
  EXPECT_EQ(OsBootFlag, 1);
  EXPECT_EQ(Variable(u"korvaquonboot", gVendorVariableGuid), (Bytes{1, 0, 0, 0}));
  // The full bring-up, then the hook.
  EXPECT_GT(Devices().Graphics->Writes().size(), 100u);
  EXPECT_EQ(emu::standins::PlatformBoot().Calls,
            (std::vector<std::string>{"os boot hook", "os boot notify installed"}));
}

TEST_F(ExitBootServicesTest, WithoutTheNvsAreaItsStepsAreLeftOut) {
  // A fresh process would not have located the area yet.
  mPlatformNvsArea = nullptr;
  ASSERT_EQ(gBS->UninstallProtocolInterface(emu::standins::PlatformBoot().Handle,
                                            (EFI_GUID *)&gPlatformNvsAreaProtocolGuid,
                                            &emu::standins::PlatformBoot().Nvs),
            EFI_SUCCESS);
  SetBlob(gPcieTopologyKeyGuid, TopologyBlob({{0x1B, 0}}));
  size_t Disables = Devices().Links[0]->Disables();
  OsBootFlag = 0;
  RunBoth();
  EXPECT_EQ(Nvs32(PLATFORM_NVS_TOPOLOGY + PLATFORM_NVS_TOPOLOGY_B1), 0u);
  EXPECT_EQ(Devices().Links[0]->Disables(), Disables);
  EXPECT_EQ(Key("HE0N"), 8);
}

// Every byte is 0xFF, so the count byte always asks for more than the length holds and the length
// decides. The expectations fit one count byte followed by 24-byte topology records, 3-byte ports
// and 9-byte writes: 25 bytes give 1, 8 and 2. At 400 bytes the display count is capped at 4 and
// the writes at 8.
TEST(PlatformBlobs, CountsAreBoundedByTheLengthAndTheBuffer) {
  Bytes Blob(400, 0xFF);
  struct Case {
    UINTN Length;
    UINTN Topology, Display, Writes;
  };
  for (const Case &C : {Case{0, 0, 0, 0}, Case{1, 0, 0, 0}, Case{24, 0, 7, 2}, Case{25, 1, 8, 2},
                        Case{400, 16, 4, 8}}) {
    SCOPED_TRACE(C.Length);
    EXPECT_EQ(PcieTopologyRecordCount(Blob.data(), C.Length), C.Topology);
    EXPECT_EQ(DisplayRootPortCount(Blob.data(), C.Length), std::min<UINTN>(C.Display, 4));
    EXPECT_EQ(PciConfigWriteCount(Blob.data(), C.Length), C.Writes);
  }
}

// The scan finds the LPSS name pattern and reads the count byte after it. Cutting the last byte
// leaves no count, giving 0. An earlier near-match that spells LPSX is passed over.
TEST(PlatformBlobs, TheLpssScanStopsAtTheTablesEnd) {
  Bytes Table = {0x08, 'L', 'P', 'S', 'S', 0x12, 0x4A, 0x10, 9};
  EXPECT_EQ(LpssPStateCount(Table.data(), Table.size()), 9);
  EXPECT_EQ(LpssPStateCount(Table.data(), Table.size() - 1), 0);
  Bytes Later = {0, 0x08, 'L', 'P', 'S', 'X', 0x08, 'L', 'P', 'S', 'S', 0x12, 0x4A, 0x10, 3};
  EXPECT_EQ(LpssPStateCount(Later.data(), Later.size()), 3);
  std::vector<uint8_t> Ssdt = emu::standins::BuildCpuPStateSsdt(100);
  EXPECT_EQ(LpssPStateCount(Ssdt.data(), Ssdt.size()), 100);
}

// The SSDT's bytes must sum to 0 modulo 256. The table is then written to a scratch folder and
// disassembled with IASL, and the text must show the Cpu0Ist ID, an eight-entry LPSS package and
// the frequency value; the output is printed if any check fails.
TEST(PlatformBlobs, TheDisassemblerReadsTheBoardsPStateTable) {
  std::vector<uint8_t> Ssdt = emu::standins::BuildCpuPStateSsdt(8);
  uint8_t Sum = 0;
  for (uint8_t B : Ssdt)
    Sum = (uint8_t)(Sum + B);
  EXPECT_EQ(Sum, 0);
  fwtest::TempFolder Scratch("platform-ssdt");
  std::filesystem::path Folder = Scratch.Folder();
  std::ofstream((Folder / "ssdt.aml").string(), std::ios::binary)
      .write((const char *)Ssdt.data(), (std::streamsize)Ssdt.size());
  int Status = -1;
  std::string Out = fwtest::RunCommand(
      "cd " + Folder.string() + " && " + IASL + " -d ssdt.aml && cat ssdt.dsl", &Status);
  ASSERT_EQ(Status, 0) << Out;
  EXPECT_NE(Out.find("\"Cpu0Ist\""), std::string::npos) << Out;
  EXPECT_NE(Out.find("Name (LPSS, Package (0x08)"), std::string::npos) << Out;
  EXPECT_NE(Out.find("0x00000E10"), std::string::npos) << Out; // 3600 MHz
}

} // namespace
