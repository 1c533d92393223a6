// The core test fixture: test RAM, the machine, a synthetic HOB list and a
// tick source on the virtual clock.
#include "core/tests/CoreTestFixture.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "DiagRecord.h"
#include "core/Event.h"
#include "core/Memory.h"
#include "emu/bridge/Bridge.h"
#include "emu/board/BoardDevices.h"
#include "emu/machine/Ram.h"
#include "lib/hal/Hal.h"
#include "uefi/Guids.h"

namespace coretest {

void PowerOn(const TestBoard &Board) {
  emu::Machine &M = emu::Machine::Create();
  emu::InstallBoardDevices(M, emu::Board{});
  std::string Error;
  ASSERT_TRUE(emu::MapRam(Board.RamBase, Board.RamSize, &Error)) << Error;
  // The diagnostics start-up loads the core's IDT and uses the debug
  // services (int 0x21) at once: exceptions must reach it.
  emu::InstallExceptionBridge();
  emu::AddFirmwareCodeRange(Board.RamBase, Board.RamBase + Board.RamSize);
  HalSetMachineTable(M.HalTable());
}

namespace {

// The earlier phase's diagnostics record, as the board's stand-in hands it
// over: without one, start-up would break into the debugger.
void HandOverDiagRecord(emu::HobBuilder &B) {
  uint64_t Address = B.AllocatePages(2, EfiBootServicesData);
  DIAG_RECORD *Record = (DIAG_RECORD *)Address;
  std::memset(Record, 0, sizeof *Record);
  Record->Signature = DIAG_RECORD_SIGNATURE;
  Record->Version = DIAG_RECORD_VERSION;
  Record->ReadWindowHigh = ~0ULL;
  Record->PanicHandoverFlags = 1;
  Record->DebugPrintMask = 0x80000000;
  const EFI_GUID Guid = DIAG_RECORD_HOB_GUID;
  uint32_t Address32 = (uint32_t)Address;
  B.AddGuid(Guid, &Address32, sizeof Address32);
}

} // namespace

extern "C" char __executable_start[], _end[];

uint64_t CoreModuleBase() {
  return (uint64_t)(uintptr_t)__executable_start & ~0xFFFULL;
}

void AddCoreModule(emu::HobBuilder &B, const EFI_GUID &Name) {
  uint64_t End = ((uint64_t)(uintptr_t)_end + 0xFFF) & ~0xFFFULL;
  B.AddModule(Name, CoreModuleBase(), End - CoreModuleBase(), CoreModuleBase());
}

void *BuildHobList(const TestBoard &Board) {
  emu::HobBuilder B(Board.RamBase, Board.RamBase + Board.HandOffSize);
  B.AddCpu(39, 16);
  B.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedRamAttributes, Board.RamBase, Board.RamSize);
  const EFI_GUID MachineTableGuid = HAL_MACHINE_TABLE_HOB_GUID;
  uint64_t TableAddress = (uint64_t)emu::Machine::Current().HalTable();
  B.AddGuid(MachineTableGuid, &TableAddress, sizeof TableAddress);
  HandOverDiagRecord(B);
  if (!Board.MemoryTypeInformation.empty()) {
    B.AddGuid(gEfiMemoryTypeInformationGuid, Board.MemoryTypeInformation.data(),
              (uint16_t)(Board.MemoryTypeInformation.size() * sizeof(EFI_MEMORY_TYPE_INFORMATION)));
  }
  if (Board.ExtraHobs)
    Board.ExtraHobs(B);
  return B.Finish();
}

void CoreTest::StartCore(UINTN LastStep) {
  PowerOn(Board);
  HobList = BuildHobList(Board);
  RunStartupSteps(HobList, LastStep);
}

MemoryMapSnapshot ReadMemoryMap() {
  MemoryMapSnapshot Map;
  UINTN Size = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  EFI_STATUS Status = GetMemoryMap(&Size, nullptr, &Map.MapKey, &DescriptorSize, &Version);
  if (Status == EFI_INVALID_PARAMETER && Size == 0)
    return Map; // an empty map
  EXPECT_EQ(Status, EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> Buffer(Size);
  Status = GetMemoryMap(&Size, (EFI_MEMORY_DESCRIPTOR *)Buffer.data(), &Map.MapKey, &DescriptorSize,
                        &Version);
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(DescriptorSize, (UINTN)EFI_MEMORY_DESCRIPTOR_SIZE);
  for (UINTN Offset = 0; Offset + DescriptorSize <= Size; Offset += DescriptorSize)
    Map.Descriptors.push_back(*(const EFI_MEMORY_DESCRIPTOR *)(Buffer.data() + Offset));
  return Map;
}

uint64_t PagesOfType(const MemoryMapSnapshot &Map, uint32_t Type) {
  uint64_t Pages = 0;
  for (const EFI_MEMORY_DESCRIPTOR &D : Map.Descriptors) {
    if (D.Type == Type)
      Pages += D.NumberOfPages;
  }
  return Pages;
}

emu::RunResult RunFirmware(const std::function<void()> &Body) {
  return emu::Machine::Current().EnterRun(Body, emu::RunResult{emu::Outcome::Halt, 0, "returned"});
}

TestTickSource::TestTickSource(uint64_t PeriodPs) : PeriodPs_(PeriodPs) {}

void TestTickSource::Start() {
  emu::Machine &M = emu::Machine::Current();
  if (Source_ < 0) {
    Source_ = M.AddInterruptSource("test timer", [this] {
      ++Ticks_;
      EFI_TPL OldTpl = RaiseTPL(TPL_HIGH_LEVEL);
      OnTimerTick(PeriodPs_ / 100'000); // picoseconds to 100 ns units
      RestoreTPL(OldTpl);
    });
  }
  Running_ = true;
  ++Generation_;
  Schedule();
}

void TestTickSource::Stop() {
  Running_ = false;
  ++Generation_;
}

void TestTickSource::Schedule() {
  emu::Machine &M = emu::Machine::Current();
  uint64_t Generation = Generation_;
  M.Events().ScheduleAt(M.Time().NowPs() + PeriodPs_, [this, Generation] {
    // A tick scheduled before a Stop (or a restart) fires no more.
    if (!Running_ || Generation != Generation_)
      return;
    emu::Machine::Current().AssertInterrupt(Source_);
    Schedule();
  });
}

void LetTimePass(uint64_t Ps) {
  emu::Machine &M = emu::Machine::Current();
  BOOLEAN Was = SaveAndDisableInterrupts();
  EnableInterrupts();
  // Event by event, so that each tick is delivered before the next is due
  // (a pending interrupt is one flag: two ticks at one safe point are one).
  uint64_t Target = M.Time().NowPs() + Ps;
  for (auto Due = M.Events().NextDue(); Due && *Due <= Target; Due = M.Events().NextDue()) {
    M.Time().AdvanceTo(*Due);
    M.SafePoint();
  }
  M.Time().AdvanceTo(Target);
  M.SafePoint();
  SetInterruptState(Was);
}

std::optional<std::vector<uint8_t>>
RunBoundedBytes(unsigned CpuSeconds, const std::function<std::vector<uint8_t>()> &Body,
                std::string *Why) {
  int Pipe[2];
  if (pipe(Pipe) != 0) {
    *Why = std::string("could not be run: pipe: ") + strerror(errno);
    return std::nullopt;
  }
  fflush(nullptr); // nothing buffered here is written twice
  pid_t Child = fork();
  if (Child < 0) {
    *Why = std::string("could not be run: fork: ") + strerror(errno);
    close(Pipe[0]);
    close(Pipe[1]);
    return std::nullopt;
  }
  if (Child == 0) {
    close(Pipe[0]);
    // The child's processor time starts at 0: the soft limit stops it, the
    // hard one a second later kills it should the first be ignored.
    const rlimit NoCore = {0, 0}, Cpu = {CpuSeconds, CpuSeconds + 1};
    setrlimit(RLIMIT_CORE, &NoCore);
    setrlimit(RLIMIT_CPU, &Cpu);
    signal(SIGXCPU, SIG_DFL);
    std::vector<uint8_t> Out = Body();
    for (size_t Done = 0; Done < Out.size();) {
      ssize_t N = write(Pipe[1], Out.data() + Done, Out.size() - Done);
      if (N <= 0)
        _exit(2);
      Done += (size_t)N;
    }
    _exit(0);
  }
  close(Pipe[1]);
  std::vector<uint8_t> Out;
  uint8_t Buffer[4096];
  for (ssize_t N; (N = read(Pipe[0], Buffer, sizeof Buffer)) != 0;) {
    if (N < 0 && errno == EINTR)
      continue;
    if (N < 0)
      break;
    Out.insert(Out.end(), Buffer, Buffer + N);
  }
  close(Pipe[0]);
  int Status = 0;
  while (waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(Status) && WEXITSTATUS(Status) == 0)
    return Out;
  if (WIFSIGNALED(Status) && (WTERMSIG(Status) == SIGXCPU || WTERMSIG(Status) == SIGKILL))
    *Why = "did not return within " + std::to_string(CpuSeconds) +
           " s of processor time (the child was stopped by " +
           (WTERMSIG(Status) == SIGXCPU ? "SIGXCPU" : "SIGKILL") + ")";
  else if (WIFSIGNALED(Status))
    *Why = "ended the child process by signal " + std::to_string(WTERMSIG(Status)) + " (" +
           strsignal(WTERMSIG(Status)) + ")";
  else
    *Why = "ended the child process with exit status " + std::to_string(WEXITSTATUS(Status));
  return std::nullopt;
}

} // namespace coretest
