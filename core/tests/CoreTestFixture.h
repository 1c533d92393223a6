// The real DXE core, started from a synthetic HOB list in test RAM. The
// core's state is module-global, as on the machine: every test runs in a
// process of its own (CTest runs each GoogleTest case alone), powers the
// machine on once, and starts the core once.
//
//   class PoolTest : public coretest::CoreTest {};
//   TEST_F(PoolTest, Something) {
//     Board.MemoryTypeInformation = {{EfiRuntimeServicesData, 16}, {EfiMaxMemoryType, 0}};
//     StartCore(STARTUP_STEP_MEMORY);          // the steps up to memory only
//     VOID *Buffer;
//     ASSERT_EQ(AllocatePool(EfiBootServicesData, 100, &Buffer), EFI_SUCCESS);
//   }
//
// Or build the HOB list by hand and call the core directly:
//
//   coretest::PowerOn(Board);
//   emu::HobBuilder B(Board.RamBase, Board.RamBase + 0x100000);
//   ... SeedMemoryFromHobs(B.Finish(), &Base, &Length);
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/DxeMain.h"
#include "emu/machine/Clock.h"
#include "emu/machine/Machine.h"
#include "emu/prephase/HobBuilder.h"
#include "uefi/UefiServices.h"

namespace coretest {

// Test RAM must lie in 0x50000000-0x7FFF0000: below, the kernel puts the
// (non-PIE) program's heap; above lies the sanitizer's shadow memory.
inline constexpr uint64_t kTestRamBase = 0x50000000;

// Resource attributes of tested, cacheable system memory, as the earlier
// phase reports RAM.
inline constexpr uint32_t kTestedRamAttributes =
    EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
    EFI_RESOURCE_ATTRIBUTE_TESTED | EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE |
    EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE | EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE |
    EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE;
// The capabilities the core gives such memory.
inline constexpr uint64_t kTestedRamCapabilities =
    EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;

struct TestBoard {
  uint64_t RamBase = kTestRamBase;
  uint64_t RamSize = 64ULL << 20;
  // The earlier phase's hand-off area (HOBs, allocations) at the bottom of
  // RAM: the core's first memory is then everything above it.
  uint64_t HandOffSize = 1ULL << 20;
  // Rows of the memory-type information HOB; empty: no such HOB.
  std::vector<EFI_MEMORY_TYPE_INFORMATION> MemoryTypeInformation;
  // More HOBs, added after the standard ones.
  std::function<void(emu::HobBuilder &)> ExtraHobs;
};

// Creates the process's machine with the board's devices, maps the RAM,
// installs the exception bridge and hands lib/hal the machine table. Once
// per process.
void PowerOn(const TestBoard &Board);

// The HOB list the earlier phase would hand over: PHIT, CPU, one tested
// resource for all RAM, the machine-table HOB, a diagnostics record, the
// memory-type information.
void *BuildHobList(const TestBoard &Board);

// The module HOB that names the native core, as dxe-emu's earlier phase
// adds it: this program's own code and data, where no PE header lies (the
// core reads the start of its module looking for one).
void AddCoreModule(emu::HobBuilder &B, const EFI_GUID &Name);
// The base that module HOB gives.
uint64_t CoreModuleBase();

class CoreTest : public ::testing::Test {
protected:
  // Powers on, builds the HOB list from Board and runs the core's start-up
  // steps from the first up to LastStep.
  void StartCore(UINTN LastStep = STARTUP_STEP_EVENT_SERVICES);

  TestBoard Board;
  void *HobList = nullptr;
};

// The memory map as GetMemoryMap reports it (descriptors unpacked from the
// 48-byte stride).
struct MemoryMapSnapshot {
  std::vector<EFI_MEMORY_DESCRIPTOR> Descriptors;
  UINTN MapKey = 0;
};
MemoryMapSnapshot ReadMemoryMap();
// Pages of the map reported as Type.
uint64_t PagesOfType(const MemoryMapSnapshot &Map, uint32_t Type);

// Runs Body as a firmware run on the machine: a halt with nothing left to
// wake it ends the run (and Body) instead of the process.
emu::RunResult RunFirmware(const std::function<void()> &Body);

// The periodic tick the timer architectural protocol will produce: a
// machine interrupt every Period of virtual time whose handler raises to
// TPL_HIGH_LEVEL and calls the core's OnTimerTick, as the timer driver's
// handler does. Interrupts are taken at the machine's safe points (hal
// calls, halts) while the virtual interrupt flag is set.
class TestTickSource {
public:
  explicit TestTickSource(uint64_t PeriodPs = 10 * emu::kPsPerMs);
  void Start();
  void Stop();
  uint64_t Ticks() const { return Ticks_; }

private:
  void Schedule();
  uint64_t PeriodPs_;
  int Source_ = -1;
  bool Running_ = false;
  uint64_t Generation_ = 0;
  uint64_t Ticks_ = 0;
};

// Lets virtual time pass with interrupts on, as code spinning in a stall
// would: due ticks are delivered.
void LetTimePass(uint64_t Ps);

// Runs Body in a child process, a copy of this one as it stands (the
// machine, its RAM, the core's state), whose processor time is limited to
// CpuSeconds: a call that loops, or faults and waits in the exception
// handler for a debugger that never comes, ends there at once instead of
// holding the test until its time-out. What Body returns comes back; what
// it changed stays in the child. Without a result, *Why says how the
// child ended ("did not return within 1 s of processor time ...").
std::optional<std::vector<uint8_t>>
RunBoundedBytes(unsigned CpuSeconds, const std::function<std::vector<uint8_t>()> &Body,
                std::string *Why);

template <typename T>
std::optional<T> RunBounded(unsigned CpuSeconds, const std::function<T()> &Body, std::string *Why) {
  static_assert(std::is_trivially_copyable_v<T>, "the result comes back as its bytes");
  std::optional<std::vector<uint8_t>> Bytes = RunBoundedBytes(
      CpuSeconds,
      [&Body] {
        T Value = Body();
        const uint8_t *At = (const uint8_t *)&Value;
        return std::vector<uint8_t>(At, At + sizeof Value);
      },
      Why);
  if (!Bytes)
    return std::nullopt;
  if (Bytes->size() != sizeof(T)) {
    *Why = "came back with " + std::to_string(Bytes->size()) + " bytes of a " +
           std::to_string(sizeof(T)) + "-byte result";
    return std::nullopt;
  }
  T Value;
  std::memcpy(&Value, Bytes->data(), sizeof Value);
  return Value;
}

// A GUID as the firmware's reports write it (8-4-4-4-12, upper case),
// formatted here on its own so that a test does not check the firmware's
// formatter against itself.
inline std::string GuidText(const EFI_GUID &G) {
  char Text[40];
  snprintf(Text, sizeof Text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2,
           G.Data3, G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5],
           G.Data4[6], G.Data4[7]);
  return Text;
}

} // namespace coretest
