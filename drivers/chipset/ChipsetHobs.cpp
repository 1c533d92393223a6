// The earlier phase's chipset HOBs as the driver accepts them: every length
// is checked before the data behind it is read.
#include "drivers/chipset/ChipsetDxe.h"
#include "lib/support/Base.h"
#include "lib/support/Memory.h"
#include "uefi/PiHob.h"

const UINT8 gZeroChipsetConfig[CHIPSET_CONFIG_SIZE] = {};

namespace {

// The data bytes behind a GUID HOB's header. The walk that found the HOB
// guarantees its length covers the generic header; the GUID header is
// longer, so it is checked here.
UINTN GuidHobDataSize(const void *Hob) {
  UINTN Length = GET_HOB_LENGTH(Hob);
  return Length < sizeof(EFI_HOB_GUID_TYPE) ? 0 : Length - sizeof(EFI_HOB_GUID_TYPE);
}

const UINT8 *GuidHobData(const void *Hob) {
  return (const UINT8 *)Hob + sizeof(EFI_HOB_GUID_TYPE);
}

} // namespace

const UINT8 *AcceptChipsetConfigHob(const void *Hob, UINT8 *Whole) {
  if (Hob == nullptr)
    return nullptr;
  UINTN Size = GuidHobDataSize(Hob);
  if (Size >= CHIPSET_CONFIG_SIZE)
    return GuidHobData(Hob);
  // Every field is read by fixed offset, so a shorter configuration is read
  // from a whole-size copy: the fields it holds as they are, the missing
  // tail as zeros (those options off), and nothing past its end.
  CopyMem(Whole, GuidHobData(Hob), Size);
  ZeroMem(Whole + Size, CHIPSET_CONFIG_SIZE - Size);
  return Whole;
}

BOOLEAN CopyNvsRecords(const void *Hob, CHIPSET_NVS_AREA *Area) {
  // All six records or none: a short HOB would fill the area from beyond it.
  if (Hob == nullptr || Area == nullptr || GuidHobDataSize(Hob) < sizeof(NVS_RECORDS_HOB_DATA))
    return FALSE;
  NVS_RECORDS_HOB_DATA R;
  CopyMem(&R, GuidHobData(Hob), sizeof R);
  for (UINTN K = 0; K < 3; ++K) {
    const NVS_RECORD_A &A = R.A[K];
    const NVS_RECORD_B &B = R.B[K];
    Area->RecordAByte1[K] = A.Byte1;
    Area->RecordBByte0[K] = B.Byte0;
    Area->RecordBByte1[K] = B.Byte1;
    WriteUnaligned16(&Area->RecordBWord2[K], B.Word2);
    Area->RecordBByte4[K] = B.Byte4;
    WriteUnaligned32(&Area->RecordBDword8[K], B.Dword8);
    WriteUnaligned16(&Area->RecordBWordC[K], B.WordC);
    WriteUnaligned32(&Area->RecordBDword10[K], B.Dword10);
    WriteUnaligned16(&Area->RecordBWord14[K], B.Word14);
    WriteUnaligned16(&Area->RecordBWord16[K], B.Word16);
    WriteUnaligned16(&Area->RecordBWord18[K], B.Word18);
    WriteUnaligned16(&Area->RecordBWord1A[K], B.Word1A);
    WriteUnaligned32(&Area->RecordADword4[K], A.Dword4);
    WriteUnaligned32(&Area->RecordADword8[K], A.Dword8);
    WriteUnaligned32(&Area->RecordADwordC[K], A.DwordC);
    WriteUnaligned32(&Area->RecordADword10[K], A.Dword10);
    WriteUnaligned32(&Area->RecordAByte0[K], A.Byte0);
  }
  return TRUE;
}

BOOLEAN ReadPendingReset(const void *Hob, UINT32 *Type, BOOLEAN *Global) {
  UINTN Size = Hob != nullptr ? GuidHobDataSize(Hob) : 0;
  // The type needs its four bytes; the kind is only looked at when the
  // data reaches all the way to its end.
  if (Size < sizeof(UINT32))
    return FALSE;
  const UINT8 *Data = GuidHobData(Hob);
  *Type = ReadUnaligned32(Data + OFFSET_OF(PENDING_RESET_HOB_DATA, ResetType));
  EFI_GUID Kind;
  *Global = FALSE;
  if (Size >= sizeof(PENDING_RESET_HOB_DATA)) {
    CopyMem(&Kind, Data + OFFSET_OF(PENDING_RESET_HOB_DATA, ResetKind), sizeof Kind);
    *Global = CompareGuid(&Kind, &gChipsetGlobalResetGuid);
  }
  return TRUE;
}

UINT8 DeviceInterrupt(const UINT8 *Config, UINT8 Device, UINT8 Function) {
  // The table has room for 66 entries before the Serial-IO modes: a larger
  // count would read the fields behind it as entries.
  UINT32 Count = MIN((UINT32)Config[CHIPSET_CONFIG_DEVICE_INTERRUPT_COUNT],
                     (UINT32)CHIPSET_CONFIG_DEVICE_INTERRUPT_MAX);
  for (UINT32 E = 0; E < Count; ++E) {
    const UINT8 *Entry =
        Config + CHIPSET_CONFIG_DEVICE_INTERRUPTS + E * CHIPSET_CONFIG_DEVICE_INTERRUPT_SIZE;
    if (Entry[0] == Device && Entry[1] == Function)
      return Entry[3];
  }
  return 0;
}
