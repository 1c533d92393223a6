// The platform-driver test fixture.
#include "drivers/platform/tests/PlatformTestSupport.h"

#include "drivers/platform/PlatformPolicyDxe.h"
#include "emu/prephase/BoardHobs.h"
#include "emu/standins/AcpiTables.h"
#include "emu/standins/PciBus.h"
#include "emu/standins/PlatformBootStandIns.h"
#include "emu/standins/PlatformDataStandIn.h"
#include "emu/standins/PlatformPolicyStandIns.h"
#include "emu/standins/SmcIoStandIn.h"
#include "emu/standins/StandIns.h"
#include "lib/support/SystemTable.h"

namespace platformtest {

void PlatformTest::Start() {
  // Captures this, so Platform and MoreHobs are read when the core builds the list, not when the
  // lambda is made.
  Board.ExtraHobs = [this](emu::HobBuilder &H) {
    emu::AddPlatformHobs(H, Platform);
    if (MoreHobs)
      MoreHobs(H);
  };
  StartCore(STARTUP_STEP_ARCH_WATCH);

  // The machine as Platform describes it: its mass-storage functions in
  // place of the default board's, and its processor's ratio.
  emu::Machine &M = emu::Machine::Current();
  // Removes the default board's functions, taken from a fresh emu::Board, even when Platform lists
  // different ones.
  for (const emu::MassStorageConfig &C : emu::Board{}.MassStorage)
    M.Pci().Remove(C.Bus, C.Device, C.Function);
  for (const emu::MassStorageConfig &C : Platform.MassStorage) {
    // MassStorage_ owns each function, keeping it alive while the PCI model holds its raw pointer.
    MassStorage_.push_back(std::make_unique<emu::MassStorageFunction>(C));
    M.Pci().Add(C.Bus, C.Device, C.Function, MassStorage_.back().get());
  }
  M.Cpu().SetMaxNonTurboRatio(Platform.MaxNonTurboRatio);

  using namespace emu::standins;
  std::string Error;
  ASSERT_TRUE(ConfigurePlatformData(Platform, &Error)) << Error;
  ConfigurePlatformPolicyStandIns(Platform);
  ConfigurePlatformBootStandIns(Platform);
  ASSERT_TRUE(ConfigureAcpiTables(Platform, &Error)) << Error;
  ASSERT_EQ(InstallMetronomeStandIn(gImageHandle, gST), EFI_SUCCESS);
  ASSERT_EQ(InstallVariableStandIn(gImageHandle, gST), EFI_SUCCESS);
  ASSERT_EQ(InstallPciBusStandIn(gImageHandle, gST), EFI_SUCCESS);
  ASSERT_EQ(InstallSmcIoStandIn(gImageHandle, gST), EFI_SUCCESS);
  ASSERT_EQ(InstallPlatformDataStandIn(gImageHandle, gST), EFI_SUCCESS);
  ASSERT_EQ(InstallPlatformPolicyStandIns(gImageHandle, gST), EFI_SUCCESS);
  // Without these two, no ACPI table or platform-boot producer is installed.
  if (!InstallPlatformBoot)
    return;
  ASSERT_EQ(InstallAcpiTableStandIn(gImageHandle, gST), EFI_SUCCESS);
  ASSERT_EQ(InstallPlatformBootStandIns(gImageHandle, gST), EFI_SUCCESS);
}

emu::PlatformPci &PlatformTest::Devices() {
  return *emu::InstalledBoardDevices().ChipsetPci;
}

EFI_STATUS PlatformTest::RunEntry() {
  return PlatformPolicyDxeEntry(gImageHandle, gST);
}

std::optional<Bytes> PlatformTest::Variable(const char16_t *Name, const EFI_GUID &Guid,
                                            uint32_t *Attributes) {
  // A variable over 4096 bytes fails GetVariable and so reads as absent. Size is then trimmed to
  // the length returned.
  Bytes Value(4096);
  UINTN Size = Value.size();
  if (gRT->GetVariable(Name, &Guid, Attributes, &Size, Value.data()) != EFI_SUCCESS)
    return std::nullopt;
  Value.resize(Size);
  return Value;
}

EFI_STATUS PlatformTest::SetVariable(const char16_t *Name, const EFI_GUID &Guid, const Bytes &Value,
                                     uint32_t Attributes) {
  return gRT->SetVariable(Name, &Guid, Attributes, Value.size(), Value.data());
}

namespace {
void EFIAPI Nothing(EFI_EVENT, VOID *) {}
} // namespace

// Creates a group member with an empty notify and signals it, which reaches every notification
// registered in that group. The event is then closed so that repeated calls leave no events
// behind.
void PlatformTest::SignalGroup(const EFI_GUID &Group) {
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &Group, &Event),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->SignalEvent(Event), EFI_SUCCESS);
  ASSERT_EQ(gBS->CloseEvent(Event), EFI_SUCCESS);
}

// Always uses the SMBIOS store's handle, so only interfaces installed there can be removed.
void PlatformTest::Uninstall(const EFI_GUID &Protocol, void *Interface) {
  ASSERT_EQ(
      gBS->UninstallProtocolInterface(emu::standins::SmbiosStore().Handle, &Protocol, Interface),
      EFI_SUCCESS);
}

std::vector<emu::standins::SmbiosRecordCopy> RecordsOfType(uint8_t Type) {
  std::vector<emu::standins::SmbiosRecordCopy> Out;
  for (const emu::standins::SmbiosRecordCopy &R : emu::standins::SmbiosStore().Records)
    if (R.Bytes[0] == Type)
      Out.push_back(R);
  return Out;
}

// Strings are numbered from 1 and start after the formatted area, whose length is Record[1]. For
// example, Record[1]=4 followed by "ab\0cd\0\0" gives "cd" for 2 and "" for 0 or 3.
std::string RecordString(const Bytes &Record, uint8_t Number) {
  if (Number == 0 || Record.size() < 2)
    return "";
  size_t At = Record[1];
  for (uint8_t N = 1; At < Record.size() && Record[At] != 0; ++N) {
    std::string Text((const char *)&Record[At]);
    if (N == Number)
      return Text;
    At += Text.size() + 1;
  }
  return "";
}

// The count byte is followed by 24-byte records, with only four bytes of each set. Two records
// make a 49-byte blob. A non-negative Count overrides the real number, so a blob can claim more or
// fewer records than it holds.
Bytes TopologyBlob(const std::vector<TopologyRecord> &Records, int Count) {
  Bytes Blob(1 + Records.size() * 24, 0);
  Blob[0] = (uint8_t)(Count < 0 ? Records.size() : Count);
  for (size_t I = 0; I < Records.size(); ++I) {
    uint8_t *R = &Blob[1 + I * 24];
    R[0x10] = Records[I].Function;
    R[0x11] = Records[I].Device;
    R[0x16] = Records[I].Width;
    R[0x17] = Records[I].Speed;
  }
  return Blob;
}

void AddHob(emu::HobBuilder &H, const EFI_GUID &Guid, const Bytes &Data) {
  // The length is cut to 16 bits, so data over 65535 bytes is truncated.
  H.AddGuid(Guid, Data.data(), (uint16_t)Data.size());
}

} // namespace platformtest
