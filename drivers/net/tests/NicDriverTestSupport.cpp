// The network driver's test fixture: the driver loaded on the real core.
#include "drivers/net/tests/NicDriverTestSupport.h"

#include "NiiPointer.h"
#include "core/DxeMain.h"
#include "emu/board/BoardDevices.h"
#include "emu/standins/NetworkClient.h"
#include "emu/standins/StandIns.h"
#include "lib/entry/ImageEntry.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace nictest {

emu::standins::PciIoDevice *PciRecord(const emu::NetController &Nic) {
  const emu::NetControllerConfig &C = Nic.Config();
  return emu::standins::FindPciDevice(C.Bus, C.Device, C.Function);
}

std::vector<emu::NicRegisterWrite> WritesSince(const emu::NetController &Nic, size_t From) {
  const std::vector<emu::NicRegisterWrite> &All = Nic.Writes();
  // From is clamped to the list's size, so an index past the end gives an empty vector instead of
  // a bad iterator: with 5 writes, From 7 becomes 5.
  return std::vector<emu::NicRegisterWrite>(All.begin() + (long)std::min(From, All.size()),
                                            All.end());
}

// Adds every byte of the descriptor, wrapping modulo 256 through the UINT8 cast.
UINT8 PxeByteSum(const PXE_SW_UNDI *Pxe) {
  UINT8 Sum = 0;
  for (UINTN I = 0; I < sizeof *Pxe; ++I)
    Sum = (UINT8)(Sum + ((const UINT8 *)Pxe)[I]);
  return Sum;
}

void NicDriverTest::SetUp() {
  StartCore(STARTUP_STEP_ARCH_WATCH);
  emu::Machine &M = emu::Machine::Current();
  // The count read before the rate change is written back afterwards, so the TSC keeps its value
  // and only its rate becomes kDriverTscHz.
  uint64_t Tsc = M.Time().Tsc();
  M.Time().SetTscHz(kDriverTscHz);
  M.Time().SetTsc(Tsc);

  ASSERT_EQ(emu::standins::InstallMetronomeStandIn(gImageHandle, gST), EFI_SUCCESS);
  ASSERT_EQ(emu::standins::InstallVariableStandIn(gImageHandle, gST), EFI_SUCCESS);
  Nic = emu::InstalledBoardDevices().Nic.get();
  ASSERT_NE(Nic, nullptr);
  // Config is whatever the test set before SetUp ran.
  Nic->PowerCycle(Config);
  if (SecondController) {
    SecondConfig.Bus = 0;
    SecondConfig.Device = 4;
    SecondConfig.Function = 0;
    Nic2 = std::make_unique<emu::NetController>(M, SecondConfig);
  }
  ASSERT_EQ(emu::standins::InstallPciBusStandIn(gImageHandle, gST), EFI_SUCCESS);

  // The driver's image handle, as the core's LoadImage would leave it.
  LoadedImage.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  LoadedImage.SystemTable = gST;
  // ImageHandle starts null, so the install makes a new handle for the driver's image.
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&ImageHandle, &gEfiLoadedImageProtocolGuid,
                                                   &LoadedImage, nullptr),
            EFI_SUCCESS);
}

void NicDriverTest::TearDown() {
  // Tests that expect faults skip every check here.
  if (FaultsExpected)
    return;
  for (emu::NetController *C : {Nic, Nic2.get()}) {
    if (C != nullptr)
      EXPECT_TRUE(C->Faults().empty()) << C->Faults().front();
  }
}

EFI_STATUS NicDriverTest::RunEntry() {
  // Through the image's entry stub, as the core starts it; the stub sets
  // the module's globals, which natively are the core's: the core's image
  // handle is put back.
  EFI_HANDLE Core = gImageHandle;
  // The stub overwrites gImageHandle with the driver's handle, so the core's value is saved first
  // and restored after.
  EFI_STATUS Status = RunImageEntry(ImageHandle, gST, NicDriverEntry, FALSE);
  gImageHandle = Core;
  return Status;
}

void NicDriverTest::Load() {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
}

EFI_HANDLE NicDriverTest::ControllerHandle(int Which) {
  // Any Which other than 0 picks the second controller, which is null unless SecondController was
  // set; a missing controller or PCI record gives a null handle.
  emu::NetController *C = Which == 0 ? Nic : Nic2.get();
  emu::standins::PciIoDevice *D = C == nullptr ? nullptr : PciRecord(*C);
  return D == nullptr ? nullptr : D->Handle;
}

EFI_STATUS NicDriverTest::Connect(int Which) {
  return gBS->ConnectController(ControllerHandle(Which), nullptr, nullptr, FALSE);
}

EFI_STATUS NicDriverTest::Disconnect(int Which) {
  return gBS->DisconnectController(ControllerHandle(Which), nullptr, nullptr);
}

NicDevice *NicDriverTest::DeviceOf(int Which) {
  NII_POINTER_PROTOCOL *Pointer = nullptr;
  // Returns null when the handle lacks the NII-pointer protocol or the pointer it holds is null.
  if (gBS->HandleProtocol(ControllerHandle(Which), &gNiiPointerProtocolGuid, (VOID **)&Pointer) !=
          EFI_SUCCESS ||
      Pointer == nullptr)
    return nullptr;
  return NicDeviceFromNii(Pointer->Nii);
}

PXE_CDB NicDriverTest::Run(UINT16 OpCode, UINT16 OpFlags, const void *Cpb, UINT16 CpbSize, void *Db,
                           UINT16 DbSize, UINT16 IfNum) {
  EXPECT_NE(PxeStruct, nullptr);
  // Without a descriptor, the failure is recorded and a zero-filled CDB is returned without
  // running anything.
  if (PxeStruct == nullptr)
    return PXE_CDB{};
  return emu::standins::RunUndiCommand(PxeStruct, IfNum, OpCode, OpFlags, Cpb, CpbSize, Db, DbSize);
}

void NicDriverTest::BringUp(UINT16 IfNum) {
  // The START block is zeroed apart from Unique_ID; INITIALIZE gets zeroed blocks too.
  PXE_CPB_START_31 Start = {};
  Start.Unique_ID = 0x5EED;
  PXE_CDB Cdb = Run(PXE_OPCODE_START, 0, &Start, sizeof Start, nullptr, 0, IfNum);
  ASSERT_EQ(Cdb.StatCode, PXE_STATCODE_SUCCESS);
  PXE_CPB_INITIALIZE Init = {};
  PXE_DB_INITIALIZE InitDb = {};
  Cdb = Run(PXE_OPCODE_INITIALIZE, PXE_OPFLAGS_INITIALIZE_DETECT_CABLE, &Init, sizeof Init, &InitDb,
            sizeof InitDb, IfNum);
  ASSERT_EQ(Cdb.StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_EQ(Cdb.StatFlags, PXE_STATFLAGS_COMMAND_COMPLETE);
}

void NicInterfaceTest::SetUp() {
  NicDriverTest::SetUp();
  // The entry runs and the controller is connected before DeviceOf can find the interface.
  Load();
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  Device = DeviceOf();
  ASSERT_NE(Device, nullptr);
  // Adapter points into Device and stays valid only as long as Device does.
  Adapter = &Device->Adapter;
}

void NicDriverTest::LetTimePass(uint64_t Ps) {
  // Ps is in picoseconds of virtual time.
  emu::standins::WaitVirtualTime(Ps);
}

} // namespace nictest
