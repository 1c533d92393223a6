// CPU architectural protocol: interrupts on and off, the interrupt handler
// table, cache flushes and memory attributes. The core's event timer and
// its GCD attribute changes go through it once it is installed.
#pragma once
#include "uefi/UefiServices.h"
#include "uefi/DebugSupport.h"
#include "uefi/Guids.h"

typedef struct EFI_CPU_ARCH_PROTOCOL EFI_CPU_ARCH_PROTOCOL;

typedef enum : UINT32 {
  EfiCpuFlushTypeWriteBackInvalidate,
  EfiCpuFlushTypeWriteBack,
  EfiCpuFlushTypeInvalidate,
  EfiCpuMaxFlushType
} EFI_CPU_FLUSH_TYPE;
static_assert(sizeof(EFI_CPU_FLUSH_TYPE) == 4);

typedef enum : UINT32 { EfiCpuInit, EfiCpuMaxInitType } EFI_CPU_INIT_TYPE;
static_assert(sizeof(EFI_CPU_INIT_TYPE) == 4);

// Runs in interrupt context with the saved processor state.
typedef void(EFIAPI *EFI_CPU_INTERRUPT_HANDLER)(EFI_EXCEPTION_TYPE InterruptType,
                                                EFI_SYSTEM_CONTEXT SystemContext);

typedef EFI_STATUS(EFIAPI *EFI_CPU_FLUSH_DATA_CACHE)(EFI_CPU_ARCH_PROTOCOL *This,
                                                     EFI_PHYSICAL_ADDRESS Start, UINT64 Length,
                                                     EFI_CPU_FLUSH_TYPE FlushType);
typedef EFI_STATUS(EFIAPI *EFI_CPU_ENABLE_INTERRUPT)(EFI_CPU_ARCH_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_CPU_DISABLE_INTERRUPT)(EFI_CPU_ARCH_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_CPU_GET_INTERRUPT_STATE)(EFI_CPU_ARCH_PROTOCOL *This,
                                                        BOOLEAN *State);
typedef EFI_STATUS(EFIAPI *EFI_CPU_INIT)(EFI_CPU_ARCH_PROTOCOL *This, EFI_CPU_INIT_TYPE InitType);
// A NULL handler unregisters; registering over an existing one is refused.
typedef EFI_STATUS(EFIAPI *EFI_CPU_REGISTER_INTERRUPT_HANDLER)(
    EFI_CPU_ARCH_PROTOCOL *This, EFI_EXCEPTION_TYPE InterruptType,
    EFI_CPU_INTERRUPT_HANDLER InterruptHandler);
// TimerPeriod in femtoseconds per tick.
typedef EFI_STATUS(EFIAPI *EFI_CPU_GET_TIMER_VALUE)(EFI_CPU_ARCH_PROTOCOL *This, UINT32 TimerIndex,
                                                    UINT64 *TimerValue, UINT64 *TimerPeriod);
typedef EFI_STATUS(EFIAPI *EFI_CPU_SET_MEMORY_ATTRIBUTES)(EFI_CPU_ARCH_PROTOCOL *This,
                                                          EFI_PHYSICAL_ADDRESS BaseAddress,
                                                          UINT64 Length, UINT64 Attributes);

struct EFI_CPU_ARCH_PROTOCOL {
  EFI_CPU_FLUSH_DATA_CACHE FlushDataCache;
  EFI_CPU_ENABLE_INTERRUPT EnableInterrupt;
  EFI_CPU_DISABLE_INTERRUPT DisableInterrupt;
  EFI_CPU_GET_INTERRUPT_STATE GetInterruptState;
  EFI_CPU_INIT Init;
  EFI_CPU_REGISTER_INTERRUPT_HANDLER RegisterInterruptHandler;
  EFI_CPU_GET_TIMER_VALUE GetTimerValue;
  EFI_CPU_SET_MEMORY_ATTRIBUTES SetMemoryAttributes;
  UINT32 NumberOfTimers;
  UINT32 DmaBufferAlignment;
};
static_assert(sizeof(EFI_CPU_ARCH_PROTOCOL) == 72);
static_assert(OFFSET_OF(EFI_CPU_ARCH_PROTOCOL, RegisterInterruptHandler) == 40);
static_assert(OFFSET_OF(EFI_CPU_ARCH_PROTOCOL, SetMemoryAttributes) == 56);
static_assert(OFFSET_OF(EFI_CPU_ARCH_PROTOCOL, NumberOfTimers) == 64);
static_assert(OFFSET_OF(EFI_CPU_ARCH_PROTOCOL, DmaBufferAlignment) == 68);
