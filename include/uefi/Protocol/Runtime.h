// Runtime architectural protocol: the lists that the core shares with the
// runtime driver so that SetVirtualAddressMap can relocate runtime images
// and signal runtime events after boot services are gone. The core appends
// to the lists as it loads runtime images and creates EVT_RUNTIME events;
// the producer owns the memory-map fields.
#pragma once
#include "uefi/UefiServices.h"
#include "uefi/Guids.h"

typedef LIST_ENTRY EFI_LIST_ENTRY;

// One runtime image, linked on ImageHead.
typedef struct {
  VOID *ImageBase;
  UINT64 ImageSize;
  VOID *RelocationData; // the image's base relocations, kept for re-applying
  EFI_HANDLE Handle;
  EFI_LIST_ENTRY Link;
} EFI_RUNTIME_IMAGE_ENTRY;
static_assert(sizeof(EFI_RUNTIME_IMAGE_ENTRY) == 48);
static_assert(OFFSET_OF(EFI_RUNTIME_IMAGE_ENTRY, Handle) == 24);
static_assert(OFFSET_OF(EFI_RUNTIME_IMAGE_ENTRY, Link) == 32);

// One EVT_RUNTIME event, linked on EventHead.
typedef struct {
  UINT32 Type;
  EFI_TPL NotifyTpl;
  EFI_EVENT_NOTIFY NotifyFunction;
  VOID *NotifyContext;
  EFI_EVENT *Event;
  EFI_LIST_ENTRY Link;
} EFI_RUNTIME_EVENT_ENTRY;
static_assert(sizeof(EFI_RUNTIME_EVENT_ENTRY) == 56);
static_assert(OFFSET_OF(EFI_RUNTIME_EVENT_ENTRY, NotifyTpl) == 8);
static_assert(OFFSET_OF(EFI_RUNTIME_EVENT_ENTRY, Event) == 32);
static_assert(OFFSET_OF(EFI_RUNTIME_EVENT_ENTRY, Link) == 40);

typedef struct EFI_RUNTIME_ARCH_PROTOCOL EFI_RUNTIME_ARCH_PROTOCOL;
struct EFI_RUNTIME_ARCH_PROTOCOL {
  EFI_LIST_ENTRY ImageHead; // of EFI_RUNTIME_IMAGE_ENTRY
  EFI_LIST_ENTRY EventHead; // of EFI_RUNTIME_EVENT_ENTRY
  UINTN MemoryDescriptorSize;
  UINT32 MemoryDescriptorVersion;
  UINTN MemoryMapSize;
  EFI_MEMORY_DESCRIPTOR *MemoryMapPhysical;
  EFI_MEMORY_DESCRIPTOR *MemoryMapVirtual;
  BOOLEAN VirtualMode; // SetVirtualAddressMap has run
  BOOLEAN AtRuntime;   // ExitBootServices has run
};
static_assert(sizeof(EFI_RUNTIME_ARCH_PROTOCOL) == 80);
static_assert(OFFSET_OF(EFI_RUNTIME_ARCH_PROTOCOL, EventHead) == 16);
static_assert(OFFSET_OF(EFI_RUNTIME_ARCH_PROTOCOL, MemoryDescriptorSize) == 32);
static_assert(OFFSET_OF(EFI_RUNTIME_ARCH_PROTOCOL, MemoryDescriptorVersion) == 40);
static_assert(OFFSET_OF(EFI_RUNTIME_ARCH_PROTOCOL, MemoryMapSize) == 48);
static_assert(OFFSET_OF(EFI_RUNTIME_ARCH_PROTOCOL, MemoryMapVirtual) == 64);
static_assert(OFFSET_OF(EFI_RUNTIME_ARCH_PROTOCOL, VirtualMode) == 72);
static_assert(OFFSET_OF(EFI_RUNTIME_ARCH_PROTOCOL, AtRuntime) == 73);
