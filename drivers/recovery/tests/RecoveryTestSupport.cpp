// The recovery driver's test fixture: the real core, the stand-ins, an
// in-memory recovery volume, a capturing log function and the link-time
// stand-in for the mount step.
#include "drivers/recovery/tests/RecoveryTestSupport.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/MemoryInternal.h"
#include "core/diag/tests/DiagTestSupport.h"
#include "emu/standins/ChunkList.h"
#include "emu/standins/StandIns.h"
#include "lib/debugsvc/DebugPrint.h"
#include "lib/support/Print.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace recoverytest {

std::vector<MountCall> Mounts;
uint64_t MountImageBytes = 0;
std::vector<LogLine> Log;

std::vector<uint8_t> Payload(uint64_t Size) {
  std::vector<uint8_t> Bytes(Size);
  uint32_t X = 0x12345678;
  for (uint64_t I = 0; I < Size; ++I) {
    X = X * 1103515245u + 12345u;
    Bytes[I] = (uint8_t)(X >> 23);
  }
  return Bytes;
}

// ---- The in-memory volume ----------------------------------------------------------------

struct MemoryVolume::Impl {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Fs;
  MemoryVolume *Owner;
  std::map<std::u16string, std::vector<uint8_t>> Files;
  size_t Open = 0;
};

namespace {

struct OpenFile {
  EFI_FILE_PROTOCOL Protocol; // first: This is the record
  MemoryVolume::Impl *Volume;
  bool IsRoot;
  std::u16string Path;
  uint64_t Position;
};

std::unique_ptr<MemoryVolume::Impl> gVolume;

OpenFile *FileOf(EFI_FILE_PROTOCOL *This) {
  return (OpenFile *)This;
}

EFI_FILE_PROTOCOL *NewFile(MemoryVolume::Impl *V, bool IsRoot, std::u16string Path);

EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **New, const CHAR16 *Name,
                       UINT64 Mode, UINT64) {
  OpenFile *F = FileOf(This);
  if (Mode != EFI_FILE_MODE_READ)
    return EFI_WRITE_PROTECTED;
  std::u16string Path(Name);
  if (!F->IsRoot || F->Volume->Files.count(Path) == 0)
    return EFI_NOT_FOUND;
  *New = NewFile(F->Volume, false, Path);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *This) {
  --FileOf(This)->Volume->Open;
  delete FileOf(This);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer) {
  OpenFile *F = FileOf(This);
  const std::vector<uint8_t> &Bytes = F->Volume->Files[F->Path];
  uint64_t Take =
      std::min<uint64_t>(*Size, Bytes.size() - std::min<uint64_t>(F->Position, Bytes.size()));
  memcpy(Buffer, Bytes.data() + F->Position, Take);
  F->Position += Take;
  *Size = Take;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN *Size,
                          VOID *Buffer) {
  OpenFile *F = FileOf(This);
  if (memcmp(Type, &gEfiFileInfoGuid, sizeof *Type) != 0)
    return EFI_UNSUPPORTED;
  auto Answer = F->Volume->Owner->SizeQueryAnswer.find(F->Path);
  if (*Size == 0 && Answer != F->Volume->Owner->SizeQueryAnswer.end())
    return Answer->second;
  std::u16string Name = F->Path.substr(F->Path.rfind(u'\\') + 1);
  UINTN Needed = SIZE_OF_EFI_FILE_INFO + (Name.size() + 1) * sizeof(CHAR16);
  if (*Size < Needed) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  EFI_FILE_INFO *Info = (EFI_FILE_INFO *)Buffer;
  memset(Info, 0, Needed);
  Info->Size = Needed;
  Info->FileSize = F->Volume->Files[F->Path].size();
  memcpy(Info->FileName, Name.c_str(), (Name.size() + 1) * sizeof(CHAR16));
  *Size = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NotHere() {
  return EFI_UNSUPPORTED;
}

EFI_FILE_PROTOCOL *NewFile(MemoryVolume::Impl *V, bool IsRoot, std::u16string Path) {
  auto *F = new OpenFile{};
  F->Protocol.Revision = EFI_FILE_PROTOCOL_REVISION;
  F->Protocol.Open = Open;
  F->Protocol.Close = Close;
  F->Protocol.Read = Read;
  F->Protocol.GetInfo = GetInfo;
  F->Protocol.Delete = (EFI_FILE_DELETE)NotHere;
  F->Protocol.Write = (EFI_FILE_WRITE)NotHere;
  F->Protocol.GetPosition = (EFI_FILE_GET_POSITION)NotHere;
  F->Protocol.SetPosition = (EFI_FILE_SET_POSITION)NotHere;
  F->Protocol.SetInfo = (EFI_FILE_SET_INFO)NotHere;
  F->Protocol.Flush = (EFI_FILE_FLUSH)NotHere;
  F->Volume = V;
  F->IsRoot = IsRoot;
  F->Path = std::move(Path);
  ++V->Open;
  return &F->Protocol;
}

EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  *Root = NewFile((MemoryVolume::Impl *)This, true, u"");
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS MemoryVolume::Install() {
  gVolume = std::make_unique<Impl>();
  gVolume->Fs = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, OpenVolume};
  gVolume->Owner = this;
  return gBS->InstallMultipleProtocolInterfaces(&Handle_, &gEfiSimpleFileSystemProtocolGuid,
                                                &gVolume->Fs, nullptr);
}

void MemoryVolume::Put(const std::u16string &Path, std::vector<uint8_t> Bytes) {
  gVolume->Files[Path] = std::move(Bytes);
}

void MemoryVolume::Remove(const std::u16string &Path) {
  gVolume->Files.erase(Path);
}

void MemoryVolume::SetImage(const std::u16string &BasePath, const std::vector<uint8_t> &Image,
                            uint32_t ChunkSize) {
  Put(BasePath + u"chunklist", emu::standins::BuildChunkList(Image, ChunkSize));
  Put(BasePath + u"qim", Image);
}

size_t MemoryVolume::OpenFiles() const {
  return gVolume->Open;
}

// ---- Log, memory, boot log -----------------------------------------------------------------

UINTN EFIAPI CaptureLog(UINTN Level, const CHAR8 *Format, ...) {
  CHAR8 Text[512];
  VA_LIST Args;
  VA_START(Args, Format);
  UINTN Length = AsciiVSPrint(Text, sizeof Text, Format, Args);
  VA_END(Args);
  Log.push_back({Level, Text});
  return Length;
}

std::vector<std::string> ErrorLines() {
  std::vector<std::string> Lines;
  for (const LogLine &L : Log)
    if (L.Level == DEBUG_ERROR)
      Lines.push_back(L.Text);
  return Lines;
}

MemoryUse CurrentMemoryUse() {
  return {LookupPoolHead(EfiBootServicesData)->Used,
          coretest::PagesOfType(coretest::ReadMemoryMap(), EfiBootServicesData)};
}

std::string NewBootLog() {
  static size_t Seen = 0;
  std::string All = diagtest::BootLogText();
  std::string Added = All.size() >= Seen ? All.substr(Seen) : All;
  Seen = All.size();
  return Added;
}

// ---- The fixture -----------------------------------------------------------------------------

namespace {

EFI_FREE_POOL gRealFreePool = nullptr;

// A running manager must never see freed memory: a free of what a manager
// still holds is a fault, whoever frees it.
EFI_STATUS EFIAPI WatchedFreePool(VOID *Buffer) {
  emu::standins::RecoveryStandInState &S = emu::standins::RecoveryStandIns();
  for (const auto &A : S.Chunks.Assets) {
    if (Buffer == A.Pointer || Buffer == A.ChunkList || Buffer == A.Pool)
      S.Faults.push_back("freed what the chunk manager still reads");
  }
  for (const auto &A : S.Cache.Assets) {
    if (Buffer == A.Pointer || Buffer == A.Pool)
      S.Faults.push_back("freed what the cache manager still reads");
  }
  return gRealFreePool(Buffer);
}

} // namespace

void RecoveryTest::SetUp() {
  Board.RamSize = 192ULL << 20;
  StartCore(STARTUP_STEP_ARCH_WATCH);
  ASSERT_EQ(emu::standins::InstallMetronomeStandIn(gImageHandle, gST), EFI_SUCCESS);
  ASSERT_EQ(emu::standins::InstallRecoveryStandIns(gImageHandle, gST), EFI_SUCCESS);
  gRealFreePool = gBS->FreePool;
  gBS->FreePool = WatchedFreePool;

  // The driver's image handle, with the debug mask that its entry stub
  // would have installed.
  static const EFI_GUID kImageTag = {
      0x7d2c1a4e, 0x5b3f, 0x4e21, {0x9a, 0x6c, 0x1f, 0x8e, 0x3d, 0x2b, 0x4a, 0x5c}};
  static UINT8 Tag;
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&DriverImage, &kImageTag, &Tag, nullptr),
            EFI_SUCCESS);
  InstallModuleDebugMask(DriverImage);
  ASSERT_EQ(RecoveryImageBootEntry(DriverImage, gST), EFI_SUCCESS);
  ASSERT_EQ(Volume.Install(), EFI_SUCCESS);

  // The protocol database keeps an entry per GUID and an open record per
  // handle and agent for the rest of the boot: make them before the
  // baseline, with a disk that comes and goes as a boot's would.
  VOID *Interface;
  gBS->HandleProtocol(Volume.Handle(), &gEfiSimpleFileSystemProtocolGuid, &Interface);
  gBS->HandleProtocol(S().FileSystems.DecoyHandle, &gRamFileSystemFormatProtocolGuid, &Interface);
  gBS->HandleProtocol(S().FileSystems.FormatHandle, &gRamFileSystemFormatProtocolGuid, &Interface);
  EFI_HANDLE Disk = nullptr;
  ASSERT_EQ(S().RamDisks.Protocol.Create(4, 512, TRUE, TRUE, &Disk), EFI_SUCCESS);
  ASSERT_EQ(S().RamDisks.Protocol.Destroy(Disk), EFI_SUCCESS);
  S().Calls.clear();
  S().RamDisks.Events.clear();
  Baseline = CurrentMemoryUse();
  Log.clear();
  Mounts.clear();
}

EFI_STATUS RecoveryTest::Boot(const std::u16string &BasePath) {
  return gQimBootProtocol.VerifiedQimBoot(&gQimBootProtocol, Volume.Handle(), BasePath.c_str(),
                                          nullptr, nullptr, nullptr, CaptureLog);
}

} // namespace recoverytest

// ---- The mount step, replaced at link time ---------------------------------------------------

extern "C" EFI_STATUS EFIAPI __real_MountAndBootQim(QIM_BOOT_PROTOCOL *, EFI_HANDLE,
                                                    EFI_DEVICE_PATH_PROTOCOL *, QIM_START_CALLBACK,
                                                    QIM_START_CALLBACK, VOID *, QIM_LOG_FUNCTION);

extern "C" EFI_STATUS EFIAPI __wrap_MountAndBootQim(QIM_BOOT_PROTOCOL *This, EFI_HANDLE Parent,
                                                    EFI_DEVICE_PATH_PROTOCOL *Path,
                                                    QIM_START_CALLBACK PreStart,
                                                    QIM_START_CALLBACK PostStart, VOID *Context,
                                                    QIM_LOG_FUNCTION Log) {
  using namespace recoverytest;
  emu::standins::RecoveryStandInState &S = emu::standins::RecoveryStandIns();
  MountCall M{};
  UINTN Length = DevicePathToText(Path, TRUE, TRUE, nullptr, nullptr, 0);
  std::vector<CHAR16> Text(Length + 1);
  DevicePathToText(Path, TRUE, TRUE, nullptr, Text.data(), Text.size());
  for (UINTN I = 0; I < Length; ++I)
    M.ImagePathText += (char)Text[I];
  M.ParentImageHandle = Parent;
  M.LogGiven = Log == CaptureLog;
  if (!S.RamDisks.Disks.empty()) {
    const emu::standins::RamDiskRecord &D = *S.RamDisks.Disks.back();
    M.BlockCount = D.BlockCount;
    M.EntryCount = D.Pool->EntryCount;
    M.DiskBytes.resize(std::min<uint64_t>(MountImageBytes, D.Pool->TotalBytes));
    S.RamDisks.ReadBytes(D, 0, M.DiskBytes.data(), M.DiskBytes.size());
    M.LastBlock.resize(D.BlockSize);
    S.RamDisks.ReadBytes(D, (D.BlockCount - 1) * D.BlockSize, M.LastBlock.data(), D.BlockSize);
  }
  M.ChunkAssets = S.Chunks.Assets.size();
  M.CacheAssets = S.Cache.Assets.size();
  Mounts.push_back(std::move(M));
  return __real_MountAndBootQim(This, Parent, Path, PreStart, PostStart, Context, Log);
}
