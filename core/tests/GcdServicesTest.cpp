// The GCD services on a small known layout: each case makes one call and
// names its status and the layout it leaves; after every call both maps
// still cover their spaces exactly once.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "core/ArchProtocols.h"
#include "core/Gcd.h"
#include "core/tests/CoreTestFixture.h"
#include "core/tests/GcdTestSupport.h"

namespace {

using gcdtest::CoversSpaceOnce;
using gcdtest::ReadIoSpaceMap;
using gcdtest::ReadMemorySpaceMap;

// A part of the memory space that nothing of the test board uses.
constexpr UINT64 S = 0x1000000000ULL;
// The I/O window of the layout.
constexpr UINT64 P = 0x1000;
// The last address the memory map must reach: 39 bits give 2^39 - 1, so kMemoryTop + 1 is the
// first address outside the map, which the descriptor test uses to get EFI_NOT_FOUND.
constexpr UINT64 kMemoryTop = 0x7FFFFFFFFFULL; // the fixture's CPU HOB: 39 bits
// The last port: 2^16 - 1, so Window(IoAfter, 0, kIoTop + 1) covers the whole I/O space.
constexpr UINT64 kIoTop = 0xFFFF;              // and 16 I/O bits

// The handles are only compared and printed, never dereferenced here. kImageA owns what SetUp
// allocates.
const EFI_HANDLE kImageA = (EFI_HANDLE)0xA000;
// kImageB, with kDevice, is the owner pair that every allocation case writes.
const EFI_HANDLE kImageB = (EFI_HANDLE)0xB000;
const EFI_HANDLE kDevice = (EFI_HANDLE)0xD000;

// The capabilities SetUp passes when it adds the MMIO range.
constexpr UINT64 kMmioCaps = EFI_MEMORY_UC | EFI_MEMORY_WB | EFI_MEMORY_XP;
// What the map then reports for that MMIO: the added capabilities plus EFI_MEMORY_PORT_IO and
// EFI_MEMORY_RUNTIME. SetUp's check against kMemoryLayout holds the service to that.
constexpr UINT64 kMmio = kMmioCaps | EFI_MEMORY_PORT_IO | EFI_MEMORY_RUNTIME;
// Reserved memory is added with EFI_MEMORY_UC alone and reported with EFI_MEMORY_RUNTIME added as
// well.
constexpr UINT64 kReserved = EFI_MEMORY_UC | EFI_MEMORY_RUNTIME;

// Picks which window a case compares, and which map must stay exactly as it was.
enum Space { Memory, Io };

// One range of a window of the layout: offset from the window's start.
struct Piece {
  // Measured from S for memory and from P for I/O, so one layout table serves both as expected
  // values.
  UINT64 Offset;
  UINT64 Length;
  UINT32 Type;
  UINT64 Capabilities = 0; // memory only
  UINT64 Attributes = 0;   // memory only
  // Unowned ranges carry null handles, as the map reports them.
  EFI_HANDLE Image = nullptr;
  EFI_HANDLE Device = nullptr;
};

// The memory window [S, S + 0x8000) after SetUp: MMIO with one owned page
// and reserved memory, in a sea of non-existent space.
const std::vector<Piece> kMemoryLayout = {
    {0x0000, 0x1000, EfiGcdMemoryTypeMemoryMappedIo, kMmio},
    {0x1000, 0x1000, EfiGcdMemoryTypeMemoryMappedIo, kMmio, 0, kImageA},
    {0x2000, 0x2000, EfiGcdMemoryTypeMemoryMappedIo, kMmio},
    {0x4000, 0x2000, EfiGcdMemoryTypeReserved, kReserved},
    {0x6000, 0x2000, EfiGcdMemoryTypeNonExistent},
};
// The I/O window [P, P + 0x3000): ports, one owned block, reserved ports.
const std::vector<Piece> kIoLayout = {
    {0x0000, 0x0800, EfiGcdIoTypeIo},          {0x0800, 0x0100, EfiGcdIoTypeIo, 0, 0, kImageA},
    {0x0900, 0x0700, EfiGcdIoTypeIo},          {0x1000, 0x0100, EfiGcdIoTypeReserved},
    {0x1100, 0x1F00, EfiGcdIoTypeNonExistent},
};

// The fake CPU protocol: records the attribute change it is asked for.
struct CpuCall {
  // The arguments of the last SetMemoryAttributes call the fake received.
  UINT64 Base = 0, Length = 0, Attributes = 0;
  // The number of calls made, so a case can tell "no call" (0) from "one call".
  int Calls = 0;
};
// Each fake call overwrites this record.
CpuCall gCpuCall;
// What the fake CPU returns. WithCpu sets it, so a case can make the CPU fail.
EFI_STATUS gCpuStatus = EFI_SUCCESS;

// Fills the EnableInterrupt and DisableInterrupt slots with a call that does nothing.
EFI_STATUS EFIAPI FakeInterrupt(EFI_CPU_ARCH_PROTOCOL *) {
  return EFI_SUCCESS;
}
// Records the range and attributes the GCD asks the CPU to apply, then returns the status the case
// chose.
EFI_STATUS EFIAPI FakeSetMemoryAttributes(EFI_CPU_ARCH_PROTOCOL *, EFI_PHYSICAL_ADDRESS Base,
                                          UINT64 Length, UINT64 Attributes) {
  // Counting from the previous value shows a second call in one case as 2, not 1.
  gCpuCall = {Base, Length, Attributes, gCpuCall.Calls + 1};
  return gCpuStatus;
}
// Slots in the standard CPU protocol order. Only SetMemoryAttributes records anything; the other
// function slots are null or do nothing, and both counts are 0.
EFI_CPU_ARCH_PROTOCOL gFakeCpu = {nullptr, FakeInterrupt, FakeInterrupt,           nullptr, nullptr,
                                  nullptr, nullptr,       FakeSetMemoryAttributes, 0,       0};

// Makes the fake the core's CPU protocol only while Call runs. Outside it gCpu is null, which is
// what gives CacheabilityBeforeTheCpuProtocol its EFI_NOT_AVAILABLE_YET.
EFI_STATUS WithCpu(EFI_STATUS CpuStatus, const std::function<EFI_STATUS()> &Call) {
  gCpuStatus = CpuStatus;
  gCpu = &gFakeCpu;
  EFI_STATUS Status = Call();
  // Cleared again so the next case starts without a CPU protocol.
  gCpu = nullptr;
  return Status;
}

// One parameter of GcdServicesTest. It names the single service call, the status it must return,
// and what the window, the CPU record and *Base must show afterwards.
struct GcdCase {
  std::string Name;
  Space In;
  // Runs after SetUp has laid out both windows, so its addresses are S or P plus the offsets of
  // kMemoryLayout and kIoLayout.
  std::function<EFI_STATUS()> Call;
  EFI_STATUS Expected;
  std::vector<Piece> After = {}; // the window afterwards; empty: unchanged
  CpuCall Cpu = {};              // the CPU call expected (Calls 0: none)
  UINT64 Base = 0;               // for allocations: the base expected in *Base
};

// googletest prints a failing parameter through this, so only the case's name appears.
void PrintTo(const GcdCase &C, std::ostream *Os) {
  *Os << C.Name;
}

// The base an allocation case writes.
EFI_PHYSICAL_ADDRESS gBase = 0;

// Seeds gBase with Base, which is the exact address for EfiGcdAllocateAddress and the highest
// address for the MaxAddress types. Afterwards gBase holds what the allocation wrote. For example,
// a maximum of S + 0xFFF with alignment 12 yields S.
EFI_STATUS AllocateMemory(EFI_GCD_ALLOCATE_TYPE Type, UINTN Alignment, UINT64 Length, UINT64 Base) {
  gBase = Base;
  return AllocateMemorySpace(Type, EfiGcdMemoryTypeMemoryMappedIo, Alignment, Length, &gBase,
                             kImageB, kDevice);
}

// The I/O counterpart: ports of type EfiGcdIoTypeIo owned by kImageB and kDevice, with the result
// left in gBase.
EFI_STATUS AllocateIo(EFI_GCD_ALLOCATE_TYPE Type, UINTN Alignment, UINT64 Length, UINT64 Base) {
  gBase = Base;
  return AllocateIoSpace(Type, EfiGcdIoTypeIo, Alignment, Length, &gBase, kImageB, kDevice);
}

// googletest builds a fresh fixture for each parameter, so every case starts from the same SetUp
// layout rather than from the previous case's result.
std::vector<GcdCase> Cases() {
  // Short names for the types used in the expected pieces.
  const UINT32 Mmio = EfiGcdMemoryTypeMemoryMappedIo, Reserved = EfiGcdMemoryTypeReserved,
               None = EfiGcdMemoryTypeNonExistent;
  const UINT32 Ports = EfiGcdIoTypeIo, NoPorts = EfiGcdIoTypeNonExistent;
  // The attribute the XP cases expect on the one page they split off.
  constexpr UINT64 kMmioXp = EFI_MEMORY_XP;
  return {
      // ---- AddMemorySpace --------------------------------------------------------------
      {"AddOverNonExistent",
       Memory,
       [] { return AddMemorySpace(EfiGcdMemoryTypePersistent, S + 0x6000, 0x1000, EFI_MEMORY_NV); },
       EFI_SUCCESS,
       {kMemoryLayout[0],
        kMemoryLayout[1],
        kMemoryLayout[2],
        kMemoryLayout[3],
        {0x6000, 0x1000, EfiGcdMemoryTypePersistent, EFI_MEMORY_NV | EFI_MEMORY_RUNTIME},
        {0x7000, 0x1000, None}}},
      {"AddOverPartlyReservedIsDenied", Memory,
       [] { return AddMemorySpace(EfiGcdMemoryTypeReserved, S + 0x5000, 0x2000, EFI_MEMORY_UC); },
       EFI_ACCESS_DENIED},
      {"AddNextToTheSameKindMerges",
       Memory,
       [] { return AddMemorySpace(EfiGcdMemoryTypeReserved, S + 0x6000, 0x1000, EFI_MEMORY_UC); },
       EFI_SUCCESS,
       {kMemoryLayout[0],
        kMemoryLayout[1],
        kMemoryLayout[2],
        {0x4000, 0x3000, Reserved, kReserved},
        {0x7000, 0x1000, None}}},
      {"AddNonExistentTypeIsRefused", Memory,
       [] { return AddMemorySpace(EfiGcdMemoryTypeNonExistent, S + 0x6000, 0x1000, 0); },
       EFI_INVALID_PARAMETER},
      {"AddTypeAbovePersistentIsRefused", Memory,
       [] { return AddMemorySpace(EfiGcdMemoryTypeMoreReliable, S + 0x6000, 0x1000, 0); },
       EFI_INVALID_PARAMETER},
      {"AddLengthZeroIsRefused", Memory,
       [] { return AddMemorySpace(EfiGcdMemoryTypeReserved, S + 0x6000, 0, 0); },
       EFI_INVALID_PARAMETER},
      {"AddPastTheTopOfTheSpace", Memory,
       [] { return AddMemorySpace(EfiGcdMemoryTypeReserved, kMemoryTop - 0xFFF, 0x2000, 0); },
       EFI_UNSUPPORTED},
      {"AddWhoseEndPasses2To64", Memory,
       [] { return AddMemorySpace(EfiGcdMemoryTypeReserved, S + 0x6000, ~0ULL - 0x1000, 0); },
       EFI_UNSUPPORTED},

      // ---- FreeMemorySpace and RemoveMemorySpace ----------------------------------------
      {"FreeMergesWithFreeNeighbours",
       Memory,
       [] { return FreeMemorySpace(S + 0x1000, 0x1000); },
       EFI_SUCCESS,
       {{0x0000, 0x4000, Mmio, kMmio}, kMemoryLayout[3], kMemoryLayout[4]}},
      {"FreeOfAPartlyFreeRangeFreesNothing", Memory, [] { return FreeMemorySpace(S, 0x2000); },
       EFI_NOT_FOUND},
      {"RemoveMergesIntoNonExistent",
       Memory,
       [] { return RemoveMemorySpace(S + 0x4000, 0x2000); },
       EFI_SUCCESS,
       {kMemoryLayout[0], kMemoryLayout[1], kMemoryLayout[2], {0x4000, 0x4000, None}}},
      {"RemoveInsideARangeSplitsIt",
       Memory,
       [] { return RemoveMemorySpace(S + 0x2000, 0x1000); },
       EFI_SUCCESS,
       {kMemoryLayout[0],
        kMemoryLayout[1],
        {0x2000, 0x1000, None},
        {0x3000, 0x1000, Mmio, kMmio},
        kMemoryLayout[3],
        kMemoryLayout[4]}},
      {"RemoveOfAnOwnedRangeIsDenied", Memory, [] { return RemoveMemorySpace(S, 0x2000); },
       EFI_ACCESS_DENIED},
      {"RemoveOfNonExistentSpace", Memory, [] { return RemoveMemorySpace(S + 0x5000, 0x2000); },
       EFI_NOT_FOUND},

      // ---- SetMemorySpaceAttributes ---------------------------------------------------
      {"AttributesWithoutACpuAttributeNeedNoCpu",
       Memory,
       [] { return SetMemorySpaceAttributes(S + 0x2000, 0x1000, EFI_MEMORY_XP); },
       EFI_SUCCESS,
       {kMemoryLayout[0],
        kMemoryLayout[1],
        {0x2000, 0x1000, Mmio, kMmio, kMmioXp},
        {0x3000, 0x1000, Mmio, kMmio},
        kMemoryLayout[3],
        kMemoryLayout[4]}},
      {"CacheabilityBeforeTheCpuProtocol", Memory,
       [] { return SetMemorySpaceAttributes(S + 0x2000, 0x1000, EFI_MEMORY_WB); },
       EFI_NOT_AVAILABLE_YET},
      {"CacheabilityGoesToTheCpu",
       Memory,
       [] {
         // WB and UC are both requested: the map keeps both bits, while the CPU record expects
         // only EFI_MEMORY_UC for the whole 0x2000 bytes.
         return WithCpu(EFI_SUCCESS, [] {
           return SetMemorySpaceAttributes(S + 0x2000, 0x2000, EFI_MEMORY_WB | EFI_MEMORY_UC);
         });
       },
       EFI_SUCCESS,
       {kMemoryLayout[0],
        kMemoryLayout[1],
        {0x2000, 0x2000, Mmio, kMmio, EFI_MEMORY_WB | EFI_MEMORY_UC},
        kMemoryLayout[3],
        kMemoryLayout[4]},
       {S + 0x2000, 0x2000, EFI_MEMORY_UC, 1}},
      {"ACpuFailureChangesNothing",
       Memory,
       [] {
         // The CPU is asked for WB alone, without XP, and fails. Its status is returned, and the
         // window, XP included, stays exactly as SetUp left it.
         return WithCpu(EFI_DEVICE_ERROR, [] {
           return SetMemorySpaceAttributes(S + 0x2000, 0x1000, EFI_MEMORY_XP | EFI_MEMORY_WB);
         });
       },
       EFI_DEVICE_ERROR,
       {},
       {S + 0x2000, 0x1000, EFI_MEMORY_WB, 1}},
      {"AnAttributeOutsideTheCapabilities", Memory,
       [] { return SetMemorySpaceAttributes(S + 0x2000, 0x1000, EFI_MEMORY_WP); }, EFI_UNSUPPORTED},
      {"RuntimeOnAnUnalignedRange", Memory,
       [] { return SetMemorySpaceAttributes(S + 0x4000, 0x800, EFI_MEMORY_RUNTIME); },
       EFI_INVALID_PARAMETER},

      // ---- SetMemorySpaceCapabilities ---------------------------------------------------
      {"CapabilitiesReplaceTheOldOnes",
       Memory,
       [] { return SetMemorySpaceCapabilities(S + 0x4000, 0x1000, EFI_MEMORY_WC); },
       EFI_SUCCESS,
       {kMemoryLayout[0],
        kMemoryLayout[1],
        kMemoryLayout[2],
        {0x4000, 0x1000, Reserved, EFI_MEMORY_WC},
        {0x5000, 0x1000, Reserved, kReserved},
        kMemoryLayout[4]}},
      {"CapabilitiesOnAnUnalignedRange", Memory,
       [] { return SetMemorySpaceCapabilities(S + 0x800, 0x1000, kMmio); }, EFI_INVALID_PARAMETER},
      {"CapabilitiesMayNotDropASetAttribute",
       Memory,
       [] {
         // This first step needs no CPU. It splits off the page at S + 0x2000 with XP set, so the
         // capability change that follows would drop a set attribute. After therefore shows that
         // split.
         EXPECT_EQ(SetMemorySpaceAttributes(S + 0x2000, 0x1000, EFI_MEMORY_XP), EFI_SUCCESS);
         return SetMemorySpaceCapabilities(S + 0x2000, 0x1000, EFI_MEMORY_UC);
       },
       EFI_UNSUPPORTED,
       {kMemoryLayout[0],
        kMemoryLayout[1],
        {0x2000, 0x1000, Mmio, kMmio, kMmioXp},
        {0x3000, 0x1000, Mmio, kMmio},
        kMemoryLayout[3],
        kMemoryLayout[4]}},

      // ---- AllocateMemorySpace --------------------------------------------------------
      {"AllocateAtAnAddress",
       Memory,
       [] { return AllocateMemory(EfiGcdAllocateAddress, 0, 0x1000, S + 0x3000); },
       EFI_SUCCESS,
       {kMemoryLayout[0],
        kMemoryLayout[1],
        {0x2000, 0x1000, Mmio, kMmio},
        {0x3000, 0x1000, Mmio, kMmio, 0, kImageB, kDevice},
        kMemoryLayout[3],
        kMemoryLayout[4]},
       {},
       S + 0x3000},
      {"AllocateAtAnOwnedAddress", Memory,
       [] { return AllocateMemory(EfiGcdAllocateAddress, 0, 0x1000, S + 0x1000); }, EFI_NOT_FOUND},
      {"AllocateAtAnAddressOffItsAlignment", Memory,
       [] { return AllocateMemory(EfiGcdAllocateAddress, 13, 0x1000, S + 0x3000); }, EFI_NOT_FOUND},
      {"AllocateOfTheWrongType", Memory,
       [] { return AllocateMemory(EfiGcdAllocateAddress, 0, 0x1000, S + 0x4000); }, EFI_NOT_FOUND},
      {"AllocateWhoseEndPasses2To64", Memory,
       [] { return AllocateMemory(EfiGcdAllocateAddress, 0, ~0ULL, S); }, EFI_NOT_FOUND},
      {"AllocateBottomUpSkipsWhatDoesNotFit",
       Memory,
       [] { return AllocateMemory(EfiGcdAllocateAnySearchBottomUp, 0, 0x1800, 0); },
       EFI_SUCCESS,
       {kMemoryLayout[0],
        kMemoryLayout[1],
        {0x2000, 0x1800, Mmio, kMmio, 0, kImageB, kDevice},
        {0x3800, 0x0800, Mmio, kMmio},
        kMemoryLayout[3],
        kMemoryLayout[4]},
       {},
       S + 0x2000},
      {"AllocateTopDownAligned",
       Memory,
       [] { return AllocateMemory(EfiGcdAllocateAnySearchTopDown, 13, 0x1000, 0); },
       EFI_SUCCESS,
       {kMemoryLayout[0],
        kMemoryLayout[1],
        {0x2000, 0x1000, Mmio, kMmio, 0, kImageB, kDevice},
        {0x3000, 0x1000, Mmio, kMmio},
        kMemoryLayout[3],
        kMemoryLayout[4]},
       {},
       S + 0x2000},
      {"AllocateBelowAMaximumEndingOnIt",
       Memory,
       [] { return AllocateMemory(EfiGcdAllocateMaxAddressSearchTopDown, 12, 0x1000, S + 0xFFF); },
       EFI_SUCCESS,
       {{0x0000, 0x1000, Mmio, kMmio, 0, kImageB, kDevice},
        kMemoryLayout[1],
        kMemoryLayout[2],
        kMemoryLayout[3],
        kMemoryLayout[4]},
       {},
       S},
      {"AllocateBottomUpBelowAMaximumTooLow", Memory,
       [] { return AllocateMemory(EfiGcdAllocateMaxAddressSearchBottomUp, 0, 0x2000, S + 0x2FFF); },
       EFI_NOT_FOUND},
      {"AllocateAlignment64", Memory,
       [] { return AllocateMemory(EfiGcdAllocateAnySearchBottomUp, 64, 0x1000, 0); },
       EFI_NOT_FOUND},
      {"AllocateLengthZero", Memory,
       [] { return AllocateMemory(EfiGcdAllocateAnySearchBottomUp, 0, 0, 0); },
       EFI_INVALID_PARAMETER},
      {"AllocateWithoutAnOwner", Memory,
       [] {
         // A null image handle is refused even though the address, type and length would fit.
         EFI_PHYSICAL_ADDRESS Base = S;
         return AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0,
                                    0x1000, &Base, nullptr, nullptr);
       },
       EFI_INVALID_PARAMETER},
      {"AllocateWithoutABase", Memory,
       [] {
         // A null base pointer is refused with EFI_INVALID_PARAMETER, whoever the owner is.
         return AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0,
                                    0x1000, nullptr, kImageB, nullptr);
       },
       EFI_INVALID_PARAMETER},
      {"AllocateOfAnUnknownAllocateType", Memory,
       [] { return AllocateMemory(EfiGcdMaxAllocateType, 0, 0x1000, S); }, EFI_INVALID_PARAMETER},

      // ---- The I/O space ----------------------------------------------------------------
      {"AddIoOverNonExistent",
       Io,
       [] { return AddIoSpace(EfiGcdIoTypeIo, P + 0x1100, 0x100); },
       EFI_SUCCESS,
       {kIoLayout[0],
        kIoLayout[1],
        kIoLayout[2],
        kIoLayout[3],
        {0x1100, 0x100, Ports},
        {0x1200, 0x1E00, NoPorts}}},
      {"AddIoOverPorts", Io, [] { return AddIoSpace(EfiGcdIoTypeReserved, P + 0xF00, 0x200); },
       EFI_ACCESS_DENIED},
      {"AddIoOfNoType", Io, [] { return AddIoSpace(EfiGcdIoTypeNonExistent, P + 0x1100, 1); },
       EFI_INVALID_PARAMETER},
      {"AddIoPastTheTop", Io, [] { return AddIoSpace(EfiGcdIoTypeIo, 0xFFF0, 0x20); },
       EFI_UNSUPPORTED},
      {"AllocateIoBottomUpAligned",
       Io,
       [] { return AllocateIo(EfiGcdAllocateAnySearchBottomUp, 8, 0x80, 0); },
       EFI_SUCCESS,
       {{0x0000, 0x0080, Ports, 0, 0, kImageB, kDevice},
        {0x0080, 0x0780, Ports},
        kIoLayout[1],
        kIoLayout[2],
        kIoLayout[3],
        kIoLayout[4]},
       {},
       P},
      {"AllocateIoTopDown",
       Io,
       [] { return AllocateIo(EfiGcdAllocateAnySearchTopDown, 0, 0x10, 0); },
       EFI_SUCCESS,
       {kIoLayout[0],
        kIoLayout[1],
        {0x0900, 0x06F0, Ports},
        {0x0FF0, 0x0010, Ports, 0, 0, kImageB, kDevice},
        kIoLayout[3],
        kIoLayout[4]},
       {},
       P + 0xFF0},
      {"AllocateIoOfReservedPorts", Io,
       [] { return AllocateIo(EfiGcdAllocateAddress, 0, 0x10, P + 0x1000); }, EFI_NOT_FOUND},
      {"FreeIoMerges",
       Io,
       [] { return FreeIoSpace(P + 0x800, 0x100); },
       EFI_SUCCESS,
       {{0x0000, 0x1000, Ports}, kIoLayout[3], kIoLayout[4]}},
      {"FreeIoOfFreePorts", Io, [] { return FreeIoSpace(P + 0x700, 0x200); }, EFI_NOT_FOUND},
      {"RemoveIoOfOwnedPorts", Io, [] { return RemoveIoSpace(P + 0x800, 0x10); },
       EFI_ACCESS_DENIED},
      {"RemoveIoOfNonExistentPorts", Io, [] { return RemoveIoSpace(P + 0x1100, 0x10); },
       EFI_NOT_FOUND},
      {"RemoveIoMergesIntoNonExistent",
       Io,
       [] { return RemoveIoSpace(P + 0x1000, 0x100); },
       EFI_SUCCESS,
       {kIoLayout[0], kIoLayout[1], kIoLayout[2], {0x1000, 0x2000, NoPorts}}},
      {"RemoveIoWhoseEndPasses2To64", Io, [] { return RemoveIoSpace(P, ~0ULL); }, EFI_UNSUPPORTED},
  };
}

// The window of a map as pieces, clipped to [Start, Start + Size).
template <typename Descriptor>
std::vector<Piece> Window(const std::vector<Descriptor> &Map, UINT64 Start, UINT64 Size) {
  // Pieces come out in the map's order, and SamePieces compares by position, so the expected lists
  // must be in the same address order.
  std::vector<Piece> Out;
  for (const Descriptor &D : Map) {
    // The inclusive end, computed as Base + (Length - 1) so a descriptor reaching 2^64 does not
    // wrap. For example, base 0xF000 with length 0x1000 gives 0xFFFF.
    UINT64 End = D.BaseAddress + (D.Length - 1);
    // Skips descriptors that lie wholly below or wholly above the window.
    if (End < Start || D.BaseAddress >= Start + Size)
      continue;
    // Clips to the window. The non-existent descriptor that runs on past S + 0x8000 becomes
    // {0x6000, 0x2000}.
    UINT64 From = std::max<UINT64>(D.BaseAddress, Start);
    UINT64 To = std::min<UINT64>(End, Start + Size - 1);
    // The offset is from the window's start; the length is inclusive, hence the + 1.
    Piece P{From - Start, To - From + 1, 0};
    // I/O descriptors have no capabilities or attributes, so those stay 0, which is what the I/O
    // layout lists.
    if constexpr (std::is_same_v<Descriptor, EFI_GCD_MEMORY_SPACE_DESCRIPTOR>) {
      P.Type = D.GcdMemoryType;
      P.Capabilities = D.Capabilities;
      P.Attributes = D.Attributes;
    } else {
      P.Type = D.GcdIoType;
    }
    P.Image = D.ImageHandle;
    P.Device = D.DeviceHandle;
    Out.push_back(P);
  }
  return Out;
}

// Lists the pieces one line each for a failure message.
std::string Describe(const std::vector<Piece> &Pieces) {
  std::string Out;
  // snprintf cuts a line that is too long for the buffer instead of writing past it.
  char Line[160];
  for (const Piece &P : Pieces) {
    snprintf(Line, sizeof Line, "  +0x%llx len 0x%llx type %u caps 0x%llx attr 0x%llx %p/%p\n",
             (unsigned long long)P.Offset, (unsigned long long)P.Length, P.Type,
             (unsigned long long)P.Capabilities, (unsigned long long)P.Attributes, P.Image,
             P.Device);
    Out += Line;
  }
  return Out;
}

// Compares field by field, because Piece has no operator==. Order and count must match too.
bool SamePieces(const std::vector<Piece> &A, const std::vector<Piece> &B) {
  if (A.size() != B.size())
    return false;
  for (size_t I = 0; I < A.size(); ++I) {
    if (A[I].Offset != B[I].Offset || A[I].Length != B[I].Length || A[I].Type != B[I].Type ||
        A[I].Capabilities != B[I].Capabilities || A[I].Attributes != B[I].Attributes ||
        A[I].Image != B[I].Image || A[I].Device != B[I].Device)
      return false;
  }
  return true;
}

// Each instance runs the GCD services with one GcdCase as its parameter.
class GcdServicesTest : public coretest::CoreTest, public ::testing::WithParamInterface<GcdCase> {
protected:
  // Builds the layout through the services under test, then checks the result so a case's failure
  // can only come from its own call.
  void SetUp() override {
    StartCore(STARTUP_STEP_GCD_MAPS);
    // The layout of kMemoryLayout and kIoLayout.
    ASSERT_EQ(AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, S, 0x4000, kMmioCaps), EFI_SUCCESS);
    // Reserved memory right after the MMIO, making the window's 0x4000 to 0x6000.
    ASSERT_EQ(AddMemorySpace(EfiGcdMemoryTypeReserved, S + 0x4000, 0x2000, EFI_MEMORY_UC),
              EFI_SUCCESS);
    // Allocating the second MMIO page splits the MMIO range into the three pieces kMemoryLayout
    // lists.
    EFI_PHYSICAL_ADDRESS Base = S + 0x1000;
    ASSERT_EQ(AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000,
                                  &Base, kImageA, nullptr),
              EFI_SUCCESS);
    // 0x1000 ports from P, then 0x100 reserved ports. The rest of the window, 0x1F00 ports, stays
    // non-existent.
    ASSERT_EQ(AddIoSpace(EfiGcdIoTypeIo, P, 0x1000), EFI_SUCCESS);
    ASSERT_EQ(AddIoSpace(EfiGcdIoTypeReserved, P + 0x1000, 0x100), EFI_SUCCESS);
    // Owning P + 0x800 splits the ports into three pieces, as in kIoLayout.
    Base = P + 0x800;
    ASSERT_EQ(
        AllocateIoSpace(EfiGcdAllocateAddress, EfiGcdIoTypeIo, 0, 0x100, &Base, kImageA, nullptr),
        EFI_SUCCESS);
    // The memory window is compared over 0x8000 bytes and the I/O window over 0x3000 ports.
    ASSERT_TRUE(SamePieces(Window(ReadMemorySpaceMap(), S, 0x8000), kMemoryLayout));
    ASSERT_TRUE(SamePieces(Window(ReadIoSpaceMap(), P, 0x3000), kIoLayout));
  }
};

// Runs one case's call, then checks its status, both maps, the CPU record and the allocated base.
TEST_P(GcdServicesTest, OneCall) {
  const GcdCase &C = GetParam();
  // Snapshots taken before the call, to count descriptors and to compare the space the case does
  // not touch.
  auto MemoryBefore = ReadMemorySpaceMap();
  auto IoBefore = ReadIoSpaceMap();

  // Failing calls are checked as well: they must leave the window as it was, since After is empty
  // for them.
  EXPECT_EQ(C.Call(), C.Expected);

  auto MemoryAfter = ReadMemorySpaceMap();
  auto IoAfter = ReadIoSpaceMap();
  // Each range of either space must be described exactly once after the call.
  EXPECT_TRUE(CoversSpaceOnce(MemoryAfter, kMemoryTop));
  EXPECT_TRUE(CoversSpaceOnce(IoAfter, kIoTop));
  // An empty After means the window must still match SetUp's layout.
  std::vector<Piece> Expected =
      !C.After.empty() ? C.After : (C.In == Memory ? kMemoryLayout : kIoLayout);
  std::vector<Piece> Got =
      C.In == Memory ? Window(MemoryAfter, S, 0x8000) : Window(IoAfter, P, 0x3000);
  EXPECT_TRUE(SamePieces(Got, Expected)) << "got\n"
                                         << Describe(Got) << "expected\n"
                                         << Describe(Expected);
  // Nothing outside the window moves, and the other space not at all.
  if (C.In == Memory) {
    // The descriptors outside the window must not change in number. For example,
    // AddOverNonExistent turns 5 pieces into 6, so the whole map must grow by exactly one.
    EXPECT_EQ(MemoryAfter.size() - Got.size(), MemoryBefore.size() - kMemoryLayout.size());
    // The whole I/O space, 0 to kIoTop, must match descriptor for descriptor.
    EXPECT_TRUE(SamePieces(Window(IoAfter, 0, kIoTop + 1), Window(IoBefore, 0, kIoTop + 1)));
  } else {
    EXPECT_EQ(IoAfter.size() - Got.size(), IoBefore.size() - kIoLayout.size());
    // For I/O cases the memory map is checked only by its number of descriptors.
    EXPECT_EQ(MemoryAfter.size(), MemoryBefore.size());
  }
  // This also fails any case that called the CPU when it should not have.
  EXPECT_EQ(gCpuCall.Calls, C.Cpu.Calls);
  if (C.Cpu.Calls != 0) {
    EXPECT_EQ(gCpuCall.Base, C.Cpu.Base);
    EXPECT_EQ(gCpuCall.Length, C.Cpu.Length);
    EXPECT_EQ(gCpuCall.Attributes, C.Cpu.Attributes);
  }
  // Checked only where a case names a base and its call succeeded.
  if (C.Base != 0 && C.Expected == EFI_SUCCESS)
    EXPECT_EQ(gBase, C.Base);
}

// Each case's Name becomes its test name, so names must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, GcdServicesTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<GcdCase> &Info) {
                           return Info.param.Name;
                         });

// ---- Descriptors -----------------------------------------------------------------------

class GcdDescriptorTest : public coretest::CoreTest {
protected:
  // Only the core's own maps, without the window layout used by the cases.
  void SetUp() override { StartCore(STARTUP_STEP_GCD_MAPS); }
};

// Checks the error returns for null outputs and out-of-range addresses, then what a descriptor
// reports for an address.
TEST_F(GcdDescriptorTest, DescriptorsAndMapsRefuseWhatTheyCannotAnswer) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR Memory;
  EFI_GCD_IO_SPACE_DESCRIPTOR Io;
  // A null output pointer is refused even for an address that the map holds.
  EXPECT_EQ(GetMemorySpaceDescriptor(S, nullptr), EFI_INVALID_PARAMETER);
  // One past the top of the memory space lies outside the map, so it is not found.
  EXPECT_EQ(GetMemorySpaceDescriptor(kMemoryTop + 1, &Memory), EFI_NOT_FOUND);
  EXPECT_EQ(GetIoSpaceDescriptor(0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetIoSpaceDescriptor(kIoTop + 1, &Io), EFI_NOT_FOUND);

  // Preset to 7 so the check after the four refused calls shows they did not write the count.
  UINTN Count = 7;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR *MemoryMap;
  EFI_GCD_IO_SPACE_DESCRIPTOR *IoMap;
  EXPECT_EQ(GetMemorySpaceMap(nullptr, &MemoryMap), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetMemorySpaceMap(&Count, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetIoSpaceMap(nullptr, &IoMap), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetIoSpaceMap(&Count, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Count, 7u);

  // A descriptor names the whole range that holds the address.
  ASSERT_EQ(GetMemorySpaceDescriptor(kMemoryTop, &Memory), EFI_SUCCESS);
  // The descriptor holding the top address ends exactly at kMemoryTop and is non-existent.
  EXPECT_EQ(Memory.BaseAddress + Memory.Length - 1, kMemoryTop);
  EXPECT_EQ(Memory.GcdMemoryType, EfiGcdMemoryTypeNonExistent);
  // In this fixture the descriptor holding port 0x1234 starts at 0 and spans the whole 0x10000
  // ports.
  ASSERT_EQ(GetIoSpaceDescriptor(0x1234, &Io), EFI_SUCCESS);
  EXPECT_EQ(Io.BaseAddress, 0u);
  EXPECT_EQ(Io.Length, kIoTop + 1);
}

} // namespace
