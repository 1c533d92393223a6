// What the service-table, architectural-protocol and ExitBootServices tests
// share: a CRC-32 written apart from the firmware's, a check of a table
// header's CRC against it, a way to run the core out of memory and back,
// and small recording producers of the architectural protocols that the
// core reaches through its module pointers.
//
//   RecordingMetronome Metronome(3);
//   InstallArchProtocol(gEfiMetronomeArchProtocolGuid, &Metronome.Protocol);
//   Stall(1);                              // Metronome.Calls == {4}
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/Handle.h"
#include "core/Memory.h"
#include "core/MemoryInternal.h"
#include "uefi/Protocol/Cpu.h"
#include "uefi/Protocol/Metronome.h"
#include "uefi/Protocol/Runtime.h"
#include "uefi/Protocol/Timer.h"
#include "uefi/Protocol/WatchdogTimer.h"

namespace servicetest {

// Bit by bit, the reflected 0xEDB88320 polynomial: slow and plain, so that
// it shares nothing with the table-driven one under test.
inline uint32_t ReferenceCrc32(const void *Data, size_t Size) {
  uint32_t Crc = 0xFFFFFFFFu;
  for (size_t I = 0; I < Size; ++I) {
    Crc ^= ((const uint8_t *)Data)[I];
    for (int Bit = 0; Bit < 8; ++Bit)
      Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1u)));
  }
  return ~Crc;
}

// The CRC a table header should carry: over HeaderSize bytes with the CRC
// field taken as 0.
inline uint32_t ExpectedHeaderCrc(const EFI_TABLE_HEADER *Header) {
  std::vector<uint8_t> Copy((const uint8_t *)Header, (const uint8_t *)Header + Header->HeaderSize);
  std::memset(Copy.data() + OFFSET_OF(EFI_TABLE_HEADER, CRC32), 0, sizeof(UINT32));
  return ReferenceCrc32(Copy.data(), Copy.size());
}

// The firmware's CRC routine as a producer writes it into the boot-services
// CalculateCrc32 slot.
inline EFI_STATUS EFIAPI TestCalculateCrc32(const VOID *Data, UINTN Size, UINT32 *Crc) {
  if (Data == nullptr || Size == 0 || Crc == nullptr)
    return EFI_INVALID_PARAMETER;
  *Crc = ReferenceCrc32(Data, Size);
  return EFI_SUCCESS;
}

// The memory type a pool block was allocated as.
inline uint32_t PoolTypeOf(const void *Buffer) {
  return ((const PoolBlockHeader *)Buffer - 1)->Type;
}
// The whole size of a pool block, header and tail included.
inline uint64_t PoolBlockSizeOf(const void *Buffer) {
  return ((const PoolBlockHeader *)Buffer - 1)->Size;
}

// Takes every free page, then every pool block of Size bytes of PoolType
// that the pool still has room for; Release gives all of it back.
class MemoryHog {
public:
  void TakeAll(EFI_MEMORY_TYPE PoolType, UINTN Size) {
    for (UINTN Pages = 1u << 20; Pages != 0; Pages /= 2) {
      EFI_PHYSICAL_ADDRESS Address;
      while (AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Address) == EFI_SUCCESS)
        PageRuns.push_back({Address, Pages});
    }
    VOID *Buffer;
    while (AllocatePool(PoolType, Size, &Buffer) == EFI_SUCCESS)
      Blocks.push_back(Buffer);
  }
  void Release() {
    for (VOID *Buffer : Blocks)
      EXPECT_EQ(FreePool(Buffer), EFI_SUCCESS);
    for (const auto &Run : PageRuns)
      EXPECT_EQ(FreePages(Run.first, Run.second), EFI_SUCCESS);
    Blocks.clear();
    PageRuns.clear();
  }

private:
  std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINTN>> PageRuns;
  std::vector<VOID *> Blocks;
};

// Installs Interface under Guid on a new handle, as a producer does.
inline EFI_HANDLE InstallArchProtocol(const EFI_GUID &Guid, VOID *Interface) {
  EFI_HANDLE Handle = nullptr;
  EXPECT_EQ(InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, Interface), EFI_SUCCESS);
  return Handle;
}

// ---- Recording producers ------------------------------------------------------------
//
// Each record begins with its protocol, so a member finds the record from
// This.

struct RecordingMetronome {
  EFI_METRONOME_ARCH_PROTOCOL Protocol;
  std::vector<UINT32> Calls; // every WaitForTick argument
  explicit RecordingMetronome(UINT32 TickPeriod) : Protocol{WaitForTick, TickPeriod} {}
  static EFI_STATUS EFIAPI WaitForTick(EFI_METRONOME_ARCH_PROTOCOL *This, UINT32 Ticks) {
    ((RecordingMetronome *)This)->Calls.push_back(Ticks);
    return EFI_SUCCESS;
  }
};

struct RecordingWatchdog {
  EFI_WATCHDOG_TIMER_ARCH_PROTOCOL Protocol;
  std::vector<UINT64> Periods; // every SetTimerPeriod argument
  EFI_STATUS Result = EFI_SUCCESS;
  RecordingWatchdog() : Protocol{RegisterHandler, SetTimerPeriod, GetTimerPeriod} {}
  static EFI_STATUS EFIAPI RegisterHandler(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL *,
                                           EFI_WATCHDOG_TIMER_NOTIFY) {
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetTimerPeriod(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL *This, UINT64 Period) {
    RecordingWatchdog *Self = (RecordingWatchdog *)This;
    Self->Periods.push_back(Period);
    return Self->Result;
  }
  static EFI_STATUS EFIAPI GetTimerPeriod(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL *, UINT64 *) {
    return EFI_UNSUPPORTED;
  }
};

struct RecordingTimer {
  EFI_TIMER_ARCH_PROTOCOL Protocol;
  std::vector<EFI_TIMER_NOTIFY> Handlers; // every RegisterHandler argument
  std::vector<UINT64> Periods;            // every SetTimerPeriod argument
  RecordingTimer()
      : Protocol{RegisterHandler, SetTimerPeriod, GetTimerPeriod, GenerateSoftInterrupt} {}
  static EFI_STATUS EFIAPI RegisterHandler(EFI_TIMER_ARCH_PROTOCOL *This, EFI_TIMER_NOTIFY Notify) {
    ((RecordingTimer *)This)->Handlers.push_back(Notify);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetTimerPeriod(EFI_TIMER_ARCH_PROTOCOL *This, UINT64 Period) {
    ((RecordingTimer *)This)->Periods.push_back(Period);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetTimerPeriod(EFI_TIMER_ARCH_PROTOCOL *, UINT64 *Period) {
    *Period = 0;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GenerateSoftInterrupt(EFI_TIMER_ARCH_PROTOCOL *) { return EFI_SUCCESS; }
};

// Counts the interrupt switches the core makes through it.
struct RecordingCpu {
  EFI_CPU_ARCH_PROTOCOL Protocol{};
  int Enables = 0;
  int Disables = 0;
  RecordingCpu() {
    Protocol.EnableInterrupt = EnableInterrupt;
    Protocol.DisableInterrupt = DisableInterrupt;
  }
  static EFI_STATUS EFIAPI EnableInterrupt(EFI_CPU_ARCH_PROTOCOL *This) {
    ++((RecordingCpu *)This)->Enables;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI DisableInterrupt(EFI_CPU_ARCH_PROTOCOL *This) {
    ++((RecordingCpu *)This)->Disables;
    return EFI_SUCCESS;
  }
};

// A runtime protocol with empty lists, as its driver starts it.
struct TestRuntime {
  EFI_RUNTIME_ARCH_PROTOCOL Protocol{};
  TestRuntime() {
    InitializeListHead(&Protocol.ImageHead);
    InitializeListHead(&Protocol.EventHead);
    Protocol.MemoryDescriptorSize = EFI_MEMORY_DESCRIPTOR_SIZE;
    Protocol.MemoryDescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  }
};

// The links of a list, in order.
inline std::vector<LIST_ENTRY *> Links(LIST_ENTRY *Head) {
  std::vector<LIST_ENTRY *> Out;
  for (LIST_ENTRY *Node = Head->ForwardLink; Node != Head; Node = Node->ForwardLink)
    Out.push_back(Node);
  return Out;
}

} // namespace servicetest
