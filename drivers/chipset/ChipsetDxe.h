// ChipsetDxe, the driver of the platform's 300-series PCH: its module-wide
// state and the routines its parts share. The entry (ChipsetDxe.cpp) reads
// the earlier phase's HOBs, publishes the chipset's ACPI NVS area, creates
// the Serial-IO handles and registers the callbacks that do the rest: the
// lock-down and a pending reset at PCI-enumeration-complete
// (LockDown.cpp, PendingReset.cpp), the NVS area's filling at EndOfDxe
// (NvsArea.cpp) after the NHLT table (Nhlt.cpp, NhltLocation.cpp), the
// Serial-IO power-down and the boot-clear port at ReadyToBoot,
// ExitBootServices and legacy boot (BootCallbacks.cpp), and the eMMC HS400
// tuning its protocol offers (EmmcTuning.cpp, SdHost.cpp).
#pragma once
#include "ChipsetHobs.h"
#include "ChipsetNvsArea.h"
#include "ChipsetPolicy.h"
#include "ChipsetProtocols.h"
#include "PlatformData.h"
#include "uefi/PiDxe.h"
#include "uefi/UefiServices.h"

struct CHIPSET_MODULE {
  EFI_HANDLE ImageHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  DXE_SERVICES *DxeServices;
  void *HobList;
  // The ChipsetConfigHob's data (a short one copied with its missing tail
  // zeroed), or an all-zero configuration when the earlier phase handed
  // none over: never NULL after the entry, and always CHIPSET_CONFIG_SIZE
  // bytes long.
  const UINT8 *Config;
  // Area is NULL when the area could not be allocated: nothing writes it then.
  CHIPSET_NVS_AREA_PROTOCOL NvsProtocol;
  EMMC_TUNING_PROTOCOL EmmcTuning;
  EFI_HANDLE EmmcHandle;
  // Cached by the lock-down: the boot-clear port (0: none) and the
  // platform-data provider.
  UINT16 BootClearPort;
  PLATFORM_DATA_PROTOCOL *PlatformData;
  EFI_EVENT EndOfDxeEvent;
  EFI_EVENT PciEnumerationEvent;
  VOID *PciEnumerationRegistration;
  EFI_EVENT ReadyToBootEvent;
  EFI_EVENT ExitBootServicesEvent;
  EFI_EVENT LegacyBootEvent;
};

extern CHIPSET_MODULE gChipset;

EFI_STATUS EFIAPI ChipsetDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// ---- The configuration (ChipsetHobs.cpp) ----------------------------------------------

// Fields of gChipset.Config.
UINT8 ConfigRead8(UINT32 Offset);
UINT16 ConfigRead16(UINT32 Offset);
UINT32 ConfigRead32(UINT32 Offset);

// The configuration a driver runs on without a ChipsetConfigHob: every
// option off, every Serial-IO controller disabled, no device interrupts.
extern const UINT8 gZeroChipsetConfig[CHIPSET_CONFIG_SIZE];

// The HOBs as the driver accepts them. Each takes a GUID-extension HOB as
// the HOB walk found it (its length at least a GUID HOB header's) and
// checks its data's length before reading:
// - the configuration's data when it holds CHIPSET_CONFIG_SIZE bytes; a
//   shorter one copied into Whole (CHIPSET_CONFIG_SIZE bytes) with the
//   missing tail zeroed, and Whole returned; NULL for no HOB;
const UINT8 *AcceptChipsetConfigHob(const void *Hob, UINT8 *Whole);
// - the NVS records copied into Area when the data holds all 0x90 bytes
//   (FALSE and nothing written otherwise);
BOOLEAN CopyNvsRecords(const void *Hob, CHIPSET_NVS_AREA *Area);
// - the reset type when the data holds it; *Global when the data also
//   holds the reset kind and the kind is the global-reset GUID.
BOOLEAN ReadPendingReset(const void *Hob, UINT32 *Type, BOOLEAN *Global);

// The Interrupt of the first device-interrupt entry of Config for Device
// and Function, or 0; at most CHIPSET_CONFIG_DEVICE_INTERRUPT_MAX entries
// are read, whatever the count says.
UINT8 DeviceInterrupt(const UINT8 *Config, UINT8 Device, UINT8 Function);

// ---- Policy config blocks (PolicyConfigBlock.cpp) ------------------------------------

// The block named BlockGuid in a config-block table (ChipsetPolicy.h).
// EFI_SUCCESS with *Block set; EFI_NOT_FOUND when the table has no blocks,
// no such block, or the walk meets a block whose header does not lie
// within the table's total size or whose size is below its header's (the
// walk stops there); a matching block is returned only when all of its
// size lies within the table. *Block is not written unless found.
// EFI_INVALID_PARAMETER for a NULL argument.
EFI_STATUS FindPolicyConfigBlock(VOID *Table, const EFI_GUID *BlockGuid, VOID **Block);
// Copies Width bytes at Offset of a block into *Value when the block's size
// covers them; FALSE (and *Value untouched) otherwise.
BOOLEAN ReadPolicyBlockField(const VOID *Block, UINT32 Offset, UINT32 Width, VOID *Value);
// The named block of the policy protocol named ProtocolGuid, or NULL.
VOID *LocatePolicyConfigBlock(const EFI_GUID *ProtocolGuid, const EFI_GUID *BlockGuid);

// ---- Serial-IO controllers (SerialIo.cpp) ---------------------------------------------

#define SERIAL_IO_ADDRESS_BAR0 0
#define SERIAL_IO_ADDRESS_CONFIG 1

// Kind 1: the controller's configuration space (its PCI address, or for a
// hidden one its fixed BAR1); any other Kind: its BAR0 (or its fixed BAR0).
// 0 for an index above 11.
UINT64 GetSerialIoDeviceAddress(UINT32 Index, UINT8 Kind);
UINT8 SerialIoMode(UINT32 Index);
// Whether the controller at Index is the UART the configuration names as
// the debug port.
BOOLEAN IsDebugUart(UINT32 Index);
// One device-path handle per controller in ACPI mode.
void InstallSerialIoHandles(void);
// The S3 records of the Serial-IO power-down (changes no register now).
void SaveSerialIoBootScript(void);
// D3 for every controller but the debug UART; decode off and BAR0 cleared
// for those on PCI.
void SerialIoEnterD3(void);

// ---- The NVS area (NvsArea.cpp) ---------------------------------------------------------

void FillChipsetNvsArea(void);

// ---- Lock-down (LockDown.cpp) -------------------------------------------------------------

void EFIAPI ChipsetOnPciEnumerationComplete(EFI_EVENT Event, VOID *Context);
void SaveBootPortClearScript(void);
void LockDownChipset(void);
// The most the driver reads of the SATA port-list blob: a count and 21 ports.
#define SATA_PORT_LIST_SIZE 22
// The SATA ports a port-list blob names (bit p for port p): a count, then
// that many port numbers; at most min(count, Size - 1, 21) entries are
// read, 0xFF entries name no port.
UINT32 SataPortsListed(const UINT8 *Blob, UINTN Size);

// ---- Pending resets (PendingReset.cpp) ---------------------------------------------------

void PerformPendingReset(void);
void NotifyResetListeners(EFI_RESET_TYPE Type, VOID *ResetData);
EFI_STATUS SendMeGlobalResetRequest(void);

// ---- The NHLT table (Nhlt.cpp, NhltLocation.cpp) -------------------------------------------

// Enables the selection table's rows for the audio policy's endpoint
// selection (HdAudioConfigBlock +0x1C).
void SelectNhltEndpoints(UINT32 Selection);
// Writes the table of the enabled rows into Buffer and returns its length
// (checksum 0); 0 when Size cannot hold it.
UINT32 WriteNhltTable(UINT8 *Buffer, UINT32 Size, UINT8 PchSeries);
// Builds the table for the block's selection (0 without a block) and
// installs it through the ACPI table protocol; nothing without the
// protocol or the pool buffer.
void BuildNhltTable(const VOID *HdAudioBlock);
// Finds the installed NHLT through the ACPI root table and writes its
// address and length, the block's feature mask and the audio link options
// into the NVS area; FALSE (nothing written) without an area, an RSDP, a
// root table or an NHLT entry.
BOOLEAN PublishNhltLocation(const VOID *HdAudioBlock);
// On an LP PCH of LPC revision 0x0F or lower: 4 MiB of reserved memory
// below 4 GiB, zeroed, its address in the NVS area.
void ReserveEarlySteppingBuffer(void);

// ---- eMMC HS400 tuning (EmmcTuning.cpp, SdHost.cpp) ---------------------------------------

EFI_STATUS EFIAPI RunEmmcHs400Tuning(VOID *This, UINT8 Revision, EMMC_PARTITION_INFO *Info,
                                     EMMC_TUNING_RESULT *Result);
// Switches the card and the host to HS400 timing (Enable) or back to HS200
// with the caller's bus width; Info is read only for the way back.
EFI_STATUS SetEmmcHs400Timing(const EMMC_PARTITION_INFO *Info, UINT32 HostBase, UINT32 Enable);
// One command on the SD host controller at HostBase, with its data read
// into Buffer (DataDirection 1) and its response in Response.
EFI_STATUS SdHostSendCommand(UINT32 HostBase, UINT16 CommandIndex, UINT32 Argument,
                             UINT32 DataDirection, VOID *Buffer, UINT32 BufferSize,
                             UINT32 ResponseType, UINT32 *Response);
// Resets the command and data lines, the SD clock stopped meanwhile.
void SdHostResetCmdDat(UINT32 HostBase);
// Programs the SD clock nearest below Hz from the 200 MHz base clock.
void SdHostSetClock(UINT32 HostBase, UINT32 Hz);

// ---- Boot callbacks (BootCallbacks.cpp) ---------------------------------------------------

void EFIAPI ChipsetOnEndOfDxe(EFI_EVENT Event, VOID *Context);
void EFIAPI ChipsetOnReadyToBoot(EFI_EVENT Event, VOID *Context);
void EFIAPI ChipsetOnExitBootServices(EFI_EVENT Event, VOID *Context);
void EFIAPI ChipsetOnLegacyBoot(EFI_EVENT Event, VOID *Context);
