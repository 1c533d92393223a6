// libFuzzer target: the UNDI entry on a started, initialized interface of
// the driver running on the real core with the simulated controller. The
// input gives the command block and the bytes of its CPB and DB; the
// harness puts each block in a heap buffer of exactly its size, and points
// every address a CPB carries (the client's callbacks, frame, fragment,
// header and receive buffers) at buffers of its own of exactly the sizes
// the CPB gives, so that AddressSanitizer catches any access beyond them.
// The link keeps sending frames to the controller meanwhile.
//
// Input, little-endian:
//   byte 0      the interface's state before the command (modulo 3)
//   byte 1      bit 0: a CPB address without a CPB; bit 1: the same for the
//               DB; bit 2: START gives a delay callback; bit 3: a frame
//               arrives before the command
//   bytes 2-3   that frame's length (modulo 2048); byte 4: its error bits
//   bytes 5-36  the command block (its two addresses are the harness's)
//   then        the CPB's bytes, then the DB's (zeros where the input ends)
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/DxeMain.h"
#include "core/tests/CoreTestFixture.h"
#include "drivers/net/NicDriver.h"
#include "drivers/net/NicUndi.h"
#include "emu/board/BoardDevices.h"
#include "emu/standins/NetworkClient.h"
#include "emu/standins/PciBus.h"
#include "emu/standins/StandIns.h"
#include "lib/debugsvc/DebugPrint.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace {

constexpr size_t kHeaderBytes = 5;
constexpr size_t kBufferLimit = 0x10000; // larger claims get a buffer of this size
constexpr uint64_t kTscHz = 3'000'000'000ULL;

void Check(bool Condition) {
  if (!Condition)
    abort();
}

NicAdapter *gAdapter = nullptr;
emu::NetController *gNic = nullptr;
EFI_LOADED_IMAGE_PROTOCOL gLoadedImage = {};

void Run(PXE_CDB *Cdb) {
  ((PXE_UNDI_ENTRY)(UINTN)PxeStruct->EntryPoint)((UINT64)(UINTN)Cdb);
}

UINT16 Command(UINT16 OpCode, UINT16 OpFlags, void *Cpb, UINT16 CpbSize, void *Db, UINT16 DbSize) {
  return emu::standins::RunUndiCommand(PxeStruct, 0, OpCode, OpFlags, Cpb, CpbSize, Db, DbSize)
      .StatCode;
}

// The core, the stand-ins and the driver with one interface.
void SetUp() {
  coretest::TestBoard Board;
  coretest::PowerOn(Board);
  RunStartupSteps(coretest::BuildHobList(Board), STARTUP_STEP_ARCH_WATCH);
  emu::Machine &M = emu::Machine::Current();
  uint64_t Tsc = M.Time().Tsc();
  M.Time().SetTscHz(kTscHz);
  M.Time().SetTsc(Tsc);
  Check(emu::standins::InstallMetronomeStandIn(gImageHandle, gST) == EFI_SUCCESS);
  Check(emu::standins::InstallVariableStandIn(gImageHandle, gST) == EFI_SUCCESS);
  Check(emu::standins::InstallPciBusStandIn(gImageHandle, gST) == EFI_SUCCESS);
  gNic = emu::InstalledBoardDevices().Nic.get();
  EFI_HANDLE Image = nullptr;
  gLoadedImage.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Check(gBS->InstallMultipleProtocolInterfaces(&Image, &gEfiLoadedImageProtocolGuid, &gLoadedImage,
                                               nullptr) == EFI_SUCCESS);
  Check(NicDriverEntry(Image, gST) == EFI_SUCCESS);
  const emu::NetControllerConfig &C = gNic->Config();
  EFI_HANDLE Controller = emu::standins::FindPciDevice(C.Bus, C.Device, C.Function)->Handle;
  Check(gBS->ConnectController(Controller, nullptr, nullptr, FALSE) == EFI_SUCCESS);
  Check(NicDeviceList[0] != nullptr);
  gAdapter = &NicDeviceList[0]->Adapter;
}

void EFIAPI Delay(UINT64, UINTN Microseconds) {
  emu::standins::WaitVirtualTime(Microseconds * emu::kPsPerUs);
}

// Brings the interface to State (stopped, started or initialized).
void Reach(UINT16 State) {
  if (gAdapter->State == NIC_STATE_INITIALIZED && State < NIC_STATE_INITIALIZED)
    Command(PXE_OPCODE_SHUTDOWN, 0, nullptr, 0, nullptr, 0);
  if (gAdapter->State == NIC_STATE_STARTED && State == NIC_STATE_STOPPED)
    Command(PXE_OPCODE_STOP, 0, nullptr, 0, nullptr, 0);
  if (gAdapter->State == NIC_STATE_STOPPED && State >= NIC_STATE_STARTED) {
    PXE_CPB_START_31 Start = {};
    Command(PXE_OPCODE_START, 0, &Start, sizeof Start, nullptr, 0);
  }
  if (gAdapter->State == NIC_STATE_STARTED && State == NIC_STATE_INITIALIZED) {
    PXE_CPB_INITIALIZE Init = {};
    Command(PXE_OPCODE_INITIALIZE, PXE_OPFLAGS_INITIALIZE_DO_NOT_DETECT_CABLE, &Init, sizeof Init,
            nullptr, 0);
  }
  Check(gAdapter->State == State);
}

// The harness's buffers for one input, freed after it.
struct Buffers {
  std::vector<std::unique_ptr<uint8_t[]>> Owned;
  uint8_t *Make(uint64_t Size) {
    size_t Bytes = (size_t)(Size < kBufferLimit ? Size : kBufferLimit);
    Owned.emplace_back(new uint8_t[Bytes]);
    memset(Owned.back().get(), 0x5C, Bytes);
    return Owned.back().get();
  }
};

template <typename T> T Load(const uint8_t *P) {
  T V;
  memcpy(&V, P, sizeof V);
  return V;
}
template <typename T> void Store(uint8_t *P, T V) {
  memcpy(P, &V, sizeof V);
}

// Field at Offset of the CPB, when the CPB holds it whole.
bool Holds(UINT16 CpbSize, size_t Offset, size_t Size) {
  return Offset + Size <= CpbSize;
}

void Fragments(uint8_t *Cpb, UINT16 CpbSize, size_t CountOffset, size_t First, Buffers &B) {
  if (!Holds(CpbSize, CountOffset, 2))
    return;
  UINT16 Count = Load<UINT16>(Cpb + CountOffset);
  for (UINT16 I = 0; I < Count && I < MAX_XMIT_FRAGMENTS; ++I) {
    size_t At = First + sizeof(PXE_FRAGMENT) * I;
    if (!Holds(CpbSize, At, sizeof(PXE_FRAGMENT)))
      return;
    Store<UINT64>(Cpb + At, (UINT64)(UINTN)B.Make(Load<UINT32>(Cpb + At + 8)));
  }
}

// Points the addresses the command's CPB carries at the harness's buffers.
void RewriteAddresses(const PXE_CDB &Cdb, uint8_t *Cpb, bool WithDelay, Buffers &B) {
  UINT16 Size = Cdb.CPBsize;
  if (Cpb == nullptr)
    return;
  switch (Cdb.OpCode) {
  case PXE_OPCODE_START:
    // Only the delay is ever called; the others must stay uncalled.
    for (size_t At = 0; At < 7 * 8; At += 8) {
      if (Holds(Size, At, 8))
        Store<UINT64>(Cpb + At, At == 0 && WithDelay ? (UINT64)(UINTN)Delay : 0);
    }
    break;
  case PXE_OPCODE_TRANSMIT:
    if (Cdb.OpFlags & PXE_OPFLAGS_TRANSMIT_FRAGMENTED) {
      Fragments(Cpb, Size, OFFSET_OF(PXE_CPB_TRANSMIT_FRAGMENTS, FragCnt),
                OFFSET_OF(PXE_CPB_TRANSMIT_FRAGMENTS, FragDesc), B);
    } else if (Holds(Size, 0, sizeof(PXE_CPB_TRANSMIT))) {
      uint64_t Length = (uint64_t)Load<UINT32>(Cpb + 8) + Load<UINT16>(Cpb + 12);
      Store<UINT64>(Cpb, (UINT64)(UINTN)B.Make(Length));
    }
    break;
  case PXE_OPCODE_FILL_HEADER:
    if (Cdb.OpFlags & PXE_OPFLAGS_FILL_HEADER_FRAGMENTED) {
      Fragments(Cpb, Size, OFFSET_OF(PXE_CPB_FILL_HEADER_FRAGMENTED, FragCnt),
                OFFSET_OF(PXE_CPB_FILL_HEADER_FRAGMENTED, FragDesc), B);
    } else if (Holds(Size, 0, sizeof(PXE_CPB_FILL_HEADER))) {
      UINT16 Length = Load<UINT16>(Cpb + OFFSET_OF(PXE_CPB_FILL_HEADER, MediaHeaderLen));
      Store<UINT64>(Cpb + OFFSET_OF(PXE_CPB_FILL_HEADER, MediaHeader),
                    (UINT64)(UINTN)B.Make(Length));
    }
    break;
  case PXE_OPCODE_RECEIVE:
    if (Holds(Size, 0, sizeof(PXE_CPB_RECEIVE)))
      Store<UINT64>(Cpb, (UINT64)(UINTN)B.Make(Load<UINT32>(Cpb + 8)));
    break;
  default:
    break;
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  SetUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < kHeaderBytes + sizeof(PXE_CDB))
    return 0;
  Reach(Data[0] % 3);
  uint8_t Flags = Data[1];
  if (Flags & 8) {
    size_t Length = Load<uint16_t>(Data + 2) % 2048;
    std::vector<uint8_t> Frame(Length, 0xA7);
    for (size_t I = 0; I < Length && I < 12; ++I)
      Frame[I] = gAdapter->StationAddress[I % 6];
    gNic->Link().Inject(Frame, 0, Data[4]);
    emu::standins::WaitVirtualTime(emu::kPsPerUs);
  }

  // The block and its CPB and DB, each in a buffer of exactly its size.
  auto Cdb = std::make_unique<PXE_CDB>();
  memcpy(Cdb.get(), Data + kHeaderBytes, sizeof(PXE_CDB));
  const uint8_t *Rest = Data + kHeaderBytes + sizeof(PXE_CDB);
  size_t Left = Size - kHeaderBytes - sizeof(PXE_CDB);
  Buffers B;
  auto Block = [&](UINT16 Bytes, bool AddressAnyway) -> uint8_t * {
    if (Bytes == 0 && !AddressAnyway)
      return nullptr;
    uint8_t *P = B.Make(Bytes);
    size_t Taken = Bytes < Left ? Bytes : Left;
    memcpy(P, Rest, Taken);
    memset(P + Taken, 0, Bytes - Taken);
    Rest += Taken;
    Left -= Taken;
    return P;
  };
  uint8_t *Cpb = Block(Cdb->CPBsize, Flags & 1);
  uint8_t *Db = Block(Cdb->DBsize, Flags & 2);
  Cdb->CPBaddr = (UINT64)(UINTN)Cpb;
  Cdb->DBaddr = (UINT64)(UINTN)Db;
  RewriteAddresses(*Cdb, Cdb->CPBsize != 0 ? Cpb : nullptr, Flags & 4, B);

  Run(Cdb.get());
  // Every command ends complete with code 0, or failed with another.
  UINT16 Status = Cdb->StatFlags & PXE_STATFLAGS_STATUS_MASK;
  Check(Status == PXE_STATFLAGS_COMMAND_COMPLETE || Status == PXE_STATFLAGS_COMMAND_FAILED);
  Check((Status == PXE_STATFLAGS_COMMAND_COMPLETE) == (Cdb->StatCode == PXE_STATCODE_SUCCESS));

  // The buffers go now: collect what was sent, so that no descriptor
  // points at them when the controller next looks.
  if (gAdapter->State == NIC_STATE_INITIALIZED) {
    std::vector<uint8_t> Status(sizeof(PXE_DB_GET_STATUS));
    Command(PXE_OPCODE_GET_STATUS, PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS, nullptr, 0, Status.data(),
            (UINT16)Status.size());
  }
  Check(gNic->Faults().empty());
  gNic->ClearRecords();
  gNic->Link().ClearFrames();
  UINT8 Sum = 0;
  for (UINTN I = 0; I < sizeof(PXE_SW_UNDI); ++I)
    Sum = (UINT8)(Sum + ((const UINT8 *)PxeStruct)[I]);
  Check(Sum == 0);
  return 0;
}
