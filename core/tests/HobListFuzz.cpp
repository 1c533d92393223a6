// libFuzzer target: the core's acceptance of the HOB list the earlier
// phase hands over, on any bytes. Each input runs the start-up steps that
// read the list, in the order the core runs them: the first memory
// (memory-type information, the PHIT and the tested resources), the
// service tables, the core image's module HOB, the debug mask, the stack
// top, the GCD maps from the resource, allocation and volume HOBs with the
// list's copy into pool, the configuration tables, the volumes of the
// volume HOBs and the vector hand-off table.
//
// The core's memory state is module-global and every step changes it, so
// each input runs in a child process forked from the same start; the
// child's coverage counters are handed back to this process, so that
// libFuzzer is guided as usual. A child that fails (a sanitizer report or
// a signal) fails the input here. A child that never ends holds this
// process in its wait: libFuzzer's own per-input time-out, or the test's
// timeout, ends this process, and the child dies with it. Nothing here
// times an input, so a slow machine makes no finding.
//
// The input is the list up to its end HOB (which the target adds). Its
// HOBs are laid out as the earlier phase lays them out, at kListBase in
// test RAM: each HOB's length is kept to a multiple of 8 and to the input
// (a length below a header stays: the walk must stop there), and the
// addresses of what the steps read or write are moved into test RAM:
// system memory and allocations below the list, volumes there too, and a
// PHIT that describes the list where it lies. Lengths, types, attributes,
// GUIDs and every other field are the input's.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/DxeMain.h"
#include "core/Event.h"
#include "core/FwVolBlock.h"
#include "core/Gcd.h"
#include "core/Image.h"
#include "core/Memory.h"
#include "core/ServiceTables.h"
#include "core/StartupSteps.h"
#include "emu/machine/Machine.h"
#include "emu/machine/Ram.h"
#include "lib/debugsvc/DebugPrint.h"
#include "lib/hal/Hal.h"
#include "lib/support/Hob.h"

// The inline coverage counters of this program (libFuzzer's own).
extern "C" __attribute__((weak)) uint8_t __start___sancov_cntrs[];
extern "C" __attribute__((weak)) uint8_t __stop___sancov_cntrs[];

namespace {

// Test RAM as the core tests place it: below, the kernel puts the
// (non-PIE) program's heap; above lies the sanitizer's shadow memory.
constexpr uint64_t kRamBase = 0x50000000;
constexpr uint64_t kRamSize = 64ULL << 20;
constexpr uint64_t kRamEnd = kRamBase + kRamSize;
// The list lies in the top 8 MiB, the memory it describes below.
constexpr uint64_t kListBase = kRamEnd - (8ULL << 20);
constexpr size_t kListRoom = 1 << 20;

uint8_t *gCounters = nullptr; // shared with the child
size_t gCounterBytes = 0;

uint64_t Read64(const uint8_t *At) {
  uint64_t V;
  memcpy(&V, At, 8);
  return V;
}

void Write64(uint8_t *At, uint64_t V) {
  memcpy(At, &V, 8);
}

// A value moved into [Low, High).
uint64_t Into(uint64_t Value, uint64_t Low, uint64_t High) {
  return Low + Value % (High - Low);
}

// The address at Hob + Offset moved into [Low, High), and the length after
// it kept inside that range.
void MoveRange(uint8_t *Hob, size_t Offset, uint64_t Low, uint64_t High) {
  uint64_t Base = Into(Read64(Hob + Offset), Low, High);
  uint64_t Length = Read64(Hob + Offset + 8);
  Write64(Hob + Offset, Base);
  Write64(Hob + Offset + 8, Length < High - Base ? Length : High - Base);
}

// One HOB of the list, its addresses moved as the header comment says.
void Place(uint8_t *Hob, uint16_t Type, size_t Length) {
  switch (Type) {
  case EFI_HOB_TYPE_MEMORY_ALLOCATION:
    if (Length >= sizeof(EFI_HOB_MEMORY_ALLOCATION))
      MoveRange(Hob, OFFSET_OF(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor.MemoryBaseAddress),
                kRamBase, kListBase);
    break;
  case EFI_HOB_TYPE_RESOURCE_DESCRIPTOR:
    if (Length >= sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) &&
        ((EFI_HOB_RESOURCE_DESCRIPTOR *)Hob)->ResourceType == EFI_RESOURCE_SYSTEM_MEMORY)
      MoveRange(Hob, OFFSET_OF(EFI_HOB_RESOURCE_DESCRIPTOR, PhysicalStart), kRamBase, kRamEnd);
    break;
  case EFI_HOB_TYPE_FV:
  case EFI_HOB_TYPE_FV2:
  case EFI_HOB_TYPE_UEFI_CAPSULE:
    if (Length >= sizeof(EFI_HOB_GENERIC_HEADER) + 16)
      MoveRange(Hob, sizeof(EFI_HOB_GENERIC_HEADER), kRamBase, kListBase);
    // The long form's other address, where the volume is read when it is
    // set, holds the same length.
    if (Type == EFI_HOB_TYPE_FV && Length >= sizeof(EFI_HOB_FIRMWARE_VOLUME_EX)) {
      constexpr size_t kAlternate = OFFSET_OF(EFI_HOB_FIRMWARE_VOLUME_EX, AlternateAddress);
      constexpr size_t kLength = OFFSET_OF(EFI_HOB_FIRMWARE_VOLUME_EX, Length);
      uint64_t Alternate = Read64(Hob + kAlternate);
      if (Alternate != 0) {
        Alternate = Into(Alternate, kRamBase, kListBase);
        Write64(Hob + kAlternate, Alternate);
        if (Read64(Hob + kLength) > kListBase - Alternate)
          Write64(Hob + kLength, kListBase - Alternate);
      }
    }
    break;
  default:
    break;
  }
}

// Lays the input out at List; the list's size with its end HOB.
size_t LayOut(const uint8_t *Data, size_t Size, uint8_t *List) {
  size_t At = 0;
  while (Size - At >= sizeof(EFI_HOB_GENERIC_HEADER) && At < kListRoom - 64) {
    EFI_HOB_GENERIC_HEADER Header;
    memcpy(&Header, Data + At, sizeof Header);
    if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST)
      break;
    size_t Length = Header.HobLength;
    if (Length < sizeof Header) {
      // A HOB too short for its header ends every walk here.
      memcpy(List + At, &Header, sizeof Header);
      At += sizeof Header;
      break;
    }
    Length &= ~(size_t)7;
    size_t Left = (Size - At) & ~(size_t)7;
    if (Length > Left)
      Length = Left;
    if (Length > kListRoom - 64 - At)
      Length = (kListRoom - 64 - At) & ~(size_t)7;
    memcpy(List + At, Data + At, Length);
    Header.HobLength = (UINT16)Length;
    memcpy(List + At, &Header, sizeof Header);
    Place(List + At, Header.HobType, Length);
    At += Length;
  }
  EFI_HOB_GENERIC_HEADER End = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof End, 0};
  memcpy(List + At, &End, sizeof End);
  return At + sizeof End;
}

// A first HOB that is a PHIT describes the list where it lies: its memory
// from somewhere below the list to the top of RAM, its free memory from
// somewhere past the list's end.
void DescribeList(uint8_t *List, size_t Bytes) {
  auto *Phit = (EFI_HOB_HANDOFF_INFO_TABLE *)List;
  if (Phit->Header.HobType != EFI_HOB_TYPE_HANDOFF ||
      Phit->Header.HobLength < sizeof(EFI_HOB_HANDOFF_INFO_TABLE))
    return;
  uint64_t ListEnd = kListBase + Bytes;
  Phit->EfiMemoryBottom = Into(Phit->EfiMemoryBottom, kRamBase, kListBase + 1);
  Phit->EfiMemoryTop = kRamEnd;
  Phit->EfiFreeMemoryBottom = Into(Phit->EfiFreeMemoryBottom, ListEnd, kRamEnd);
  Phit->EfiFreeMemoryTop = Into(Phit->EfiFreeMemoryTop, Phit->EfiFreeMemoryBottom, kRamEnd + 1);
  Phit->EfiEndOfHobList = ListEnd - sizeof(EFI_HOB_GENERIC_HEADER);
}

// The start-up steps that read the list (their order in DxeMain).
void Accept(void *HobList) {
  SetHobList(HobList);
  UINT64 Base, Length;
  if (!SeedMemoryFromHobs(HobList, &Base, &Length))
    return;
  CreateServiceTables();
  InstallCoreImageProtocols(HobList);
  // Prints go through the debug services' software interrupt, which needs
  // the exception bridge: whatever mask the list asks for, none are made.
  SetUpCoreDebugMask(HobList);
  gDebugMaskProtocol.SetDebugMask(&gDebugMaskProtocol, 0);
  RecordStackTop(HobList);
  void *Copy = BuildGcdMapsFromHobs(HobList, Base, Length);
  SetHobList(Copy);
  InstallCoreConfigurationTables(Copy);
  InitializeEventServices();
  ProduceVolumesFromHobs(Copy);
  InstallVectorHandoffTable(Copy);
}

// The input's acceptance, in the child: what it reached goes back through
// gCounters.
[[noreturn]] __attribute__((noinline)) void AcceptInChild(const uint8_t *Data, size_t Size) {
  uint8_t *List = (uint8_t *)(uintptr_t)kListBase;
  DescribeList(List, LayOut(Data, Size, List));
  Accept(List);
  if (gCounterBytes != 0)
    memcpy(gCounters, __start___sancov_cntrs, gCounterBytes);
  _exit(0);
}

// The child's wait status. Not instrumented, nor inlined where it would be:
// its comparisons are of process ids, which differ from run to run and,
// fed to the mutations, would steer each run from seed 1 another way.
__attribute__((no_sanitize("coverage"), noinline)) int RunChild(const uint8_t *Data, size_t Size) {
  pid_t Parent = getpid();
  pid_t Child = fork();
  if (Child < 0)
    abort();
  if (Child == 0) {
    // The child dies with this process; at once, should this process have
    // died before the child asked.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != Parent)
      _exit(1);
    AcceptInChild(Data, Size);
  }
  int Status = 0;
  while (waitpid(Child, &Status, 0) < 0) {
  }
  return Status;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  emu::Machine &M = emu::Machine::Create();
  std::string Error;
  if (!emu::MapRam(kRamBase, kRamSize, &Error)) {
    fprintf(stderr, "%s\n", Error.c_str());
    abort();
  }
  HalSetMachineTable(M.HalTable());
  gDebugMaskProtocol.SetDebugMask(&gDebugMaskProtocol, 0);
  if (__start___sancov_cntrs != nullptr && +__stop___sancov_cntrs > +__start___sancov_cntrs)
    gCounterBytes = (size_t)(__stop___sancov_cntrs - __start___sancov_cntrs);
  if (gCounterBytes != 0) {
    gCounters = (uint8_t *)mmap(nullptr, gCounterBytes, PROT_READ | PROT_WRITE,
                                MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (gCounters == MAP_FAILED)
      abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  int Status = RunChild(Data, Size);
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) {
    fprintf(stderr, "hob_list_fuzz: the acceptance failed (%s %d)\n",
            WIFSIGNALED(Status) ? "signal" : "exit status",
            WIFSIGNALED(Status) ? WTERMSIG(Status) : WEXITSTATUS(Status));
    abort();
  }
  // What the child reached counts as reached here.
  if (gCounterBytes != 0)
    memcpy(__start___sancov_cntrs, gCounters, gCounterBytes);
  return 0;
}
