// Speed of the core's hot services, on the real core started from a
// synthetic HOB list: pool and page allocation, TPL changes, event
// signalling, and the protocol database. Run with `make bench`.
#include <benchmark/benchmark.h>

#include "core/DxeMain.h"
#include "core/Event.h"
#include "core/Handle.h"
#include "core/Lock.h"
#include "core/Memory.h"
#include "core/tests/CoreTestFixture.h"

namespace {

void PoolAllocateFree(benchmark::State &State) {
  UINTN Size = (UINTN)State.range(0);
  for (auto _ : State) {
    VOID *Buffer;
    AllocatePool(EfiBootServicesData, Size, &Buffer);
    FreePool(Buffer);
  }
}
BENCHMARK(PoolAllocateFree)->Arg(16)->Arg(200)->Arg(4000)->Arg(64 << 10);

// A working set of live blocks, freed in a different order than taken.
void PoolChurn(benchmark::State &State) {
  constexpr int N = 256;
  VOID *Live[N] = {};
  UINT64 Seed = 1;
  for (auto _ : State) {
    Seed = Seed * 6364136223846793005ULL + 1442695040888963407ULL;
    int Slot = (int)((Seed >> 33) % N);
    if (Live[Slot] != nullptr)
      FreePool(Live[Slot]);
    AllocatePool(EfiBootServicesData, 8 + (Seed >> 50) % 2048, &Live[Slot]);
  }
  for (VOID *P : Live)
    if (P != nullptr)
      FreePool(P);
}
BENCHMARK(PoolChurn);

void PagesAllocateFree(benchmark::State &State) {
  UINTN Pages = (UINTN)State.range(0);
  for (auto _ : State) {
    EFI_PHYSICAL_ADDRESS Memory = 0;
    AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Memory);
    FreePages(Memory, Pages);
  }
}
BENCHMARK(PagesAllocateFree)->Arg(1)->Arg(64);

void RaiseRestoreTpl(benchmark::State &State) {
  for (auto _ : State)
    RestoreTPL(RaiseTPL(TPL_NOTIFY));
}
BENCHMARK(RaiseRestoreTpl);

void EFIAPI Nothing(EFI_EVENT, VOID *) {}

void SignalNotifyEvent(benchmark::State &State) {
  EFI_EVENT Event;
  CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &Event);
  for (auto _ : State)
    SignalEvent(Event);
  CloseEvent(Event);
}
BENCHMARK(SignalNotifyEvent);

void InstallLocateUninstall(benchmark::State &State) {
  static const EFI_GUID Guid = {0x1d0b6f3e, 0x6a2c, 0x4c55, {1, 2, 3, 4, 5, 6, 7, 8}};
  static int Interface;
  // A populated database: lookups walk real lists.
  for (int I = 0; I < (int)State.range(0); ++I) {
    EFI_HANDLE H = nullptr;
    EFI_GUID Other = Guid;
    Other.Data1 += (UINT32)I + 1;
    InstallProtocolInterface(&H, &Other, EFI_NATIVE_INTERFACE, &Interface);
  }
  for (auto _ : State) {
    EFI_HANDLE Handle = nullptr;
    VOID *Found;
    InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, &Interface);
    LocateProtocol(&Guid, nullptr, &Found);
    UninstallProtocolInterface(Handle, &Guid, &Interface);
  }
}
BENCHMARK(InstallLocateUninstall)->Arg(0)->Arg(200)->Iterations(20000);

} // namespace

int main(int Argc, char **Argv) {
  coretest::TestBoard Board;
  Board.RamSize = 256ULL << 20;
  coretest::PowerOn(Board);
  RunStartupSteps(coretest::BuildHobList(Board), STARTUP_STEP_EVENT_SERVICES);
  benchmark::Initialize(&Argc, Argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
