// The system table and the boot- and runtime-service tables that the core
// hands to every image, with the records their services take. Drivers and
// the core see the same layout in both builds: every slot is an EFIAPI
// pointer and every size and slot offset is checked below.
//
// Records are declared `typedef struct NAME NAME;` so that any header can
// forward-declare one without including its definition.
//
// Inputs that a service only reads are const pointers (GUIDs, names, data
// to copy or store), so that the constexpr GUIDs of uefi/Guids.h and u"..."
// literals pass without casts:
//
//   EFI_CPU_ARCH_PROTOCOL *Cpu;
//   Status = SystemTable->BootServices->LocateProtocol(&gEfiCpuArchProtocolGuid, nullptr,
//                                                      (VOID **)&Cpu);
//   Status = SystemTable->RuntimeServices->SetVariable(
//       u"Timeout", &gEfiGlobalVariableGuid, Attributes, sizeof(Seconds), &Seconds);
#pragma once
#include "uefi/UefiBaseType.h"
#include "uefi/DevicePath.h"

// Forward declarations let the tables point at each other and at the text protocols before any
// definition. EFI_IMAGE_ENTRY_POINT can therefore take an EFI_SYSTEM_TABLE pointer here, and the
// two console protocols are only ever pointed at.
typedef struct EFI_SYSTEM_TABLE EFI_SYSTEM_TABLE;
typedef struct EFI_BOOT_SERVICES EFI_BOOT_SERVICES;
typedef struct EFI_RUNTIME_SERVICES EFI_RUNTIME_SERVICES;
typedef struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
typedef struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

// ---- Table header and revisions ---------------------------------------------

// Opens every service table. CRC32 covers HeaderSize bytes with the CRC32
// field itself taken as zero.
typedef struct {
  UINT64 Signature;
  // Example: EFI_2_80_SYSTEM_TABLE_REVISION is (2 << 16) | 80 = 0x00020050, so comparing two
  // revisions as plain integers orders them correctly.
  UINT32 Revision; // major in the high 16 bits, minor (x 10) in the low
  UINT32 HeaderSize;
  // A writer must zero this field, compute the CRC over the covered bytes, then store it. Any
  // later change to a covered byte, such as replacing a service slot, needs the same sequence
  // again.
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;
// These asserts pin the header layout for both builds. Revision must sit at 8 and CRC32 at 16
// wherever a table is read, whichever build wrote it.
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(OFFSET_OF(EFI_TABLE_HEADER, Revision) == 8);
static_assert(OFFSET_OF(EFI_TABLE_HEADER, CRC32) == 16);

// The minor part is a plain decimal count. EFI_2_100 is 0x00020064 and EFI_2_90 is 0x0002005A, so
// the newer revision compares greater. The (02) and (00) below are octal literals, but they equal
// their decimal values because both are under 8.
#define EFI_2_100_SYSTEM_TABLE_REVISION ((2 << 16) | (100))
#define EFI_2_90_SYSTEM_TABLE_REVISION ((2 << 16) | (90))
#define EFI_2_80_SYSTEM_TABLE_REVISION ((2 << 16) | (80))
#define EFI_2_70_SYSTEM_TABLE_REVISION ((2 << 16) | (70))
#define EFI_2_60_SYSTEM_TABLE_REVISION ((2 << 16) | (60))
#define EFI_2_50_SYSTEM_TABLE_REVISION ((2 << 16) | (50))
#define EFI_2_40_SYSTEM_TABLE_REVISION ((2 << 16) | (40))
#define EFI_2_31_SYSTEM_TABLE_REVISION ((2 << 16) | (31))
#define EFI_2_30_SYSTEM_TABLE_REVISION ((2 << 16) | (30))
#define EFI_2_20_SYSTEM_TABLE_REVISION ((2 << 16) | (20))
#define EFI_2_10_SYSTEM_TABLE_REVISION ((2 << 16) | (10))
#define EFI_2_00_SYSTEM_TABLE_REVISION ((2 << 16) | (00))
#define EFI_1_10_SYSTEM_TABLE_REVISION ((1 << 16) | (10))
#define EFI_1_02_SYSTEM_TABLE_REVISION ((1 << 16) | (02))

// The revision this firmware reports in its three tables.
#define EFI_SPECIFICATION_VERSION EFI_2_80_SYSTEM_TABLE_REVISION
// All three tables take one revision. Changing EFI_SPECIFICATION_VERSION moves all three together.
#define EFI_SYSTEM_TABLE_REVISION EFI_SPECIFICATION_VERSION
#define EFI_BOOT_SERVICES_REVISION EFI_SPECIFICATION_VERSION
#define EFI_RUNTIME_SERVICES_REVISION EFI_SPECIFICATION_VERSION

// SIGNATURE_64 puts the first character in the lowest byte, so 'I' lands in bits 0–7. Read as
// bytes in memory, the value spells the eight characters in order. Compare the whole 64-bit value
// against Hdr.Signature.
#define EFI_SYSTEM_TABLE_SIGNATURE SIGNATURE_64('I', 'B', 'I', ' ', 'S', 'Y', 'S', 'T')
#define EFI_BOOT_SERVICES_SIGNATURE SIGNATURE_64('B', 'O', 'O', 'T', 'S', 'E', 'R', 'V')
#define EFI_RUNTIME_SERVICES_SIGNATURE SIGNATURE_64('R', 'U', 'N', 'T', 'S', 'E', 'R', 'V')

// ---- Memory -------------------------------------------------------------------

typedef struct {
  // Holds an EFI_MEMORY_TYPE value as a plain UINT32, so OEM types fit. Four bytes of padding
  // follow it, which puts PhysicalStart at 8, as asserted below.
  UINT32 Type; // EFI_MEMORY_TYPE
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // The size is counted in EFI_PAGE_SIZE pages. Example: 3 pages from PhysicalStart 0x100000 end
  // at 0x100000 + EFI_PAGES_TO_SIZE(3) = 0x103000, exclusive.
  UINT64 NumberOfPages;
  // A bit set of the EFI_MEMORY_* values defined below.
  UINT64 Attribute;
} EFI_MEMORY_DESCRIPTOR;
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(OFFSET_OF(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(OFFSET_OF(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16);
static_assert(OFFSET_OF(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(OFFSET_OF(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);

// A memory map is walked by the DescriptorSize that GetMemoryMap returns,
// never by sizeof. This core reports a stride larger than the record, so a
// caller that steps by sizeof goes wrong at once rather than on a later
// firmware that grows the record.
#define EFI_MEMORY_DESCRIPTOR_VERSION 1
// Example: with a stride of 48, the third descriptor starts at MemoryMap + 96. Stepping by sizeof
// (40) would read at 80, in the middle of the second one.
#define EFI_MEMORY_DESCRIPTOR_SIZE 48
static_assert(EFI_MEMORY_DESCRIPTOR_SIZE > sizeof(EFI_MEMORY_DESCRIPTOR) &&
              EFI_MEMORY_DESCRIPTOR_SIZE % 8 == 0);
// Casting to UINT8 * makes the addition count bytes rather than records. A descriptor at 0x1000
// with Size 48 gives 0x1030. Size should be the DescriptorSize from GetMemoryMap.
#define NEXT_MEMORY_DESCRIPTOR(Descriptor, Size)                                                   \
  ((EFI_MEMORY_DESCRIPTOR *)((UINT8 *)(Descriptor) + (Size)))

// Cacheability.
#define EFI_MEMORY_UC 0x0000000000000001ULL
#define EFI_MEMORY_WC 0x0000000000000002ULL
#define EFI_MEMORY_WT 0x0000000000000004ULL
#define EFI_MEMORY_WB 0x0000000000000008ULL
#define EFI_MEMORY_UCE 0x0000000000000010ULL
// Protection.
#define EFI_MEMORY_WP 0x0000000000001000ULL
#define EFI_MEMORY_RP 0x0000000000002000ULL
#define EFI_MEMORY_XP 0x0000000000004000ULL
#define EFI_MEMORY_RO 0x0000000000020000ULL
// Kind of memory.
#define EFI_MEMORY_NV 0x0000000000008000ULL
#define EFI_MEMORY_MORE_RELIABLE 0x0000000000010000ULL
#define EFI_MEMORY_SP 0x0000000000040000ULL
#define EFI_MEMORY_CPU_CRYPTO 0x0000000000080000ULL
// Must be mapped by the OS for runtime services.
#define EFI_MEMORY_RUNTIME 0x8000000000000000ULL
// Instruction-set-specific bits.
#define EFI_MEMORY_ISA_VALID 0x4000000000000000ULL
// The mask covers bits 44 through 59 of Attribute.
#define EFI_MEMORY_ISA_MASK 0x0FFFF00000000000ULL

// Selects only the cacheability bits of an Attribute. Example: WB | XP | RUNTIME =
// 0x8000000000004008 masks to 0x8, which is WB.
#define EFI_CACHE_ATTRIBUTE_MASK                                                                   \
  (EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB | EFI_MEMORY_UCE)
// This mask is RP | XP | RO = 0x26000. WP (0x1000) is not part of it.
#define EFI_MEMORY_ACCESS_MASK (EFI_MEMORY_RP | EFI_MEMORY_XP | EFI_MEMORY_RO)

// ---- Events and timers --------------------------------------------------------

#define EVT_TIMER 0x80000000U
#define EVT_RUNTIME 0x40000000U
#define EVT_NOTIFY_WAIT 0x00000100U
#define EVT_NOTIFY_SIGNAL 0x00000200U
// The composite types carry other flag bits. 0x201 includes EVT_NOTIFY_SIGNAL (0x200), and
// 0x60000202 includes EVT_RUNTIME and EVT_NOTIFY_SIGNAL too. A test such as (Type &
// EVT_NOTIFY_SIGNAL) is therefore true for both, so match a composite type with == on the whole
// value.
#define EVT_SIGNAL_EXIT_BOOT_SERVICES 0x00000201U
#define EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE 0x60000202U

// Receives the event and the NotifyContext given when the event was created. The core calls it
// through the EFIAPI convention, so it must be declared EFIAPI.
typedef void(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);

// TimerCancel is 0, TimerPeriodic 1 and TimerRelative 2. The fixed UINT32 type keeps the enum at 4
// bytes and lets it hold any value a caller passes.
typedef enum : UINT32 { TimerCancel, TimerPeriodic, TimerRelative } EFI_TIMER_DELAY;
static_assert(sizeof(EFI_TIMER_DELAY) == 4);

// ---- Protocol handlers --------------------------------------------------------

typedef enum : UINT32 { EFI_NATIVE_INTERFACE } EFI_INTERFACE_TYPE;
static_assert(sizeof(EFI_INTERFACE_TYPE) == 4);

// AllHandles is 0, ByRegisterNotify 1 and ByProtocol 2. Protocol is read for ByProtocol. SearchKey
// is read for ByRegisterNotify and takes the Registration that RegisterProtocolNotify returned.
typedef enum : UINT32 { AllHandles, ByRegisterNotify, ByProtocol } EFI_LOCATE_SEARCH_TYPE;
static_assert(sizeof(EFI_LOCATE_SEARCH_TYPE) == 4);

#define EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL 0x00000001U
#define EFI_OPEN_PROTOCOL_GET_PROTOCOL 0x00000002U
#define EFI_OPEN_PROTOCOL_TEST_PROTOCOL 0x00000004U
#define EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER 0x00000008U
// These are single bits that a caller can combine. Example: BY_DRIVER | EXCLUSIVE = 0x30.
#define EFI_OPEN_PROTOCOL_BY_DRIVER 0x00000010U
#define EFI_OPEN_PROTOCOL_EXCLUSIVE 0x00000020U

typedef struct {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  // Holds the EFI_OPEN_PROTOCOL_* bits of one open. The two handles take 16 bytes and these two
  // UINT32s take 8, so the entry is 24 bytes with no padding.
  UINT32 Attributes;
  UINT32 OpenCount;
} EFI_OPEN_PROTOCOL_INFORMATION_ENTRY;
static_assert(sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY) == 24);
static_assert(OFFSET_OF(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY, Attributes) == 16);
static_assert(OFFSET_OF(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY, OpenCount) == 20);

// ---- Configuration tables -----------------------------------------------------

typedef struct {
  // The 16-byte GUID puts the pointer at offset 16 with no padding. Entry i of the system table's
  // array therefore starts 24 * i bytes from its base.
  EFI_GUID VendorGuid;
  VOID *VendorTable;
} EFI_CONFIGURATION_TABLE;
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);
static_assert(OFFSET_OF(EFI_CONFIGURATION_TABLE, VendorTable) == 16);

// ---- Runtime-service records --------------------------------------------------

typedef enum : UINT32 {
  EfiResetCold,
  EfiResetWarm,
  EfiResetShutdown,
  EfiResetPlatformSpecific
} EFI_RESET_TYPE;
static_assert(sizeof(EFI_RESET_TYPE) == 4);

typedef struct {
  UINT32 Resolution; // counts per second
  UINT32 Accuracy;   // parts per million, x 10^6
  // 4 + 4 + 1 bytes are padded to 12 because the record takes the 4-byte alignment of its UINT32
  // fields.
  BOOLEAN SetsToZero;
} EFI_TIME_CAPABILITIES;
static_assert(sizeof(EFI_TIME_CAPABILITIES) == 12);
static_assert(OFFSET_OF(EFI_TIME_CAPABILITIES, SetsToZero) == 8);

// EFI_TIME.TimeZone when the clock keeps local time; EFI_TIME.Daylight bits.
#define EFI_UNSPECIFIED_TIMEZONE 0x07FF
// The Daylight bits combine. 0x03 means the clock adjusts for daylight saving and is in daylight
// time now.
#define EFI_TIME_ADJUST_DAYLIGHT 0x01
#define EFI_TIME_IN_DAYLIGHT 0x02

typedef struct {
  EFI_GUID CapsuleGuid;
  UINT32 HeaderSize;
  UINT32 Flags;
  // 16 + 4 + 4 + 4 = 28 bytes. Every member has 4-byte alignment or less, so no trailing padding
  // follows.
  UINT32 CapsuleImageSize; // header included
} EFI_CAPSULE_HEADER;
static_assert(sizeof(EFI_CAPSULE_HEADER) == 28);
static_assert(OFFSET_OF(EFI_CAPSULE_HEADER, Flags) == 20);

// The capsule flags sit in bits 16, 17 and 18 of Flags.
#define CAPSULE_FLAGS_PERSIST_ACROSS_RESET 0x00010000U
#define CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE 0x00020000U
#define CAPSULE_FLAGS_INITIATE_RESET 0x00040000U

// Scatter-gather list of a capsule handed over across a reset. A Length of
// zero makes the address a continuation pointer to the next descriptor list
// (zero as well: the end).
typedef struct {
  // Walk the list: a nonzero Length is a data block of that many bytes. A zero Length with a
  // nonzero address jumps to the next descriptor list. A zero Length with a zero address ends the
  // walk.
  UINT64 Length;
  union {
    EFI_PHYSICAL_ADDRESS DataBlock;
    EFI_PHYSICAL_ADDRESS ContinuationPointer;
  } Union;
} EFI_CAPSULE_BLOCK_DESCRIPTOR;
static_assert(sizeof(EFI_CAPSULE_BLOCK_DESCRIPTOR) == 16);

// The attributes combine. Example: NON_VOLATILE | BOOTSERVICE_ACCESS | RUNTIME_ACCESS = 0x7.
#define EFI_VARIABLE_NON_VOLATILE 0x00000001U
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x00000002U
#define EFI_VARIABLE_RUNTIME_ACCESS 0x00000004U
#define EFI_VARIABLE_HARDWARE_ERROR_RECORD 0x00000008U
#define EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS 0x00000010U
#define EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS 0x00000020U
#define EFI_VARIABLE_APPEND_WRITE 0x00000040U
#define EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS 0x00000080U

// ConvertPointer: a NULL pointer is left as it is instead of refused.
#define EFI_OPTIONAL_PTR 0x00000001U

// ---- Service signatures -------------------------------------------------------

typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle,
                                                  EFI_SYSTEM_TABLE *SystemTable);

// Task priority.
typedef EFI_TPL(EFIAPI *EFI_RAISE_TPL)(EFI_TPL NewTpl);
// Takes the value that the matching RaiseTPL returned, for example Old = RaiseTPL(TPL_NOTIFY),
// then later RestoreTPL(Old). Raise and restore calls nest in reverse order.
typedef void(EFIAPI *EFI_RESTORE_TPL)(EFI_TPL OldTpl);

// Memory.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                               UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
// Memory and Pages should match the range that AllocatePages handed out.
typedef EFI_STATUS(EFIAPI *EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
// MemoryMapSize is read as the buffer size and written with the size used, or the size needed.
// Example: 30 descriptors at a 48-byte stride need 1440 bytes. MapKey names this map, and
// ExitBootServices checks it.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_MAP)(UINTN *MemoryMapSize,
                                               EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                                               UINTN *DescriptorSize, UINT32 *DescriptorVersion);
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(VOID *Buffer);

// Events and timers.
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl,
                                             EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                             EFI_EVENT *Event);
// Type chooses cancel, periodic or one-shot. TriggerTime is ignored by nothing shown here, so pass
// 0 for TimerCancel.
typedef EFI_STATUS(EFIAPI *EFI_SET_TIMER)(EFI_EVENT Event, EFI_TIMER_DELAY Type,
                                          UINT64 TriggerTime);
// Index receives the position in Event of the event that was signalled.
typedef EFI_STATUS(EFIAPI *EFI_WAIT_FOR_EVENT)(UINTN NumberOfEvents, EFI_EVENT *Event,
                                               UINTN *Index);
typedef EFI_STATUS(EFIAPI *EFI_SIGNAL_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CHECK_EVENT)(EFI_EVENT Event);
// Like CreateEvent, but EventGroup, when given, joins the event to the group named by that GUID.
// Signalling one event of a group notifies the whole group.
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl,
                                                EFI_EVENT_NOTIFY NotifyFunction,
                                                const VOID *NotifyContext,
                                                const EFI_GUID *EventGroup, EFI_EVENT *Event);

// Protocol handlers.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle,
                                                           const EFI_GUID *Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType,
                                                           VOID *Interface);
// OldInterface must be the interface currently installed for Protocol on Handle.
typedef EFI_STATUS(EFIAPI *EFI_REINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle,
                                                             const EFI_GUID *Protocol,
                                                             VOID *OldInterface,
                                                             VOID *NewInterface);
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle,
                                                             const EFI_GUID *Protocol,
                                                             VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                VOID **Interface);
// Registration is written and used later as the search key: ByRegisterNotify for LocateHandle, or
// the Registration argument of LocateProtocol.
typedef EFI_STATUS(EFIAPI *EFI_REGISTER_PROTOCOL_NOTIFY)(const EFI_GUID *Protocol, EFI_EVENT Event,
                                                         VOID **Registration);
// BufferSize counts bytes, not handles. Example: 3 handles need 24 bytes. Contrast
// LocateHandleBuffer, whose NoHandles is a count.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                              const EFI_GUID *Protocol, VOID *SearchKey,
                                              UINTN *BufferSize, EFI_HANDLE *Buffer);
// DevicePath is in and out. On success it is moved past the part that Device matched.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_DEVICE_PATH)(const EFI_GUID *Protocol,
                                                   EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                                   EFI_HANDLE *Device);
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_CONFIGURATION_TABLE)(const EFI_GUID *Guid, VOID *Table);

// Images.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
                                           UINTN SourceSize, EFI_HANDLE *ImageHandle);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize,
                                            CHAR16 **ExitData);
typedef EFI_STATUS(EFIAPI *EFI_EXIT)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus,
                                     UINTN ExitDataSize, CHAR16 *ExitData);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);
// MapKey must come from the latest GetMemoryMap call. Any allocation in between changes the map,
// and the key no longer matches.
typedef EFI_STATUS(EFIAPI *EFI_EXIT_BOOT_SERVICES)(EFI_HANDLE ImageHandle, UINTN MapKey);

// Miscellaneous.
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_MONOTONIC_COUNT)(UINT64 *Count);
// The argument is a time in microseconds.
typedef EFI_STATUS(EFIAPI *EFI_STALL)(UINTN Microseconds);
typedef EFI_STATUS(EFIAPI *EFI_SET_WATCHDOG_TIMER)(UINTN Timeout, UINT64 WatchdogCode,
                                                   UINTN DataSize, const CHAR16 *WatchdogData);

// Driver support.
typedef EFI_STATUS(EFIAPI *EFI_CONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle,
                                                   EFI_HANDLE *DriverImageHandle,
                                                   EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                                                   BOOLEAN Recursive);
typedef EFI_STATUS(EFIAPI *EFI_DISCONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle,
                                                      EFI_HANDLE DriverImageHandle,
                                                      EFI_HANDLE ChildHandle);

// Open and close protocol.
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                              VOID **Interface, EFI_HANDLE AgentHandle,
                                              EFI_HANDLE ControllerHandle, UINT32 Attributes);
// AgentHandle and ControllerHandle must match the pair given to the OpenProtocol call being
// closed.
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                               EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle);
// EntryBuffer receives an array allocated by the service, holding EntryCount entries of 24 bytes
// each. The caller frees it with FreePool.
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL_INFORMATION)(
    EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
    UINTN *EntryCount);

// Library services.
typedef EFI_STATUS(EFIAPI *EFI_PROTOCOLS_PER_HANDLE)(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                                                     UINTN *ProtocolBufferCount);
// Buffer is allocated by the service and freed by the caller with FreePool. NoHandles is a count
// of handles.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                                     const EFI_GUID *Protocol, VOID *SearchKey,
                                                     UINTN *NoHandles, EFI_HANDLE **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(const EFI_GUID *Protocol, VOID *Registration,
                                                VOID **Interface);
// (GUID pointer, interface pointer) pairs, ended by a NULL GUID pointer.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE *Handle, ...);
// Takes the same list form as the install call. Each GUID pointer and interface pointer takes one
// 8-byte VA_LIST slot. Example: two protocols pass five variadic arguments, four pointers plus the
// closing NULL.
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE Handle, ...);

// CRC and memory utilities.
typedef EFI_STATUS(EFIAPI *EFI_CALCULATE_CRC32)(const VOID *Data, UINTN DataSize, UINT32 *Crc32);
// The order is destination then source, as in memcpy.
typedef void(EFIAPI *EFI_COPY_MEM)(VOID *Destination, const VOID *Source, UINTN Length);
// The order is Buffer, Size, Value. Value comes last, unlike memset, where it comes second.
typedef void(EFIAPI *EFI_SET_MEM)(VOID *Buffer, UINTN Size, UINT8 Value);

// Runtime services.
typedef EFI_STATUS(EFIAPI *EFI_GET_TIME)(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
typedef EFI_STATUS(EFIAPI *EFI_SET_TIME)(const EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_GET_WAKEUP_TIME)(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_SET_WAKEUP_TIME)(BOOLEAN Enable, const EFI_TIME *Time);
// DescriptorSize is the stride through VirtualMap, as with GetMemoryMap. It is not
// sizeof(EFI_MEMORY_DESCRIPTOR).
typedef EFI_STATUS(EFIAPI *EFI_SET_VIRTUAL_ADDRESS_MAP)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                                        UINT32 DescriptorVersion,
                                                        EFI_MEMORY_DESCRIPTOR *VirtualMap);
// DebugDisposition takes EFI_OPTIONAL_PTR or 0. Address is rewritten in place to the new virtual
// address.
typedef EFI_STATUS(EFIAPI *EFI_CONVERT_POINTER)(UINTN DebugDisposition, VOID **Address);
// DataSize is read as the capacity of Data and written with the size of the stored value.
typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                             UINT32 *Attributes, UINTN *DataSize, VOID *Data);
// VariableNameSize counts bytes of the CHAR16 buffer, not characters. Each call continues from the
// name and GUID passed in.
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_VARIABLE_NAME)(UINTN *VariableNameSize,
                                                       CHAR16 *VariableName, EFI_GUID *VendorGuid);
typedef EFI_STATUS(EFIAPI *EFI_SET_VARIABLE)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                             UINT32 Attributes, UINTN DataSize, const VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_HIGH_MONO_COUNT)(UINT32 *HighCount);
// Returns nothing, so a caller gets no status back.
typedef void(EFIAPI *EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus,
                                       UINTN DataSize, const VOID *ResetData);
// ScatterGatherList is the physical address of the first EFI_CAPSULE_BLOCK_DESCRIPTOR list, walked
// as described above.
typedef EFI_STATUS(EFIAPI *EFI_UPDATE_CAPSULE)(EFI_CAPSULE_HEADER **CapsuleHeaderArray,
                                               UINTN CapsuleCount,
                                               EFI_PHYSICAL_ADDRESS ScatterGatherList);
typedef EFI_STATUS(EFIAPI *EFI_QUERY_CAPSULE_CAPABILITIES)(EFI_CAPSULE_HEADER **CapsuleHeaderArray,
                                                           UINTN CapsuleCount,
                                                           UINT64 *MaximumCapsuleSize,
                                                           EFI_RESET_TYPE *ResetType);
typedef EFI_STATUS(EFIAPI *EFI_QUERY_VARIABLE_INFO)(UINT32 Attributes,
                                                    UINT64 *MaximumVariableStorageSize,
                                                    UINT64 *RemainingVariableStorageSize,
                                                    UINT64 *MaximumVariableSize);

// ---- The tables ---------------------------------------------------------------

struct EFI_BOOT_SERVICES {
  // Every slot after the 24-byte header is one 8-byte pointer, so slot n lies at 0x18 + 8n.
  // Example: CreateEvent is slot 7, at 0x50. With 44 slots the table is 0x18 + 44 * 8 = 376 bytes.
  EFI_TABLE_HEADER Hdr;

  EFI_RAISE_TPL RaiseTPL;
  EFI_RESTORE_TPL RestoreTPL;

  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  EFI_GET_MEMORY_MAP GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;

  EFI_CREATE_EVENT CreateEvent;
  EFI_SET_TIMER SetTimer;
  EFI_WAIT_FOR_EVENT WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_CHECK_EVENT CheckEvent;

  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // This slot must stay even though unused. Removing it would move every later slot down by 8, and
  // the assert that puts InstallConfigurationTable at 0xC0 would fail.
  VOID *Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  EFI_LOCATE_HANDLE LocateHandle;
  EFI_LOCATE_DEVICE_PATH LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;

  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  EFI_EXIT Exit;
  EFI_IMAGE_UNLOAD UnloadImage;
  EFI_EXIT_BOOT_SERVICES ExitBootServices;

  EFI_GET_NEXT_MONOTONIC_COUNT GetNextMonotonicCount;
  EFI_STALL Stall;
  EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;

  EFI_CONNECT_CONTROLLER ConnectController;
  EFI_DISCONNECT_CONTROLLER DisconnectController;

  EFI_OPEN_PROTOCOL OpenProtocol;
  EFI_CLOSE_PROTOCOL CloseProtocol;
  EFI_OPEN_PROTOCOL_INFORMATION OpenProtocolInformation;

  EFI_PROTOCOLS_PER_HANDLE ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
  EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES UninstallMultipleProtocolInterfaces;

  EFI_CALCULATE_CRC32 CalculateCrc32;

  EFI_COPY_MEM CopyMem;
  EFI_SET_MEM SetMem;
  EFI_CREATE_EVENT_EX CreateEventEx;
};
static_assert(sizeof(EFI_BOOT_SERVICES) == 376);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, RaiseTPL) == 0x18);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, AllocatePages) == 0x28);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, CreateEvent) == 0x50);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, InstallProtocolInterface) == 0x80);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, Reserved) == 0xA0);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, InstallConfigurationTable) == 0xC0);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, LoadImage) == 0xC8);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, ExitBootServices) == 0xE8);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, GetNextMonotonicCount) == 0xF0);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, ConnectController) == 0x108);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, OpenProtocol) == 0x118);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, ProtocolsPerHandle) == 0x130);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, LocateProtocol) == 0x140);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, CalculateCrc32) == 0x158);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, CopyMem) == 0x160);
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, CreateEventEx) == 0x170);

struct EFI_RUNTIME_SERVICES {
  // The layout is the 24-byte header followed by 14 eight-byte slots, 136 bytes in all.
  EFI_TABLE_HEADER Hdr;

  EFI_GET_TIME GetTime;
  EFI_SET_TIME SetTime;
  EFI_GET_WAKEUP_TIME GetWakeupTime;
  EFI_SET_WAKEUP_TIME SetWakeupTime;

  // SetVirtualAddressMap and ConvertPointer run when the runtime services move to virtual
  // addresses.
  EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
  EFI_CONVERT_POINTER ConvertPointer;

  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;

  EFI_GET_NEXT_HIGH_MONO_COUNT GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;

  EFI_UPDATE_CAPSULE UpdateCapsule;
  EFI_QUERY_CAPSULE_CAPABILITIES QueryCapsuleCapabilities;

  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 136);
static_assert(OFFSET_OF(EFI_RUNTIME_SERVICES, GetTime) == 0x18);
static_assert(OFFSET_OF(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 0x38);
static_assert(OFFSET_OF(EFI_RUNTIME_SERVICES, GetVariable) == 0x48);
static_assert(OFFSET_OF(EFI_RUNTIME_SERVICES, SetVariable) == 0x58);
static_assert(OFFSET_OF(EFI_RUNTIME_SERVICES, ResetSystem) == 0x68);
static_assert(OFFSET_OF(EFI_RUNTIME_SERVICES, UpdateCapsule) == 0x70);
static_assert(OFFSET_OF(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 0x80);

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // The 4-byte revision is followed by 4 bytes of padding, which puts ConsoleInHandle at 0x28.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  // Counts the EFI_CONFIGURATION_TABLE entries that ConfigurationTable points at. A new table must
  // update both fields together.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, FirmwareVendor) == 0x18);
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, FirmwareRevision) == 0x20);
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, ConsoleInHandle) == 0x28);
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, ConOut) == 0x40);
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, StdErr) == 0x50);
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, RuntimeServices) == 0x58);
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, BootServices) == 0x60);
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 0x68);
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, ConfigurationTable) == 0x70);

// ---- Records for debuggers ----------------------------------------------------

// Lets a debugger with no other way in find the system table: it scans
// physical memory on 4 MiB boundaries for the signature and checks Crc32
// (computed over the record with Crc32 taken as zero).
typedef struct {
  // 8 + 8 + 4 bytes are padded to 24 by the 8-byte alignment of the first two fields. That padding
  // must be included when the CRC is computed over the record.
  UINT64 Signature; // EFI_SYSTEM_TABLE_SIGNATURE
  EFI_PHYSICAL_ADDRESS EfiSystemTableBase;
  UINT32 Crc32;
} EFI_SYSTEM_TABLE_POINTER;
static_assert(sizeof(EFI_SYSTEM_TABLE_POINTER) == 24);
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE_POINTER, EfiSystemTableBase) == 8);
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE_POINTER, Crc32) == 16);

// Forward-declared because EFI_DEBUG_IMAGE_INFO_NORMAL points at it before its definition below.
typedef struct EFI_LOADED_IMAGE_PROTOCOL EFI_LOADED_IMAGE_PROTOCOL;

#define EFI_DEBUG_IMAGE_INFO_TYPE_NORMAL 0x01

typedef struct {
  // This UINT32 comes first, so the ImageInfoType member of the union can read it through either
  // pointer. The reader checks for EFI_DEBUG_IMAGE_INFO_TYPE_NORMAL before it uses NormalImage.
  UINT32 ImageInfoType; // EFI_DEBUG_IMAGE_INFO_TYPE_NORMAL
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImageProtocolInstance;
  EFI_HANDLE ImageHandle;
} EFI_DEBUG_IMAGE_INFO_NORMAL;
static_assert(sizeof(EFI_DEBUG_IMAGE_INFO_NORMAL) == 24);
static_assert(OFFSET_OF(EFI_DEBUG_IMAGE_INFO_NORMAL, LoadedImageProtocolInstance) == 8);
static_assert(OFFSET_OF(EFI_DEBUG_IMAGE_INFO_NORMAL, ImageHandle) == 16);

// One slot of the debug image table; a NULL slot is free.
typedef union {
  // Both members point at the same record. Dereference ImageInfoType to learn its type, then use
  // the matching member.
  UINT32 *ImageInfoType;
  EFI_DEBUG_IMAGE_INFO_NORMAL *NormalImage;
} EFI_DEBUG_IMAGE_INFO;
static_assert(sizeof(EFI_DEBUG_IMAGE_INFO) == 8);

// The table of loaded images that a debugger reads, published as the
// EFI_DEBUG_IMAGE_INFO_TABLE_GUID configuration table. The core sets
// UPDATE_IN_PROGRESS while it changes the table (a debugger that stops the
// machine then knows the entries are not settled) and MODIFIED after a
// change; the debugger clears MODIFIED once it has read the table.
#define EFI_DEBUG_IMAGE_INFO_UPDATE_IN_PROGRESS 0x01
#define EFI_DEBUG_IMAGE_INFO_TABLE_MODIFIED 0x02

typedef struct {
  UINT32 UpdateStatus;
  // Each slot is one 8-byte pointer. Example: TableSize 32 means 256 bytes of slots at
  // EfiDebugImageInfoTable.
  UINT32 TableSize; // number of EFI_DEBUG_IMAGE_INFO slots
  EFI_DEBUG_IMAGE_INFO *EfiDebugImageInfoTable;
} EFI_DEBUG_IMAGE_INFO_TABLE_HEADER;
static_assert(sizeof(EFI_DEBUG_IMAGE_INFO_TABLE_HEADER) == 16);
static_assert(OFFSET_OF(EFI_DEBUG_IMAGE_INFO_TABLE_HEADER, TableSize) == 4);
static_assert(OFFSET_OF(EFI_DEBUG_IMAGE_INFO_TABLE_HEADER, EfiDebugImageInfoTable) == 8);

// ---- Loaded image -------------------------------------------------------------

#define EFI_LOADED_IMAGE_PROTOCOL_REVISION 0x1000

// Installed by the core on every image handle it creates.
struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  // Where the image came from.
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath; // relative to DeviceHandle
  // This field keeps LoadOptionsSize at offset 48, as asserted.
  VOID *Reserved;
  // The size is counted in bytes. Four bytes of padding follow, which puts LoadOptions at 56.
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  // Where the image lies.
  VOID *ImageBase;
  UINT64 ImageSize;
  // The two 4-byte memory types share one 8-byte span, at 80 and 84, which leaves Unload at 88.
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_IMAGE_UNLOAD Unload;
};
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96);
static_assert(OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, ParentHandle) == 8);
static_assert(OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 32);
static_assert(OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 48);
static_assert(OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 56);
static_assert(OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64);
static_assert(OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 72);
static_assert(OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 80);
static_assert(OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, ImageDataType) == 84);
static_assert(OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 88);
