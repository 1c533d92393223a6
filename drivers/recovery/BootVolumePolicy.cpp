// CheckBootVolumePolicy: before a boot file is loaded, the security
// coprocessor is asked whether booting from its volume is allowed. The
// volume is named by a UUID (its own, one its folder names, its
// partition's, or a recovery pseudo-volume's), the coprocessor-OS version
// file beside the boot file goes along, and the question and its answer
// pass through SMC keys. A boot check also records the volume, and a
// refusal, in variables for the operating system.
#include "SmcIo.h"
#include "VolumeInfo.h"
#include "drivers/recovery/RecoveryImageBoot.h"
#include "lib/support/DevicePath.h"
#include "lib/support/Memory.h"
#include "lib/support/String.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace {

constexpr UINTN kVersionSize = 32;
constexpr UINT8 kDefaultVersionMark = 0xFE;
// The answer is polled 1 ms apart, 40 s in all.
constexpr UINTN kAnswerReads = 40000;
constexpr UINTN kAnswerPollUs = 1000;
constexpr UINT32 kFailedBootVolumeAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kFailedBootPolicyAttributes =
    EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

const CHAR16 kVersionFileName[] = u"QuillanVersion.bin";

// The maker's partition types: boot, recovery and the volume-encryption
// container, in each partitioning scheme.
constexpr EFI_GUID kMakerGptTypes[] = {
    {0x426F6F74, 0x0000, 0x11AA, {0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC}},
    {0x5265636F, 0x7665, 0x11AA, {0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC}},
    {0x48465300, 0x0000, 0x11AA, {0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC}},
};
constexpr UINT8 kMakerMbrType = 0xAB;
// Compared with their NUL, so that a longer name does not pass.
const CHAR8 *const kMakerApmNames[] = {"Korva_Boot", "Korva_Vesk", "Korva_VeskX", "Korva_Recovery"};

// What the check learns about the volume.
struct VolumeFacts {
  EFI_GUID Uuid;
  BOOLEAN UuidInfoFound;
  BOOLEAN MakerVolumeFound;
  const CHAR8 *Label; // a recovery pseudo-volume's; "" for a real one
};

BOOLEAN IsFirmwareVolumePath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  return DevicePathType(Path) == MEDIA_DEVICE_PATH &&
         DevicePathSubType(Path) == MEDIA_PIWG_FW_VOL_DP;
}

BOOLEAN IsFilePathNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return DevicePathType(Node) == MEDIA_DEVICE_PATH && DevicePathSubType(Node) == MEDIA_FILEPATH_DP;
}

EFI_STATUS OpenRoot(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs, EFI_FILE_PROTOCOL **Root) {
  *Root = nullptr;
  EFI_STATUS Status = Fs->OpenVolume(Fs, Root);
  if (!EFI_ERROR(Status) && *Root == nullptr)
    Status = EFI_NOT_FOUND;
  return Status;
}

// The boot file's folder: the names of the path's file nodes, each opened
// in turn from the one before, the volume's root first (so that the file
// is there), put together and cut at the last backslash. A path that ends
// at the volume has the folder "\". Root is closed on every return.
EFI_STATUS BuildFolderText(EFI_FILE_PROTOCOL *Root, EFI_DEVICE_PATH_PROTOCOL *Rest, CHAR16 **Folder,
                           UINTN *Length) {
  // The names lie inside the path's nodes, so the path's size bounds the
  // text (in characters); each node's four-byte header leaves room for a
  // separator, and two more for the terminator of each open.
  UINTN PathSize = GetDevicePathSize(Rest);
  UINTN Capacity = PathSize / sizeof(CHAR16) + 2;
  CHAR16 *Text = PathSize != 0 ? (CHAR16 *)AllocateZeroed(Capacity * sizeof(CHAR16)) : nullptr;
  EFI_STATUS Status = PathSize == 0     ? EFI_INVALID_PARAMETER
                      : Text == nullptr ? EFI_OUT_OF_RESOURCES
                                        : EFI_SUCCESS;
  EFI_FILE_PROTOCOL *Handle = Root;
  UINTN Used = 0;
  if (!EFI_ERROR(Status) && IsDevicePathEnd(Rest))
    Text[Used++] = u'\\';
  for (EFI_DEVICE_PATH_PROTOCOL *Node = Rest; !EFI_ERROR(Status) && !IsDevicePathEnd(Node);
       Node = NextDevicePathNode(Node)) {
    if (!IsFilePathNode(Node)) {
      Status = EFI_UNSUPPORTED;
      break;
    }
    // The name is appended to the text and opened from there.
    UINTN Start = Used;
    Used = AppendFilePathName(Text, Used, Capacity - 1, Node, &Start);
    Text[Used] = 0;
    EFI_FILE_PROTOCOL *Next = nullptr;
    Status = Handle->Open(Handle, &Next, Text + Start, EFI_FILE_MODE_READ, 0);
    if (!EFI_ERROR(Status) && Next == nullptr)
      Status = EFI_NOT_FOUND;
    if (EFI_ERROR(Status))
      break;
    Handle->Close(Handle);
    Handle = Next;
  }
  Handle->Close(Handle);
  if (EFI_ERROR(Status)) {
    FreeIfSet(Text);
    return Status;
  }
  if (!IsDevicePathEnd(Rest))
    Used = CutAtLastBackslash(Text, Used);
  Text[Used] = 0;
  *Folder = Text;
  *Length = Used;
  return EFI_SUCCESS;
}

BOOLEAN IsMakerPartition(const VOLUME_PARTITION_INFO *Partition) {
  switch (Partition->Scheme) {
  case VOLUME_PARTITION_SCHEME_GPT: {
    EFI_GUID Type;
    CopyMem(&Type, &Partition->Entry.Gpt.TypeGuid, sizeof Type);
    for (const EFI_GUID &Maker : kMakerGptTypes)
      if (CompareGuid(&Type, &Maker))
        return TRUE;
    return FALSE;
  }
  case VOLUME_PARTITION_SCHEME_MBR:
    return Partition->Entry.Mbr.OsType == kMakerMbrType;
  case VOLUME_PARTITION_SCHEME_APM:
    for (const CHAR8 *Name : kMakerApmNames)
      if (CompareMem(Partition->Entry.Apm.TypeName, Name, AsciiStrLen(Name) + 1) == 0)
        return TRUE;
    return FALSE;
  default:
    return FALSE;
  }
}

// The volume's UUID and flags, from the first source that answers: the
// volume-UUID information (a folder named by a UUID's text overrides it),
// the maker's file-system UUID, the partition record.
void IdentifyVolume(EFI_HANDLE Volume, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs, const CHAR16 *Folder,
                    UINTN FolderLength, VolumeFacts *Facts) {
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (EFI_ERROR(OpenRoot(Fs, &Root)))
    return;
  VOLUME_UUID_INFO Info = {};
  UINTN InfoSize = sizeof Info;
  EFI_GUID Uuid = {};
  UINTN UuidSize = sizeof Uuid;
  if (!EFI_ERROR(Root->GetInfo(Root, &gVolumeUuidInfoGuid, &InfoSize, &Info))) {
    Facts->Uuid = Info.Uuid;
    Facts->UuidInfoFound = TRUE;
    FolderNamesUuid(Folder, FolderLength, &Facts->Uuid);
  } else if (!EFI_ERROR(Root->GetInfo(Root, &gFileSystemUuidInfoGuid, &UuidSize, &Uuid))) {
    Facts->Uuid = Uuid;
    Facts->MakerVolumeFound = TRUE;
  } else {
    VOLUME_PARTITION_INFO *Partition = nullptr;
    if (!EFI_ERROR(
            gBS->HandleProtocol(Volume, &gVolumePartitionInfoProtocolGuid, (VOID **)&Partition)) &&
        Partition != nullptr) {
      if (Partition->Scheme == VOLUME_PARTITION_SCHEME_GPT)
        CopyMem(&Facts->Uuid, &Partition->UniquePartitionGuid, sizeof(EFI_GUID));
      Facts->MakerVolumeFound = IsMakerPartition(Partition);
    }
  }
  Root->Close(Root);
}

// Folder + "\" (unless the folder ends in one) + the version file's name.
CHAR16 *BuildVersionFileName(const CHAR16 *Folder, UINTN FolderLength) {
  BOOLEAN EndsInBackslash = FolderLength > 0 && Folder[FolderLength - 1] == u'\\';
  UINTN NameLength = StrLen(kVersionFileName);
  UINTN Characters = FolderLength + (EndsInBackslash ? 0 : 1) + NameLength + 1;
  CHAR16 *Name = (CHAR16 *)AllocateZeroed(Characters * sizeof(CHAR16));
  if (Name == nullptr)
    return nullptr;
  CopyMem(Name, Folder, FolderLength * sizeof(CHAR16));
  UINTN At = FolderLength;
  if (!EndsInBackslash)
    Name[At++] = u'\\';
  CopyMem(Name + At, kVersionFileName, NameLength * sizeof(CHAR16));
  return Name;
}

// The first 32 bytes of the version file; FALSE unless all 32 were read.
BOOLEAN ReadVersion(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs, const CHAR16 *Name,
                    UINT8 Version[kVersionSize]) {
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (EFI_ERROR(OpenRoot(Fs, &Root)))
    return FALSE;
  EFI_FILE_PROTOCOL *File = nullptr;
  BOOLEAN Read = FALSE;
  if (!EFI_ERROR(Root->Open(Root, &File, Name, EFI_FILE_MODE_READ, 0)) && File != nullptr) {
    UINT8 Bytes[kVersionSize] = {};
    UINTN Size = sizeof Bytes;
    if (!EFI_ERROR(File->Read(File, &Size, Bytes)) && Size == kVersionSize) {
      CopyMem(Version, Bytes, kVersionSize);
      Read = TRUE;
    }
    File->Close(File);
  }
  Root->Close(Root);
  return Read;
}

// RFC 4122 byte order: the first three fields big-endian.
void UuidToBigEndian(const EFI_GUID &Uuid, UINT8 Out[16]) {
  Out[0] = (UINT8)(Uuid.Data1 >> 24);
  Out[1] = (UINT8)(Uuid.Data1 >> 16);
  Out[2] = (UINT8)(Uuid.Data1 >> 8);
  Out[3] = (UINT8)Uuid.Data1;
  Out[4] = (UINT8)(Uuid.Data2 >> 8);
  Out[5] = (UINT8)Uuid.Data2;
  Out[6] = (UINT8)(Uuid.Data3 >> 8);
  Out[7] = (UINT8)Uuid.Data3;
  CopyMem(Out + 8, Uuid.Data4, 8);
}

// Hands the volume and version to the coprocessor and asks.
EFI_STATUS SendRequest(const UINT8 Uuid[16], UINT8 Version[kVersionSize], UINT8 Request) {
  EFI_STATUS Status = LocateSmcIo();
  if (EFI_ERROR(Status))
    return Status;
  SMC_IO_PROTOCOL *Smc = gRecovery.SmcIo;
  UINT8 Zero = 0;
  Status = Smc->WriteValue(Smc, SMC_KEY_EFMU, 16, (VOID *)Uuid);
  if (!EFI_ERROR(Status))
    Status = Smc->WriteValue(Smc, SMC_KEY_EFMV, kVersionSize, Version);
  if (!EFI_ERROR(Status))
    Status = Smc->WriteValue(Smc, SMC_KEY_EFMS, 1, &Zero);
  if (!EFI_ERROR(Status))
    Status = Smc->WriteValue(Smc, SMC_KEY_EFBS, 1, &Request);
  return Status;
}

// Polls EFMS for the answer. A failed read ends the wait with answer 0 and
// its status; no answer in 40 s is the policy time-out panic, after which
// (a debugger resumed) the check goes on with answer 0, marked.
EFI_STATUS WaitForAnswer(UINT8 Request, UINT32 *Answer, BOOLEAN *TimedOut) {
  SMC_IO_PROTOCOL *Smc = gRecovery.SmcIo;
  UINT8 Byte = 0;
  for (UINTN Reads = 1;; ++Reads) {
    Byte = 0;
    EFI_STATUS Status = Smc->ReadValue(Smc, SMC_KEY_EFMS, 1, &Byte);
    if (EFI_ERROR(Status)) {
      *Answer = BOOT_POLICY_NO_ANSWER;
      return Status;
    }
    if (Byte != 0)
      break;
    if (Reads == kAnswerReads) {
      PolicyTimeoutPanic(Request);
      *TimedOut = TRUE;
      break;
    }
    gBS->Stall(kAnswerPollUs);
  }
  *Answer = Byte;
  return EFI_SUCCESS;
}

// Deleted first, so that the new value's attributes are the ones kept.
void ReplaceVariable(const CHAR16 *Name, UINT32 Attributes, UINTN Size, const VOID *Data) {
  gRT->SetVariable(Name, &gFailedBootVendorGuid, Attributes, 0, nullptr);
  gRT->SetVariable(Name, &gFailedBootVendorGuid, Attributes, Size, Data);
}

void LogCheck(BOOLEAN Query, UINT32 Answer, const VolumeFacts &Facts, const CHAR8 *VersionMark,
              const CHAR16 *VersionFile, BOOLEAN TimedOut, BOOLEAN VersionRead,
              const UINT8 Version[kVersionSize]) {
  DebugLog("[%a%d] %g %a%s %a%a\n", Query ? "Q" : "C", Answer, &Facts.Uuid, VersionMark,
           VersionFile, Facts.Label, TimedOut ? "X" : "");
  if (!VersionRead)
    return;
  for (UINTN Row = 0; Row < kVersionSize; Row += 16) {
    const UINT8 *B = Version + Row;
    DebugLog(" 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x"
             " 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x\n",
             B[0], B[1], B[2], B[3], B[4], B[5], B[6], B[7], B[8], B[9], B[10], B[11], B[12], B[13],
             B[14], B[15]);
  }
}

} // namespace

EFI_STATUS LocateSmcIo() {
  if (gRecovery.SmcIo != nullptr)
    return EFI_SUCCESS;
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gSmcIoProtocolGuid, nullptr, &Interface);
  // An interface installed as NULL has no members to call.
  if (!EFI_ERROR(Status) && Interface == nullptr)
    Status = EFI_NOT_FOUND;
  if (!EFI_ERROR(Status))
    gRecovery.SmcIo = (SMC_IO_PROTOCOL *)Interface;
  return Status;
}

EFI_STATUS CheckBootVolumePolicy(BOOLEAN Query, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                 UINT32 *Result) {
  if (FilePath == nullptr || Result == nullptr)
    return EFI_INVALID_PARAMETER;
  // Images from the firmware's own volumes are the firmware's.
  if (IsFirmwareVolumePath(FilePath)) {
    *Result = BOOT_POLICY_ALLOWED;
    return EFI_SUCCESS;
  }
  *Result = BOOT_POLICY_NO_ANSWER;
  EFI_DEVICE_PATH_PROTOCOL *Rest = FilePath;
  EFI_HANDLE Volume = nullptr;
  EFI_STATUS Status = gBS->LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &Rest, &Volume);
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  if (!EFI_ERROR(Status))
    Status = gBS->HandleProtocol(Volume, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&Fs);
  if (!EFI_ERROR(Status) && Fs == nullptr)
    Status = EFI_NOT_FOUND;
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (!EFI_ERROR(Status))
    Status = OpenRoot(Fs, &Root);
  if (EFI_ERROR(Status))
    return Status;

  CHAR16 *Folder = nullptr;
  UINTN FolderLength = 0;
  Status = BuildFolderText(Root, Rest, &Folder, &FolderLength);
  if (EFI_ERROR(Status))
    return Status;

  VolumeFacts Facts = {};
  Facts.Label = "";
  IdentifyVolume(Volume, Fs, Folder, FolderLength, &Facts);
  if (gRecovery.RecoveryVolumeUuidOverride != nullptr)
    Facts.Uuid = *gRecovery.RecoveryVolumeUuidOverride;
  if (CompareGuid(&Facts.Uuid, &gRecoveryDiskVolumeUuid))
    Facts.Label = "cmd-R";
  else if (CompareGuid(&Facts.Uuid, &gRecoveryNetworkVolumeUuid))
    Facts.Label = "cmd-opt-R";
  BOOLEAN PseudoVolume = Facts.Label[0] != '\0';

  CHAR16 *VersionFile = BuildVersionFileName(Folder, FolderLength);
  gBS->FreePool(Folder);
  if (VersionFile == nullptr)
    return EFI_OUT_OF_RESOURCES;
  UINT8 Version[kVersionSize] = {};
  BOOLEAN VersionRead = ReadVersion(Fs, VersionFile, Version);
  BOOLEAN Flagged = Facts.UuidInfoFound || Facts.MakerVolumeFound;
  const CHAR8 *VersionMark = VersionRead ? "" : Flagged ? "!" : "*";
  if (!VersionRead && !Flagged)
    Version[0] = kDefaultVersionMark;

  UINT8 Uuid[16];
  UuidToBigEndian(Facts.Uuid, Uuid);
  UINT8 Request = Query ? SMC_POLICY_REQUEST_QUERY : SMC_POLICY_REQUEST_BOOT_CHECK;
  Status = SendRequest(Uuid, Version, Request);
  if (EFI_ERROR(Status)) {
    gBS->FreePool(VersionFile);
    return Status;
  }
  UINT32 Answer = BOOT_POLICY_NO_ANSWER;
  BOOLEAN TimedOut = FALSE;
  Status = WaitForAnswer(Request, &Answer, &TimedOut);

  if (!Query) {
    if (!PseudoVolume)
      ReplaceVariable(QIM_FAILED_BOOT_VOLUME_VARIABLE, kFailedBootVolumeAttributes, sizeof Uuid,
                      Uuid);
    if (IsBootPolicyRefusal(Answer)) {
      UINT8 Byte = (UINT8)Answer;
      ReplaceVariable(QIM_FAILED_BOOT_POLICY_VARIABLE, kFailedBootPolicyAttributes, 1, &Byte);
    }
    // A volume that is neither the maker's nor identified is not the
    // coprocessor's to refuse: its verdict is recorded, and the boot goes on.
    if (Answer >= 2 && Answer <= 5 && !Flagged)
      Answer = BOOT_POLICY_ALLOWED;
  }
  LogCheck(Query, Answer, Facts, VersionMark, VersionFile, TimedOut, VersionRead, Version);
  gBS->FreePool(VersionFile);
  *Result = Answer;
  return Status;
}
