// The public GUIDs that the core, the drivers and the stand-ins use: each as
// an initializer (NAME_GUID) and as a constant (gName), one definition for
// all translation units and both builds (C++17 inline variables, constant-
// initialised, no constructor).
//
//   Status = Bs->LocateProtocol(&gEfiTimerArchProtocolGuid, nullptr, (VOID **)&Timer);
//   static const EFI_GUID Mine = EFI_HOB_LIST_GUID;  // where a copy is wanted
#pragma once
#include "uefi/UefiBaseType.h"

// ---- Tables and HOBs ----------------------------------------------------------------

#define EFI_HOB_LIST_GUID                                                                          \
  {                                                                                                \
    0x7739F24C, 0x93D7, 0x11D4, {                                                                  \
      0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D                                               \
    }                                                                                              \
  }
// Like every initializer here, this expands to a brace list for the EFI_GUID aggregate: a 32-bit
// field, two 16-bit fields, then an inner brace for the eight trailing bytes. As a table GUID it
// is found by scanning the system table's configuration table for an entry whose VendorGuid
// matches, not through LocateProtocol. The matching entry's pointer is the DXE services table,
// which holds the global coherency domain and dispatcher services.
#define DXE_SERVICES_TABLE_GUID                                                                    \
  {                                                                                                \
    0x05AD34BA, 0x6F02, 0x4214, {                                                                  \
      0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9                                               \
    }                                                                                              \
  }
// Names a list of memory types with page counts. The core can use that list to reserve ranges for
// each type up front, so the memory map handed onward keeps the same shape from boot to boot. The
// earlier phase can pass the list as a GUID-extension HOB under this name.
#define EFI_MEMORY_TYPE_INFORMATION_GUID                                                           \
  {                                                                                                \
    0x4C19049F, 0x4137, 0x4DD3, {                                                                  \
      0x9C, 0x10, 0x8B, 0x97, 0xA8, 0x3F, 0xFD, 0xFA                                               \
    }                                                                                              \
  }
// Configuration table entry that points at the debug image info table header. That table lists
// loaded images with their load addresses, and an external debugger reads it to find symbols. The
// header carries an update-status field, which a reader checks before it trusts the list.
#define EFI_DEBUG_IMAGE_INFO_TABLE_GUID                                                            \
  {                                                                                                \
    0x49152E77, 0x1ADA, 0x4764, {                                                                  \
      0xB7, 0xA2, 0x7A, 0xFE, 0xFE, 0xD9, 0x5E, 0x8B                                               \
    }                                                                                              \
  }
// Goes in the Name of a memory allocation HOB to mark the range that holds the DXE core image
// itself. This module form of the HOB also carries the module's file name and entry point, from
// which the core can describe itself as a loaded image.
#define EFI_HOB_MEMORY_ALLOC_MODULE_GUID                                                           \
  {                                                                                                \
    0xF8E21975, 0x0899, 0x4F58, {                                                                  \
      0xA4, 0xBE, 0x55, 0x25, 0xA9, 0xC6, 0xD7, 0x7A                                               \
    }                                                                                              \
  }
// Goes in the Name of a memory allocation HOB to mark the range as the stack handed over by the
// earlier phase. The core can then keep that range allocated in the memory map rather than treat
// it as free.
#define EFI_HOB_MEMORY_ALLOC_STACK_GUID                                                            \
  {                                                                                                \
    0x4ED4BF27, 0x4092, 0x42E9, {                                                                  \
      0x80, 0x7D, 0x52, 0x7B, 0x1D, 0x00, 0xC9, 0xBD                                               \
    }                                                                                              \
  }
// Configuration table of vector handoff entries. Each listed exception or interrupt vector gets an
// attribute that says whether its existing handler must be kept, hooked before or after, or may be
// replaced. This lets a CPU driver that installs its own table keep a debugger's or the earlier
// phase's handlers.
#define EFI_VECTOR_HANDOFF_TABLE_GUID                                                              \
  {                                                                                                \
    0x996EC11C, 0x5397, 0x4E73, {                                                                  \
      0xB5, 0x8F, 0x82, 0x7E, 0x52, 0x90, 0x6D, 0xEF                                               \
    }                                                                                              \
  }
// Carries the same vector handoff information in the form the earlier phase published under a PPI
// name. Its value differs from the table GUID above, so a lookup must use the name the producer
// used; searching under one never finds the other.
#define EFI_VECTOR_HANDOFF_INFO_PPI_GUID                                                           \
  {                                                                                                \
    0x3CD652B4, 0x6D33, 0x4DCE, {                                                                  \
      0x89, 0xDB, 0x83, 0xDF, 0x97, 0x66, 0xFC, 0xCA                                               \
    }                                                                                              \
  }
// Configuration table entry whose pointer is the ACPI Root System Description Pointer in its
// 2.0-and-later form. That form carries a 64-bit address of the extended root table besides the
// 32-bit one, and an OS prefers this entry when both ACPI entries are present.
#define EFI_ACPI_20_TABLE_GUID                                                                     \
  {                                                                                                \
    0x8868E871, 0xE4F1, 0x11D3, {                                                                  \
      0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81                                               \
    }                                                                                              \
  }
// The ACPI 1.0 form of the same entry, whose root pointer holds only a 32-bit table address. Its
// constant below is named gEfiAcpi10TableGuid, not after this macro, so a search for the macro's
// name finds it under a different spelling.
#define ACPI_TABLE_GUID                                                                            \
  {                                                                                                \
    0xEB9D2D30, 0x2D88, 0x11D3, {                                                                  \
      0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D                                               \
    }                                                                                              \
  }
// Configuration table entry for the 32-bit SMBIOS entry point structure. It is a different GUID
// from the 64-bit form below. A producer that builds both forms publishes two entries, and a
// consumer that accepts either must look for each.
#define SMBIOS_TABLE_GUID                                                                          \
  {                                                                                                \
    0xEB9D2D31, 0x2D88, 0x11D3, {                                                                  \
      0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D                                               \
    }                                                                                              \
  }
// Configuration table entry for the 64-bit SMBIOS 3 entry point structure. Its table address field
// is 64 bits wide, so the structure table may lie above 4 GiB.
#define SMBIOS3_TABLE_GUID                                                                         \
  {                                                                                                \
    0xF2FD1544, 0x9794, 0x4A2C, {                                                                  \
      0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94                                               \
    }                                                                                              \
  }

// ---- Event groups -------------------------------------------------------------------

#define EFI_EVENT_GROUP_EXIT_BOOT_SERVICES                                                         \
  {                                                                                                \
    0x27ABF055, 0xB1B8, 0x4C26, {                                                                  \
      0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF                                               \
    }                                                                                              \
  }
// Event group signalled inside SetVirtualAddressMap, after the OS has supplied the new mapping and
// before control goes back to it. Runtime drivers convert their stored pointers in these
// notifications. Boot services are already gone by then, so a notify function must not call them.
#define EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE                                                     \
  {                                                                                                \
    0x13FA7698, 0xC831, 0x49C7, {                                                                  \
      0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96                                               \
    }                                                                                              \
  }
// Event group signalled when the memory map changes, for example after an allocation or free that
// alters its entries. A member that holds a cached copy of the map or its size refreshes that copy
// here.
#define EFI_EVENT_GROUP_MEMORY_MAP_CHANGE                                                          \
  {                                                                                                \
    0x78BEE926, 0x692F, 0x48FD, {                                                                  \
      0x9E, 0xDB, 0x01, 0x42, 0x2E, 0xF0, 0xD7, 0xAB                                               \
    }                                                                                              \
  }
// Event group the boot manager signals just before it starts a boot option. If a boot option fails
// and the next one is tried, the group can be signalled again, so members must cope with more than
// one notification.
#define EFI_EVENT_GROUP_READY_TO_BOOT                                                              \
  {                                                                                                \
    0x7CE88FB3, 0x4BD7, 0x4679, {                                                                  \
      0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B                                               \
    }                                                                                              \
  }
// Event group tied to the DXE dispatcher's passes over drivers. As with any event group, a member
// joins by creating an event with this GUID through CreateEventEx. Signalling the group queues the
// notify function of every member.
#define EFI_EVENT_GROUP_DXE_DISPATCH                                                               \
  {                                                                                                \
    0x7081E22F, 0xCAC6, 0x4053, {                                                                  \
      0x94, 0x68, 0x67, 0x57, 0x82, 0xCF, 0x88, 0xE5                                               \
    }                                                                                              \
  }
// Event group signalled once the platform's own drivers have been dispatched and before code from
// outside the platform runs, such as option ROMs or boot loaders. Members use it to lock settings
// that later code must not change.
#define EFI_END_OF_DXE_EVENT_GROUP_GUID                                                            \
  {                                                                                                \
    0x02CE967A, 0xDD7E, 0x4FFC, {                                                                  \
      0x9E, 0xE7, 0x81, 0x0C, 0xF0, 0x47, 0x08, 0x80                                               \
    }                                                                                              \
  }
// Signalled before the boot manager hands over to a legacy (BIOS) boot.
#define EFI_EVENT_LEGACY_BOOT_GUID                                                                 \
  {                                                                                                \
    0x2A571201, 0x4966, 0x47F6, {                                                                  \
      0x8B, 0x86, 0xF3, 0x1E, 0x41, 0xF3, 0x2F, 0x10                                               \
    }                                                                                              \
  }
// Installed (with a NULL interface) by the PCI bus driver once it has
// enumerated every bus and placed every BAR.
#define EFI_PCI_ENUMERATION_COMPLETE_GUID                                                          \
  {                                                                                                \
    0x30CFE3E7, 0x3DE1, 0x4586, {                                                                  \
      0xBE, 0x20, 0xDE, 0xAB, 0xA1, 0xB3, 0xB7, 0x93                                               \
    }                                                                                              \
  }
// Signalled by WaitForEvent each time none of the awaited events is ready:
// a member of this group (the CPU driver) halts until the next interrupt.
#define IDLE_LOOP_EVENT_GUID                                                                       \
  {                                                                                                \
    0x3C8D294C, 0x5FC3, 0x4451, {                                                                  \
      0xBB, 0x31, 0xC4, 0xC0, 0x32, 0x29, 0x5E, 0x6C                                               \
    }                                                                                              \
  }

// Signalled by ExitBootServices when it refuses the caller's map key (or a
// runtime range it cannot hand over): members learn that boot services go
// on and the caller will try again.
#define EXIT_BOOT_SERVICES_FAILED_EVENT_GROUP                                                      \
  {                                                                                                \
    0x4F6C5507, 0x232F, 0x4787, {                                                                  \
      0xB9, 0x5E, 0x72, 0xF8, 0x62, 0x49, 0x0C, 0xB1                                               \
    }                                                                                              \
  }

// ---- Images, handles and drivers ------------------------------------------------------

#define EFI_LOADED_IMAGE_PROTOCOL_GUID                                                             \
  {                                                                                                \
    0x5B1B31A1, 0x9562, 0x11D2, {                                                                  \
      0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B                                               \
    }                                                                                              \
  }
// Protocol on the image handle whose interface is the full device path of the file the image was
// loaded from. It can be NULL for an image loaded from a memory buffer with no path, so a consumer
// checks the interface before walking it.
#define EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID                                                 \
  {                                                                                                \
    0xBC62157E, 0x3E33, 0x4FEC, {                                                                  \
      0x99, 0x20, 0x2D, 0x3B, 0x36, 0xD7, 0x50, 0xDF                                               \
    }                                                                                              \
  }
// Protocol whose interface is itself a device path: a packed run of variable-length nodes, each
// with a type, subtype and length, closed by an end-of-path node. It has no functions. Readers
// step from node to node by the length fields and stop at the end node.
#define EFI_DEVICE_PATH_PROTOCOL_GUID                                                              \
  {                                                                                                \
    0x09576E91, 0x6D3F, 0x11D2, {                                                                  \
      0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B                                               \
    }                                                                                              \
  }
// Protocol a driver installs on its image handle, offering Supported, Start and Stop.
// ConnectController gathers all instances and orders them by the overrides and by Version. For
// each one it calls Supported before Start on the controller, and DisconnectController calls Stop.
#define EFI_DRIVER_BINDING_PROTOCOL_GUID                                                           \
  {                                                                                                \
    0x18A031AB, 0xB443, 0x4D1A, {                                                                  \
      0xA5, 0xC0, 0x0C, 0x09, 0x26, 0x1E, 0x9F, 0x71                                               \
    }                                                                                              \
  }
// Protocol through which the platform names, per controller, the driver images that get first try
// in ConnectController, ahead of every other source of drivers.
#define EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL_GUID                                                 \
  {                                                                                                \
    0x6B30C738, 0xA391, 0x11D4, {                                                                  \
      0x9A, 0x3B, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D                                               \
    }                                                                                              \
  }
// Protocol a bus driver may put on a child handle to list drivers that are tried for that child
// before the general pool, such as a driver carried in the device's own option ROM.
#define EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL_GUID                                             \
  {                                                                                                \
    0x3BC1B285, 0x8A15, 0x4A82, {                                                                  \
      0xAA, 0xBF, 0x4D, 0x7D, 0x13, 0xFB, 0x32, 0x65                                               \
    }                                                                                              \
  }
// Optional protocol on a driver's image handle whose GetVersion result moves the driver up in
// ConnectController's order. A higher version is tried earlier, after the platform and
// bus-specific overrides.
#define EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL_GUID                                                   \
  {                                                                                                \
    0xB1EE129E, 0xDA36, 0x4181, {                                                                  \
      0x91, 0xF8, 0x04, 0xA4, 0x92, 0x37, 0x66, 0xA7                                               \
    }                                                                                              \
  }
// First component name protocol, whose language codes are three-letter ISO 639-2 codes. It has its
// own GUID, separate from the second form, so a driver that serves names to both kinds of caller
// installs both protocols.
#define EFI_COMPONENT_NAME_PROTOCOL_GUID                                                           \
  {                                                                                                \
    0x107A772C, 0xD5E1, 0x11D4, {                                                                  \
      0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D                                               \
    }                                                                                              \
  }
// Second component name protocol, which takes RFC 4646 language tags. Its functions are laid out
// like the first form's, but the GUID and language format differ, so a caller passes the tag style
// that matches the GUID it located.
#define EFI_COMPONENT_NAME2_PROTOCOL_GUID                                                          \
  {                                                                                                \
    0x6A7A5CFF, 0xE8D9, 0x4F70, {                                                                  \
      0xBA, 0xDA, 0x75, 0xAB, 0x30, 0x25, 0xCE, 0x14                                               \
    }                                                                                              \
  }
// Protocol through which a debug agent registers exception and periodic callbacks for each
// processor. It also reports the instruction-set architecture the protocol serves and the highest
// processor index.
#define EFI_DEBUG_SUPPORT_PROTOCOL_GUID                                                            \
  {                                                                                                \
    0x2755590C, 0x6F3C, 0x42FA, {                                                                  \
      0x8E, 0xA4, 0xA3, 0xBA, 0x54, 0x3C, 0xDA, 0x25                                               \
    }                                                                                              \
  }

// The core's loader for other modules, and the interpreter it hands byte-code
// images to.
#define EFI_PE32_IMAGE_PROTOCOL_GUID                                                               \
  {                                                                                                \
    0x5CB5C776, 0x60D5, 0x45EE, {                                                                  \
      0x88, 0x3C, 0x45, 0x27, 0x08, 0xCD, 0x74, 0x3F                                               \
    }                                                                                              \
  }
// Protocol of the byte-code interpreter. Its constant is gEfiEbcProtocolGuid and the loader's is
// gEfiLoadPeImageProtocolGuid, neither spelled like its macro. A byte-code image cannot be called
// directly, so the loader asks this protocol to create a native thunk for the image's entry point.
#define EFI_EBC_INTERPRETER_PROTOCOL_GUID                                                          \
  {                                                                                                \
    0x13AC6DD1, 0x73D0, 0x11D4, {                                                                  \
      0xB0, 0x6B, 0x00, 0xAA, 0x00, 0xBD, 0x6D, 0xE7                                               \
    }                                                                                              \
  }
// An image's HII package list (its "HII" resource), on the image handle.
#define EFI_HII_PACKAGE_LIST_PROTOCOL_GUID                                                         \
  {                                                                                                \
    0x6A1EE763, 0xD47A, 0x43B4, {                                                                  \
      0xAA, 0xBE, 0xEF, 0x1D, 0xE2, 0xAB, 0x56, 0xFC                                               \
    }                                                                                              \
  }

// ---- Firmware volumes and sections ----------------------------------------------------

// The block protocol's GUID did not change with its second revision: both
// names are the same GUID.
#define EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID                                                   \
  {                                                                                                \
    0x8F644FA9, 0xE850, 0x4DB1, {                                                                  \
      0x9C, 0xE2, 0x0B, 0x44, 0x69, 0x8E, 0x8D, 0xA4                                               \
    }                                                                                              \
  }
// An alias at macro level: both names expand to the same brace list, so an initializer written
// with either name yields equal bytes. Only this name appears in the constant list, which gives
// one object. An X entry for the other name would make a second object with an equal value.
#define EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID
// File-level protocol on a firmware volume handle. It finds files by name and type, reads whole
// files, and extracts sections by type and instance. It is a separate protocol from the block
// protocol above, which reads and writes raw blocks.
#define EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID                                                         \
  {                                                                                                \
    0x220E73B6, 0x6BDB, 0x4413, {                                                                  \
      0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A                                               \
    }                                                                                              \
  }
// FileSystemGuid of a volume in the firmware file system format; the "3"
// form allows large files (FFS_ATTRIB_LARGE_FILE).
#define EFI_FIRMWARE_FILE_SYSTEM2_GUID                                                             \
  {                                                                                                \
    0x8C8CE578, 0x8A3D, 0x4F1C, {                                                                  \
      0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3                                               \
    }                                                                                              \
  }
// Volume format GUID for the version-3 layout of the firmware file system. Neither format GUID
// matches the other, so a reader that accepts both must compare the volume's FileSystemGuid
// against this one and the version-2 one.
#define EFI_FIRMWARE_FILE_SYSTEM3_GUID                                                             \
  {                                                                                                \
    0x5473C07A, 0x3DCB, 0x4DCA, {                                                                  \
      0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A                                               \
    }                                                                                              \
  }
// Name of the file that must end at the top of the volume.
#define EFI_FFS_VOLUME_TOP_FILE_GUID                                                               \
  {                                                                                                \
    0x1BA0062E, 0xC779, 0x4582, {                                                                  \
      0x85, 0x66, 0x33, 0x6A, 0xE8, 0xF7, 0x8F, 0x09                                               \
    }                                                                                              \
  }
// GUID-defined section whose handler-specific header is a CRC32 of the data.
#define EFI_CRC32_GUIDED_SECTION_EXTRACTION_GUID                                                   \
  {                                                                                                \
    0xFC1BCDB0, 0x7D31, 0x49AA, {                                                                  \
      0x93, 0x6A, 0xA4, 0x60, 0x0D, 0x9D, 0xD0, 0x83                                               \
    }                                                                                              \
  }
// Protocol with GetInfo and Decompress for the standard compression format. A caller first calls
// GetInfo to learn the destination and scratch sizes, allocates both buffers, then calls
// Decompress. Without GetInfo it has no size to allocate by.
#define EFI_DECOMPRESS_PROTOCOL_GUID                                                               \
  {                                                                                                \
    0xD8117CFE, 0x94A6, 0x11D4, {                                                                  \
      0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D                                               \
    }                                                                                              \
  }
// Name of the file whose RAW section lists, as 16-byte file names, the
// drivers of its volume to start first and in that order.
#define EFI_APRIORI_GUID                                                                           \
  {                                                                                                \
    0xFC510EE7, 0xFFDC, 0x11D4, {                                                                  \
      0xBD, 0x41, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81                                               \
    }                                                                                              \
  }

// ---- Files, media and devices ---------------------------------------------------------

#define EFI_LOAD_FILE_PROTOCOL_GUID                                                                \
  {                                                                                                \
    0x56EC3091, 0x954C, 0x11D2, {                                                                  \
      0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B                                               \
    }                                                                                              \
  }
// Second form of the load-file protocol, for loads that are not boot options, so its BootPolicy
// argument must be FALSE. A device may carry either form or both, so code loading a non-boot image
// looks up this GUID rather than the first one.
#define EFI_LOAD_FILE2_PROTOCOL_GUID                                                               \
  {                                                                                                \
    0x4006C0C1, 0xFCB3, 0x403E, {                                                                  \
      0x99, 0x6D, 0x4A, 0x6C, 0x87, 0x24, 0xE0, 0x6D                                               \
    }                                                                                              \
  }
// Protocol on a volume handle whose OpenVolume returns the root directory as a file protocol.
// Every other file on the volume is reached by Open calls starting from that root.
#define EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID                                                       \
  {                                                                                                \
    0x964E5B22, 0x6459, 0x11D2, {                                                                  \
      0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B                                               \
    }                                                                                              \
  }
// Information type passed to a file handle's GetInfo and SetInfo to read or change the file's
// size, times and attributes. Its constant is named gEfiFileInfoGuid. The record ends in a
// variable-length name, so a call with too small a buffer fails with EFI_BUFFER_TOO_SMALL and
// reports the size needed, and the caller retries with a buffer of that size.
#define EFI_FILE_INFO_ID                                                                           \
  {                                                                                                \
    0x09576E92, 0x6D3F, 0x11D2, {                                                                  \
      0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B                                               \
    }                                                                                              \
  }
// Information type for GetInfo on a volume's file handle, returning volume size, free space, block
// size and label. Like the file form, its record ends in a variable-length string, so the same
// ask-for-size-then-fetch pattern applies.
#define EFI_FILE_SYSTEM_INFO_ID                                                                    \
  {                                                                                                \
    0x09576E93, 0x6D3F, 0x11D2, {                                                                  \
      0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B                                               \
    }                                                                                              \
  }
// The vendor GUID of a messaging vendor node that names a SAS device
// (SAS_DEVICE_PATH).
#define EFI_SAS_DEVICE_PATH_GUID                                                                   \
  {                                                                                                \
    0xD487DDB4, 0x008B, 0x11D9, {                                                                  \
      0xAF, 0xDC, 0x00, 0x10, 0x83, 0xFF, 0xCA, 0x4D                                               \
    }                                                                                              \
  }
// Protocol for reading and writing whole blocks. Its Media field gives the block size and the last
// block. A request whose buffer size is not a multiple of the block size fails with
// EFI_BAD_BUFFER_SIZE.
#define EFI_BLOCK_IO_PROTOCOL_GUID                                                                 \
  {                                                                                                \
    0x964E5B21, 0x6459, 0x11D2, {                                                                  \
      0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B                                               \
    }                                                                                              \
  }
// Protocol the PCI bus driver installs on each device it finds. It reaches that device's
// configuration space, BARs and DMA mappings through offsets and indexes relative to the device,
// not raw bus addresses.
#define EFI_PCI_IO_PROTOCOL_GUID                                                                   \
  {                                                                                                \
    0x4CF5B200, 0x68B8, 0x4CA5, {                                                                  \
      0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A                                               \
    }                                                                                              \
  }
// Protocol for console key input, the type of the system table's ConIn. ReadKeyStroke does not
// block: it returns EFI_NOT_READY when no key is waiting, and a caller waits on WaitForKey before
// trying again.
#define EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID                                                        \
  {                                                                                                \
    0x387477C1, 0x69C7, 0x11D2, {                                                                  \
      0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B                                               \
    }                                                                                              \
  }
// Protocol for text output, the type of the system table's ConOut and StdErr. Strings passed to
// OutputString are null-terminated UCS-2.
#define EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID                                                       \
  {                                                                                                \
    0x387477C2, 0x69C7, 0x11D2, {                                                                  \
      0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B                                               \
    }                                                                                              \
  }

// ---- DXE architectural protocols ------------------------------------------------------

#define EFI_CPU_ARCH_PROTOCOL_GUID                                                                 \
  {                                                                                                \
    0x26BACCB1, 0x6F42, 0x11D4, {                                                                  \
      0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81                                               \
    }                                                                                              \
  }
// Protocol of processor services such as interrupt enable and disable, cache flush, handler
// registration and memory attributes. The core tracks this and the other architectural protocols
// below, and only hands over to boot device selection once all of them are installed.
#define EFI_METRONOME_ARCH_PROTOCOL_GUID                                                           \
  {                                                                                                \
    0x26BACCB2, 0x6F42, 0x11D4, {                                                                  \
      0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81                                               \
    }                                                                                              \
  }
// Timer protocol, the same one used in the example at the top of the header. The core registers
// its tick handler through it and sets the period in 100 ns units. Timer events fire only as those
// ticks arrive, so nothing time-based runs before this protocol is installed.
#define EFI_TIMER_ARCH_PROTOCOL_GUID                                                               \
  {                                                                                                \
    0x26BACCB3, 0x6F42, 0x11D4, {                                                                  \
      0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81                                               \
    }                                                                                              \
  }
// Watchdog timer protocol, on which the core builds SetWatchdogTimer. It arms a timer that resets
// the system, or calls a registered notify function, if the timer runs out before it is disarmed.
#define EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID                                                      \
  {                                                                                                \
    0x665E3FF5, 0x46CC, 0x11D4, {                                                                  \
      0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D                                               \
    }                                                                                              \
  }
// Boot device selection protocol, whose Entry the core calls once dispatch has run out of drivers.
// Entry is not expected to return to the core.
#define EFI_BDS_ARCH_PROTOCOL_GUID                                                                 \
  {                                                                                                \
    0x665E3FF6, 0x46CC, 0x11D4, {                                                                  \
      0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D                                               \
    }                                                                                              \
  }
// Runtime protocol that carries the lists of runtime images and events. At SetVirtualAddressMap
// the core relocates those images and signals those events.
#define EFI_RUNTIME_ARCH_PROTOCOL_GUID                                                             \
  {                                                                                                \
    0xB7DFB4E1, 0x052F, 0x449F, {                                                                  \
      0x87, 0xBE, 0x98, 0x18, 0xFC, 0x91, 0xB7, 0x33                                               \
    }                                                                                              \
  }
// Installed with a NULL interface by the variable driver once GetVariable and GetNextVariableName
// work. Waiters treat its arrival as the signal, since the interface holds nothing.
#define EFI_VARIABLE_ARCH_PROTOCOL_GUID                                                            \
  {                                                                                                \
    0x1E5668E2, 0x8481, 0x11D4, {                                                                  \
      0xBC, 0xF1, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81                                               \
    }                                                                                              \
  }
// Installed, again with a NULL interface, once SetVariable works for nonvolatile variables. It can
// arrive after the read-side protocol above, so code that writes variables early waits for this
// one in particular.
#define EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID                                                      \
  {                                                                                                \
    0x6441F818, 0x6362, 0x4E44, {                                                                  \
      0xB5, 0x70, 0x7D, 0xBA, 0x31, 0xDD, 0x24, 0x53                                               \
    }                                                                                              \
  }
// Installed with a NULL interface once the capsule runtime services, UpdateCapsule and
// QueryCapsuleCapabilities, are filled into the runtime services table.
#define EFI_CAPSULE_ARCH_PROTOCOL_GUID                                                             \
  {                                                                                                \
    0x5053697E, 0x2CBC, 0x4819, {                                                                  \
      0x90, 0xD9, 0x05, 0x80, 0xDE, 0xEE, 0x57, 0x54                                               \
    }                                                                                              \
  }
// Installed with a NULL interface once the monotonic counter services work: GetNextMonotonicCount
// in boot services and GetNextHighMonotonicCount at runtime.
#define EFI_MONOTONIC_COUNTER_ARCH_PROTOCOL_GUID                                                   \
  {                                                                                                \
    0x1DA97072, 0xBDDC, 0x4B30, {                                                                  \
      0x99, 0xF1, 0x72, 0xA0, 0xB5, 0x6F, 0xFF, 0x2A                                               \
    }                                                                                              \
  }
// Installed with a NULL interface once ResetSystem in the runtime services table works.
#define EFI_RESET_ARCH_PROTOCOL_GUID                                                               \
  {                                                                                                \
    0x27CFAC88, 0x46CC, 0x11D4, {                                                                  \
      0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D                                               \
    }                                                                                              \
  }
// Installed with a NULL interface once GetTime, SetTime and the wakeup-time services in the
// runtime services table work.
#define EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID                                                     \
  {                                                                                                \
    0x27CFAC87, 0x46CC, 0x11D4, {                                                                  \
      0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D                                               \
    }                                                                                              \
  }
// Protocol the image loader consults, passing a file's authentication state, before it runs the
// file. A failing answer stops the load.
#define EFI_SECURITY_ARCH_PROTOCOL_GUID                                                            \
  {                                                                                                \
    0xA46423E3, 0x4617, 0x49F1, {                                                                  \
      0xB9, 0xFF, 0xD1, 0xBF, 0xA9, 0x11, 0x58, 0x39                                               \
    }                                                                                              \
  }
// Second security protocol. Its FileAuthentication receives the device path, the whole file buffer
// and a boot-policy flag. The loader can consult both this and the first protocol, and a failure
// from either one stops the load.
#define EFI_SECURITY2_ARCH_PROTOCOL_GUID                                                           \
  {                                                                                                \
    0x94AB2F58, 0x1438, 0x4EF1, {                                                                  \
      0x91, 0x52, 0x18, 0x94, 0x1A, 0x3A, 0x0E, 0x68                                               \
    }                                                                                              \
  }
// Protocol whose InSmm tells the caller whether it is running inside the system management mode
// environment. That environment's services table is reached through it.
#define EFI_SMM_BASE2_PROTOCOL_GUID                                                                \
  {                                                                                                \
    0xF4CCBFB7, 0xF6E0, 0x47FD, {                                                                  \
      0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91                                               \
    }                                                                                              \
  }
// Protocol offering ReportStatusCode, which sends progress, error and debug codes to whatever
// listeners the platform installs. It remains usable at runtime as well as during boot.
#define EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID                                                      \
  {                                                                                                \
    0xD2B2B828, 0x0826, 0x48A7, {                                                                  \
      0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0                                               \
    }                                                                                              \
  }

// ---- Debug mask -----------------------------------------------------------------------

#define EFI_DEBUG_MASK_PROTOCOL_GUID                                                               \
  {                                                                                                \
    0x4C8A2451, 0xC207, 0x405B, {                                                                  \
      0x96, 0x94, 0x99, 0xEA, 0x13, 0x25, 0x13, 0x41                                               \
    }                                                                                              \
  }
// The earlier phase's debug-mask HOB: a GUID-extension HOB whose data is
// the UINT32 starting mask of every module's debug-mask protocol.
#define EFI_GENERIC_VARIABLE_GUID                                                                  \
  {                                                                                                \
    0x59D1C24F, 0x50F1, 0x401A, {                                                                  \
      0xB1, 0x01, 0xF3, 0x3E, 0x0D, 0xAE, 0xD4, 0x43                                               \
    }                                                                                              \
  }

// ---- Variables ----------------------------------------------------------------------

#define EFI_GLOBAL_VARIABLE                                                                        \
  {                                                                                                \
    0x8BE4DF61, 0x93CA, 0x11D2, {                                                                  \
      0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C                                               \
    }                                                                                              \
  }

// ---- Platform tables ----------------------------------------------------------------

#define EFI_SMBIOS_PROTOCOL_GUID                                                                   \
  {                                                                                                \
    0x03583FF6, 0xCB36, 0x4940, {                                                                  \
      0x94, 0x7E, 0xB9, 0xB3, 0x9F, 0x4A, 0xFA, 0xF7                                               \
    }                                                                                              \
  }
// Protocol to install and uninstall ACPI tables. It keeps the root table lists and checksums
// consistent and publishes the root pointer under the ACPI table GUIDs above.
#define EFI_ACPI_TABLE_PROTOCOL_GUID                                                               \
  {                                                                                                \
    0xFFE06BDD, 0x6107, 0x46A6, {                                                                  \
      0x7B, 0xB2, 0x5A, 0x9C, 0x7E, 0xC5, 0x27, 0x5C                                               \
    }                                                                                              \
  }

// ---- Hashing ------------------------------------------------------------------------

#define EFI_HASH_SERVICE_BINDING_PROTOCOL_GUID                                                     \
  {                                                                                                \
    0x42881C98, 0xA4F3, 0x44B0, {                                                                  \
      0xA3, 0x9D, 0xDF, 0xA1, 0x86, 0x67, 0xD8, 0xCD                                               \
    }                                                                                              \
  }
// Hash protocol offering GetHashSize and Hash, each taking an algorithm GUID such as the two
// below. Each caller gets its own instance through the service binding's CreateChild, rather than
// locating one shared instance.
#define EFI_HASH_PROTOCOL_GUID                                                                     \
  {                                                                                                \
    0xC5184932, 0xDBA5, 0x46DB, {                                                                  \
      0xA5, 0xBA, 0xCC, 0x0B, 0xDA, 0x9C, 0x14, 0x35                                               \
    }                                                                                              \
  }
// Algorithm selector for SHA-1, passed to the hash protocol. GetHashSize reports its digest as 20
// bytes.
#define EFI_HASH_ALGORITHM_SHA1_GUID                                                               \
  {                                                                                                \
    0x2AE9D80F, 0x3FB2, 0x4095, {                                                                  \
      0xB7, 0xB1, 0xE9, 0x31, 0x57, 0xB9, 0x46, 0xB6                                               \
    }                                                                                              \
  }
// Algorithm selector for SHA-256, whose digest is 32 bytes. If an instance does not support the
// algorithm requested, the call fails with EFI_UNSUPPORTED rather than hashing with a different
// algorithm.
#define EFI_HASH_ALGORITHM_SHA256_GUID                                                             \
  {                                                                                                \
    0x51AA59DE, 0xFDF2, 0x4EA3, {                                                                  \
      0xBC, 0x63, 0x87, 0x5F, 0xB7, 0x84, 0x2E, 0xE9                                               \
    }                                                                                              \
  }

// Signature type of an RSA-2048 key and signature over a SHA-256 digest.
#define EFI_CERT_TYPE_RSA2048_SHA256_GUID                                                          \
  {                                                                                                \
    0xA7717414, 0xC616, 0x4977, {                                                                  \
      0x94, 0x20, 0x84, 0x47, 0x12, 0xA7, 0x35, 0xBF                                               \
    }                                                                                              \
  }

// ---- RAM disks ----------------------------------------------------------------------

// The TypeGuid of a RAM-disk device-path node: what the disk's contents are.
#define EFI_VIRTUAL_DISK_GUID                                                                      \
  {                                                                                                \
    0x77AB535A, 0x45FC, 0x624B, {                                                                  \
      0x55, 0x60, 0xF7, 0xB2, 0x81, 0xD1, 0xF9, 0x6E                                               \
    }                                                                                              \
  }
// RAM-disk type for a disk that holds an optical-disc image rather than a plain disk image, so
// consumers read it as a CD or DVD medium.
#define EFI_VIRTUAL_CD_GUID                                                                        \
  {                                                                                                \
    0x3D5ABD30, 0x4175, 0x87CE, {                                                                  \
      0x6D, 0x64, 0xD2, 0xAD, 0xE5, 0x23, 0xC4, 0xBB                                               \
    }                                                                                              \
  }
// RAM-disk type for a disk image kept in memory meant to retain its contents across a reset,
// unlike the two volatile types above.
#define EFI_PERSISTENT_VIRTUAL_DISK_GUID                                                           \
  {                                                                                                \
    0x5CEA02C9, 0x4D07, 0x69D3, {                                                                  \
      0x26, 0x9F, 0x44, 0x96, 0xFB, 0xE0, 0x96, 0xF9                                               \
    }                                                                                              \
  }
// Persistent counterpart of the CD type: an optical-disc image held in memory meant to survive a
// reset.
#define EFI_PERSISTENT_VIRTUAL_CD_GUID                                                             \
  {                                                                                                \
    0x08018188, 0x42CD, 0xBB48, {                                                                  \
      0x10, 0x0F, 0x53, 0x87, 0xD5, 0x3D, 0xED, 0x3D                                               \
    }                                                                                              \
  }

// ---- Network ------------------------------------------------------------------------

#define EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID_31                                          \
  {                                                                                                \
    0x1ACED566, 0x76ED, 0x4218, {                                                                  \
      0xBC, 0x81, 0x76, 0x7F, 0x1F, 0x97, 0x7A, 0x89                                               \
    }                                                                                              \
  }
// Simple network protocol, with Start, Initialize, Transmit and Receive for raw frames on one
// interface. Receive returns EFI_NOT_READY when no frame is waiting, so callers poll it or wait on
// its event.
#define EFI_SIMPLE_NETWORK_PROTOCOL_GUID                                                           \
  {                                                                                                \
    0xA19832B9, 0xAC25, 0x11D3, {                                                                  \
      0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D                                               \
    }                                                                                              \
  }
// Adapter information type whose answer is the media state itself: the
// returned status says whether a cable and link are present.
#define EFI_ADAPTER_INFO_MEDIA_STATE_GUID                                                          \
  {                                                                                                \
    0xD7C74207, 0xA831, 0x4A26, {                                                                  \
      0xB1, 0xF5, 0xD1, 0x93, 0x06, 0x5C, 0xE8, 0xB6                                               \
    }                                                                                              \
  }

// ---- The constants --------------------------------------------------------------------

// Every GUID above once, as X(variable, initializer). Distinct names here
// must be distinct GUIDs (tests check it); an alias is a reference below.
#define UEFI_PUBLIC_GUIDS(X)                                                                       \
  X(gEfiHobListGuid, EFI_HOB_LIST_GUID)                                                            \
  X(gEfiDxeServicesTableGuid, DXE_SERVICES_TABLE_GUID)                                             \
  X(gEfiMemoryTypeInformationGuid, EFI_MEMORY_TYPE_INFORMATION_GUID)                               \
  X(gEfiDebugImageInfoTableGuid, EFI_DEBUG_IMAGE_INFO_TABLE_GUID)                                  \
  X(gEfiHobMemoryAllocModuleGuid, EFI_HOB_MEMORY_ALLOC_MODULE_GUID)                                \
  X(gEfiHobMemoryAllocStackGuid, EFI_HOB_MEMORY_ALLOC_STACK_GUID)                                  \
  X(gEfiVectorHandoffTableGuid, EFI_VECTOR_HANDOFF_TABLE_GUID)                                     \
  X(gEfiVectorHandoffInfoPpiGuid, EFI_VECTOR_HANDOFF_INFO_PPI_GUID)                                \
  X(gEfiAcpi20TableGuid, EFI_ACPI_20_TABLE_GUID)                                                   \
  X(gEfiAcpi10TableGuid, ACPI_TABLE_GUID)                                                          \
  X(gEfiSmbiosTableGuid, SMBIOS_TABLE_GUID)                                                        \
  X(gEfiSmbios3TableGuid, SMBIOS3_TABLE_GUID)                                                      \
  X(gEfiEventExitBootServicesGuid, EFI_EVENT_GROUP_EXIT_BOOT_SERVICES)                             \
  X(gEfiEventVirtualAddressChangeGuid, EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE)                     \
  X(gEfiEventMemoryMapChangeGuid, EFI_EVENT_GROUP_MEMORY_MAP_CHANGE)                               \
  X(gEfiEventReadyToBootGuid, EFI_EVENT_GROUP_READY_TO_BOOT)                                       \
  X(gEfiEventDxeDispatchGuid, EFI_EVENT_GROUP_DXE_DISPATCH)                                        \
  X(gEfiEndOfDxeEventGroupGuid, EFI_END_OF_DXE_EVENT_GROUP_GUID)                                   \
  X(gEfiEventLegacyBootGuid, EFI_EVENT_LEGACY_BOOT_GUID)                                           \
  X(gEfiPciEnumerationCompleteProtocolGuid, EFI_PCI_ENUMERATION_COMPLETE_GUID)                     \
  X(gIdleLoopEventGuid, IDLE_LOOP_EVENT_GUID)                                                      \
  X(gExitBootServicesFailedEventGroupGuid, EXIT_BOOT_SERVICES_FAILED_EVENT_GROUP)                  \
  X(gEfiLoadedImageProtocolGuid, EFI_LOADED_IMAGE_PROTOCOL_GUID)                                   \
  X(gEfiLoadedImageDevicePathProtocolGuid, EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID)             \
  X(gEfiDevicePathProtocolGuid, EFI_DEVICE_PATH_PROTOCOL_GUID)                                     \
  X(gEfiDriverBindingProtocolGuid, EFI_DRIVER_BINDING_PROTOCOL_GUID)                               \
  X(gEfiPlatformDriverOverrideProtocolGuid, EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL_GUID)            \
  X(gEfiBusSpecificDriverOverrideProtocolGuid, EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL_GUID)     \
  X(gEfiDriverFamilyOverrideProtocolGuid, EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL_GUID)                \
  X(gEfiComponentNameProtocolGuid, EFI_COMPONENT_NAME_PROTOCOL_GUID)                               \
  X(gEfiComponentName2ProtocolGuid, EFI_COMPONENT_NAME2_PROTOCOL_GUID)                             \
  X(gEfiDebugSupportProtocolGuid, EFI_DEBUG_SUPPORT_PROTOCOL_GUID)                                 \
  X(gEfiLoadPeImageProtocolGuid, EFI_PE32_IMAGE_PROTOCOL_GUID)                                     \
  X(gEfiEbcProtocolGuid, EFI_EBC_INTERPRETER_PROTOCOL_GUID)                                        \
  X(gEfiHiiPackageListProtocolGuid, EFI_HII_PACKAGE_LIST_PROTOCOL_GUID)                            \
  X(gEfiFirmwareVolumeBlockProtocolGuid, EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID)                  \
  X(gEfiFirmwareVolume2ProtocolGuid, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID)                           \
  X(gEfiFirmwareFileSystem2Guid, EFI_FIRMWARE_FILE_SYSTEM2_GUID)                                   \
  X(gEfiFirmwareFileSystem3Guid, EFI_FIRMWARE_FILE_SYSTEM3_GUID)                                   \
  X(gEfiFirmwareVolumeTopFileGuid, EFI_FFS_VOLUME_TOP_FILE_GUID)                                   \
  X(gEfiCrc32GuidedSectionExtractionGuid, EFI_CRC32_GUIDED_SECTION_EXTRACTION_GUID)                \
  X(gEfiDecompressProtocolGuid, EFI_DECOMPRESS_PROTOCOL_GUID)                                      \
  X(gEfiAprioriGuid, EFI_APRIORI_GUID)                                                             \
  X(gEfiLoadFileProtocolGuid, EFI_LOAD_FILE_PROTOCOL_GUID)                                         \
  X(gEfiLoadFile2ProtocolGuid, EFI_LOAD_FILE2_PROTOCOL_GUID)                                       \
  X(gEfiSimpleFileSystemProtocolGuid, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID)                        \
  X(gEfiFileInfoGuid, EFI_FILE_INFO_ID)                                                            \
  X(gEfiFileSystemInfoGuid, EFI_FILE_SYSTEM_INFO_ID)                                               \
  X(gEfiBlockIoProtocolGuid, EFI_BLOCK_IO_PROTOCOL_GUID)                                           \
  X(gEfiSasDevicePathGuid, EFI_SAS_DEVICE_PATH_GUID)                                               \
  X(gEfiVirtualDiskGuid, EFI_VIRTUAL_DISK_GUID)                                                    \
  X(gEfiVirtualCdGuid, EFI_VIRTUAL_CD_GUID)                                                        \
  X(gEfiPersistentVirtualDiskGuid, EFI_PERSISTENT_VIRTUAL_DISK_GUID)                               \
  X(gEfiPersistentVirtualCdGuid, EFI_PERSISTENT_VIRTUAL_CD_GUID)                                   \
  X(gEfiPciIoProtocolGuid, EFI_PCI_IO_PROTOCOL_GUID)                                               \
  X(gEfiSimpleTextInProtocolGuid, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID)                             \
  X(gEfiSimpleTextOutProtocolGuid, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID)                           \
  X(gEfiCpuArchProtocolGuid, EFI_CPU_ARCH_PROTOCOL_GUID)                                           \
  X(gEfiMetronomeArchProtocolGuid, EFI_METRONOME_ARCH_PROTOCOL_GUID)                               \
  X(gEfiTimerArchProtocolGuid, EFI_TIMER_ARCH_PROTOCOL_GUID)                                       \
  X(gEfiWatchdogTimerArchProtocolGuid, EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID)                      \
  X(gEfiBdsArchProtocolGuid, EFI_BDS_ARCH_PROTOCOL_GUID)                                           \
  X(gEfiRuntimeArchProtocolGuid, EFI_RUNTIME_ARCH_PROTOCOL_GUID)                                   \
  X(gEfiVariableArchProtocolGuid, EFI_VARIABLE_ARCH_PROTOCOL_GUID)                                 \
  X(gEfiVariableWriteArchProtocolGuid, EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID)                      \
  X(gEfiCapsuleArchProtocolGuid, EFI_CAPSULE_ARCH_PROTOCOL_GUID)                                   \
  X(gEfiMonotonicCounterArchProtocolGuid, EFI_MONOTONIC_COUNTER_ARCH_PROTOCOL_GUID)                \
  X(gEfiResetArchProtocolGuid, EFI_RESET_ARCH_PROTOCOL_GUID)                                       \
  X(gEfiRealTimeClockArchProtocolGuid, EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID)                     \
  X(gEfiSecurityArchProtocolGuid, EFI_SECURITY_ARCH_PROTOCOL_GUID)                                 \
  X(gEfiSecurity2ArchProtocolGuid, EFI_SECURITY2_ARCH_PROTOCOL_GUID)                               \
  X(gEfiSmmBase2ProtocolGuid, EFI_SMM_BASE2_PROTOCOL_GUID)                                         \
  X(gEfiStatusCodeRuntimeProtocolGuid, EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID)                      \
  X(gEfiDebugMaskProtocolGuid, EFI_DEBUG_MASK_PROTOCOL_GUID)                                       \
  X(gEfiGenericVariableGuid, EFI_GENERIC_VARIABLE_GUID)                                            \
  X(gEfiGlobalVariableGuid, EFI_GLOBAL_VARIABLE)                                                   \
  X(gEfiSmbiosProtocolGuid, EFI_SMBIOS_PROTOCOL_GUID)                                              \
  X(gEfiAcpiTableProtocolGuid, EFI_ACPI_TABLE_PROTOCOL_GUID)                                       \
  X(gEfiHashServiceBindingProtocolGuid, EFI_HASH_SERVICE_BINDING_PROTOCOL_GUID)                    \
  X(gEfiHashProtocolGuid, EFI_HASH_PROTOCOL_GUID)                                                  \
  X(gEfiHashAlgorithmSha1Guid, EFI_HASH_ALGORITHM_SHA1_GUID)                                       \
  X(gEfiHashAlgorithmSha256Guid, EFI_HASH_ALGORITHM_SHA256_GUID)                                   \
  X(gEfiCertTypeRsa2048Sha256Guid, EFI_CERT_TYPE_RSA2048_SHA256_GUID)                              \
  X(gEfiNetworkInterfaceIdentifierProtocolGuid_31,                                                 \
    EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID_31)                                             \
  X(gEfiSimpleNetworkProtocolGuid, EFI_SIMPLE_NETWORK_PROTOCOL_GUID)                               \
  X(gEfiAdapterInfoMediaStateGuid, EFI_ADAPTER_INFO_MEDIA_STATE_GUID)

// The X callback for the list, defining one constant per pair. Being inline, the same definition
// can appear in every translation unit that includes the header, and the program still has a
// single object for each name. Being constexpr, the value is fixed at compile time, so the
// constant is ready even for code that runs before any static constructor. Because each name is
// one object, two pointers to it compare equal across units.
#define UEFI_DEFINE_GUID_CONSTANT(Name, Value) inline constexpr EFI_GUID Name = Value;
// Expands the list once, here. For example, X(gEfiHobListGuid, EFI_HOB_LIST_GUID) becomes an
// inline constexpr EFI_GUID named gEfiHobListGuid with that brace list as its value. A GUID macro
// added above without a list entry gets an initializer but no constant whose address can be
// passed.
UEFI_PUBLIC_GUIDS(UEFI_DEFINE_GUID_CONSTANT)
#undef UEFI_DEFINE_GUID_CONSTANT

// Same GUID, both names; one object, so the addresses compare equal too.
inline constexpr const EFI_GUID &gEfiFirmwareVolumeBlock2ProtocolGuid =
    gEfiFirmwareVolumeBlockProtocolGuid;
