// The platform-data blobs read at ExitBootServices and the ACPI facts
// reported then, as parsers over (buffer, length returned): every count
// read from a blob is bounded by the entries the returned length holds
// whole and by the buffer. Layouts in PlatformBootProtocols.h.
//
//   UINT8 Blob[PCIE_TOPOLOGY_BUFFER_SIZE];
//   UINTN Length;
//   if (ReadPlatformBlob(&gPcieTopologyKeyGuid, Blob, sizeof Blob, TRUE, &Length))
//     for (UINTN I = 0; I < PcieTopologyRecordCount(Blob, Length); ++I) ...
#pragma once
#include "PlatformBootProtocols.h"
#include "uefi/UefiBaseType.h"

// Reads a blob into Buffer (zeroed first): GetSize first when AskSize (a
// blob longer than the buffer counts as absent), then GetData. TRUE with
// *Length the bytes the blob holds in Buffer.
BOOLEAN ReadPlatformBlob(const EFI_GUID *Key, UINT8 *Buffer, UINTN BufferSize, BOOLEAN AskSize,
                         UINTN *Length);

// The PcieTopologyKey blob into Blob (PCIE_TOPOLOGY_BUFFER_SIZE bytes);
// FALSE when it is absent. *Count: the records it holds.
BOOLEAN ReadPcieTopology(UINT8 *Blob, UINTN *Count);

// Records of a PcieTopologyKey blob: its count, at most (Length - 1) / 24
// and 16.
UINTN PcieTopologyRecordCount(const UINT8 *Blob, UINTN Length);
const PCIE_CONTROLLER_RECORD *PcieTopologyRecord(const UINT8 *Blob, UINTN Index);
// Entries of a DisplayRootPortsKey blob: at most (Length - 1) / 3 and 4.
UINTN DisplayRootPortCount(const UINT8 *Blob, UINTN Length);
// Entries of a PciConfigWriteListKey blob: at most (Length - 1) / 9 and 8.
UINTN PciConfigWriteCount(const UINT8 *Blob, UINTN Length);

// The element count of the first "LPSS" named package in an AML table of
// Length bytes (the byte 7 past the "L", where a two-byte PkgLength puts
// it); 0 without one, or where that byte would lie past the table's end.
UINT8 LpssPStateCount(const UINT8 *Table, UINTN Length);
