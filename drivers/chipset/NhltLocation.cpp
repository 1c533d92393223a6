// Where the NHLT table ended up, for the chipset's ACPI code: the installed
// table's address and length (found through the ACPI root table, so that a
// table another module installed is found too), the audio policy's feature
// mask and link options, and the 4 MiB buffer early LP-PCH steppings need.
#include "Nhlt.h"

#include "drivers/chipset/ChipsetDxe.h"
#include "lib/pch/PchInfo.h"
#include "lib/support/AcpiRootWalk.h"
#include "lib/support/Base.h"
#include "lib/support/Memory.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace {

// Each audio link's NVS byte: this when its configuration bit is clear.
constexpr UINT8 kAudioLinkDefault = 2;
constexpr UINT32 kAudioLinks = 4;

// The buffer of early steppings: 4 MiB of reserved memory below 4 GiB.
constexpr UINTN kEarlySteppingPages = 0x400;
constexpr EFI_PHYSICAL_ADDRESS kBelow4GiB = 0xFFFFFFFF;
constexpr UINT8 kLastEarlyStepping = 0x0F;

} // namespace

BOOLEAN PublishNhltLocation(const VOID *HdAudioBlock) {
  CHIPSET_NVS_AREA *Area = gChipset.NvsProtocol.Area;
  if (Area == nullptr)
    return FALSE;
  const EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *Rsdp = nullptr;
  if (EFI_ERROR(EfiGetSystemConfigurationTable(&gEfiAcpi20TableGuid, (VOID **)&Rsdp)))
    return FALSE;
  const EFI_ACPI_DESCRIPTION_HEADER *Nhlt =
      FindAcpiTableInRoot(Rsdp, AcpiRootXsdtFirst, NHLT_SIGNATURE);
  if (Nhlt == nullptr)
    return FALSE;
  Area->NhltAddress = (UINT64)(UINTN)Nhlt;
  Area->NhltLength = ReadUnaligned32(&Nhlt->Length);
  UINT32 FeatureMask = 0;
  ReadPolicyBlockField(HdAudioBlock, HD_AUDIO_FEATURE_MASK, sizeof FeatureMask, &FeatureMask);
  Area->HdAudioFeatureMask = FeatureMask;
  UINT8 Options = ConfigRead8(CHIPSET_CONFIG_AUDIO);
  for (UINT32 Link = 0; Link < kAudioLinks; ++Link)
    Area->AudioLinkOptions[Link] =
        (Options & (1u << (CHIPSET_AUDIO_LINK_OPTIONS_SHIFT + Link))) == 0 ? kAudioLinkDefault : 0;
  return TRUE;
}

void ReserveEarlySteppingBuffer(void) {
  CHIPSET_NVS_AREA *Area = gChipset.NvsProtocol.Area;
  if (Area == nullptr || GetPchSeries() != PCH_SERIES_LP || GetLpcRevision() > kLastEarlyStepping)
    return;
  EFI_PHYSICAL_ADDRESS Buffer = kBelow4GiB;
  if (EFI_ERROR(gBS->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, kEarlySteppingPages,
                                   &Buffer)))
    return;
  ZeroMem((VOID *)(UINTN)Buffer, EFI_PAGES_TO_SIZE(kEarlySteppingPages));
  Area->EarlySteppingBuffer = (UINT32)Buffer;
}
