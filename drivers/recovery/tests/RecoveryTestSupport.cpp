// The recovery driver's test fixture: the real core, the stand-ins, an
// in-memory recovery volume, a capturing log function and the link-time
// stand-in for the mount step.
#include "drivers/recovery/tests/RecoveryTestSupport.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "core/MemoryInternal.h"
#include "core/diag/tests/DiagTestSupport.h"
#include "emu/standins/SmcIoStandIn.h"
#include "emu/standins/StandIns.h"
#include "lib/debugsvc/DebugPrint.h"
#include "lib/support/Print.h"
#include "lib/support/SystemTable.h"
#include "tools/common/ChunkListCodec.h"
#include "uefi/Guids.h"

namespace recoverytest {

std::vector<MountCall> Mounts;
// SetUp empties Mounts, Log and Variables before each test but not this, so a value a test sets
// stays for the tests after it.
uint64_t MountImageBytes = 0;
std::vector<LogLine> Log;
std::vector<VariableWrite> Variables;

// Reads the whole file as bytes; a file that cannot be opened gives an empty vector.
std::vector<uint8_t> ReadHostFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

emu::BootPolicyCoprocessor &Coprocessor() {
  return *emu::InstalledBoardDevices().PolicyCoprocessor;
}

// Each step multiplies and adds into a 32-bit state from a fixed seed and keeps bits 23 to 30 as
// the byte, so the same Size always gives the same bytes and a shorter payload is the start of a
// longer one.
std::vector<uint8_t> Payload(uint64_t Size) {
  std::vector<uint8_t> Bytes(Size);
  uint32_t X = 0x12345678;
  for (uint64_t I = 0; I < Size; ++I) {
    X = X * 1103515245u + 12345u;
    Bytes[I] = (uint8_t)(X >> 23);
  }
  return Bytes;
}

// ---- The recovery folder -----------------------------------------------------------------

namespace {

// "\\Recovery\\qim" as a host path below Root.
std::string HostPath(const std::string &Root, const std::u16string &Path) {
  // Each backslash becomes a slash and every other UTF-16 unit is cut to its low byte, so only
  // ASCII names map faithfully; Root "/tmp/r" and "\\Recovery\\qim" give "/tmp/r/Recovery/qim".
  std::string Out = Root;
  for (char16_t C : Path)
    Out += C == u'\\' ? '/' : (char)C;
  return Out;
}

} // namespace

EFI_STATUS RecoveryFolder::Install() {
  Own_ = std::make_unique<emu::standins::HostFileSystem>(
      Path(), emu::standins::VendorDevicePath(emu::standins::kRecoveryVolumeGuid));
  Fs_ = Own_.get();
  return Own_->Install(gBS);
}

void RecoveryFolder::Put(const std::u16string &Path, const std::vector<uint8_t> &Bytes) {
  std::string Host = HostPath(Folder_.Folder(), Path);
  // Makes the missing parent folders first; trunc lets a second Put replace the file's bytes
  // outright.
  std::filesystem::create_directories(std::filesystem::path(Host).parent_path());
  std::ofstream(Host, std::ios::binary | std::ios::trunc)
      .write((const char *)Bytes.data(), (std::streamsize)Bytes.size());
}

void RecoveryFolder::Remove(const std::u16string &Path) {
  std::filesystem::remove(HostPath(Folder_.Folder(), Path));
}

void RecoveryFolder::SetImage(const std::u16string &BasePath, const std::vector<uint8_t> &Image,
                              uint32_t ChunkSize) {
  // BasePath must end in a backslash, as "\\Recovery\\" does, for the names to land in that
  // folder; the list is built from the same Image and ChunkSize written beside it.
  Put(BasePath + u"chunklist", host::BuildChunkList(Image, ChunkSize));
  Put(BasePath + u"qim", Image);
}

// ---- The size-query fault ------------------------------------------------------------------

struct SizeQueryFault::Impl {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Fs; // first: This is the record
  // The volume's own protocol, found on the wrapped handle in Install; Owner supplies the Answers
  // table.
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Inner;
  SizeQueryFault *Owner;
};

namespace {

// One heap record per open file, freed in WrappedClose; Name is the text passed to Open, not a
// path joined with the parent's, so Answers must be keyed by exactly what the driver opens.
struct WrappedFile {
  EFI_FILE_PROTOCOL Protocol; // first: This is the record
  EFI_FILE_PROTOCOL *Inner;
  SizeQueryFault *Owner;
  std::u16string Name;
};

// Holds one record at a time: each Install replaces the one before, freeing it.
std::unique_ptr<SizeQueryFault::Impl> gFault;

WrappedFile *Wrapped(EFI_FILE_PROTOCOL *This) {
  return (WrappedFile *)This;
}

EFI_FILE_PROTOCOL *Wrap(EFI_FILE_PROTOCOL *Inner, SizeQueryFault *Owner, std::u16string Name);

EFI_STATUS EFIAPI WrappedOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **New, const CHAR16 *Name,
                              UINT64 Mode, UINT64 Attributes) {
  WrappedFile *W = Wrapped(This);
  EFI_FILE_PROTOCOL *Opened = nullptr;
  // Only a successful open is wrapped; on failure New is left untouched and the inner status
  // returned.
  EFI_STATUS Status = W->Inner->Open(W->Inner, &Opened, Name, Mode, Attributes);
  if (Status == EFI_SUCCESS)
    *New = Wrap(Opened, W->Owner, Name);
  return Status;
}

EFI_STATUS EFIAPI WrappedClose(EFI_FILE_PROTOCOL *This) {
  WrappedFile *W = Wrapped(This);
  EFI_STATUS Status = W->Inner->Close(W->Inner);
  // The record goes with the close, so This must not be used afterwards.
  delete W;
  return Status;
}

EFI_STATUS EFIAPI WrappedRead(EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer) {
  return Wrapped(This)->Inner->Read(Wrapped(This)->Inner, Size, Buffer);
}

EFI_STATUS EFIAPI WrappedGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN *Size,
                                 VOID *Buffer) {
  WrappedFile *W = Wrapped(This);
  auto Answer = W->Owner->Answers.find(W->Name);
  // Only a size query, *Size of 0, on a name in Answers gets the set status, with Size and Buffer
  // left untouched; the Type is not looked at, so any info type's size query is answered. Every
  // other call goes to the inner file.
  if (*Size == 0 && Answer != W->Owner->Answers.end())
    return Answer->second;
  return W->Inner->GetInfo(W->Inner, Type, Size, Buffer);
}

// Stands in for Delete, Write, both position calls, SetInfo and Flush in Wrap, so those calls
// reach no inner file and return EFI_UNSUPPORTED.
EFI_STATUS EFIAPI NotPassedOn() {
  return EFI_UNSUPPORTED;
}

EFI_FILE_PROTOCOL *Wrap(EFI_FILE_PROTOCOL *Inner, SizeQueryFault *Owner, std::u16string Name) {
  // Value-initialized on the heap; &W->Protocol is W itself because Protocol is the first member.
  auto *W = new WrappedFile{};
  W->Protocol.Revision = EFI_FILE_PROTOCOL_REVISION;
  W->Protocol.Open = WrappedOpen;
  W->Protocol.Close = WrappedClose;
  W->Protocol.Read = WrappedRead;
  W->Protocol.GetInfo = WrappedGetInfo;
  W->Protocol.Delete = (EFI_FILE_DELETE)NotPassedOn;
  W->Protocol.Write = (EFI_FILE_WRITE)NotPassedOn;
  W->Protocol.GetPosition = (EFI_FILE_GET_POSITION)NotPassedOn;
  W->Protocol.SetPosition = (EFI_FILE_SET_POSITION)NotPassedOn;
  W->Protocol.SetInfo = (EFI_FILE_SET_INFO)NotPassedOn;
  W->Protocol.Flush = (EFI_FILE_FLUSH)NotPassedOn;
  W->Inner = Inner;
  W->Owner = Owner;
  W->Name = std::move(Name);
  return &W->Protocol;
}

EFI_STATUS EFIAPI WrappedOpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This,
                                    EFI_FILE_PROTOCOL **Root) {
  auto *F = (SizeQueryFault::Impl *)This;
  EFI_FILE_PROTOCOL *Inner = nullptr;
  EFI_STATUS Status = F->Inner->OpenVolume(F->Inner, &Inner);
  if (Status == EFI_SUCCESS)
    *Root = Wrap(Inner, F->Owner, u"");
  return Status;
}

} // namespace

EFI_STATUS SizeQueryFault::Install(EFI_HANDLE Inner) {
  // Replaces any previous record; Handle_ starts null, so the first install makes a new handle.
  gFault = std::make_unique<Impl>();
  gFault->Fs = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, WrappedOpenVolume};
  gFault->Owner = this;
  EFI_STATUS Status =
      gBS->HandleProtocol(Inner, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&gFault->Inner);
  if (Status == EFI_SUCCESS)
    Status = gBS->InstallMultipleProtocolInterfaces(&Handle_, &gEfiSimpleFileSystemProtocolGuid,
                                                    &gFault->Fs, nullptr);
  // The open record a caller's first HandleProtocol leaves, made now.
  VOID *Interface;
  // Making it here lets a test take its memory baseline after Install, as the failure cases do, so
  // the database's record is not counted against the boot.
  if (Status == EFI_SUCCESS)
    gBS->HandleProtocol(Handle_, &gEfiSimpleFileSystemProtocolGuid, &Interface);
  return Status;
}

// ---- Log, memory, boot log -----------------------------------------------------------------

UINTN EFIAPI CaptureLog(UINTN Level, const CHAR8 *Format, ...) {
  CHAR8 Text[512];
  VA_LIST Args;
  VA_START(Args, Format);
  // The text is bounded by the 512-character buffer, so a longer line is cut; the returned Length
  // is what AsciiVSPrint reports.
  UINTN Length = AsciiVSPrint(Text, sizeof Text, Format, Args);
  VA_END(Args);
  // Level is kept so ErrorLines can filter on it.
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
  // Pool bytes come from the boot-services data pool's head, pages from that type's entries in the
  // memory map; ExpectCleanExit compares both with Baseline.
  return {LookupPoolHead(EfiBootServicesData)->Used,
          coretest::PagesOfType(coretest::ReadMemoryMap(), EfiBootServicesData)};
}

size_t HandlesWith(const EFI_GUID &Protocol) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  // Any failure, including no handle carrying Protocol, counts as 0.
  if (gBS->LocateHandleBuffer(ByProtocol, &Protocol, nullptr, &Count, &Handles) != EFI_SUCCESS)
    return 0;
  gBS->FreePool(Handles);
  return Count;
}

std::string NewBootLog() {
  // Seen persists across calls and tests: a log of 100 characters with Seen 60 returns the last 40
  // and sets Seen to 100; a log shorter than Seen is returned whole.
  static size_t Seen = 0;
  std::string All = diagtest::BootLogText();
  std::string Added = All.size() >= Seen ? All.substr(Seen) : All;
  Seen = All.size();
  return Added;
}

// ---- The fixture -----------------------------------------------------------------------------

namespace {

// The functions the fixture replaces, saved in SetUp and called by the wrappers so the real work
// still happens.
EFI_FREE_POOL gRealFreePool = nullptr;
EFI_SET_VARIABLE gRealSetVariable = nullptr;

EFI_STATUS EFIAPI RecordedSetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                                      UINTN Size, const VOID *Data) {
  // Recorded before forwarding, so a write the real call refuses still appears; a null Data
  // records an empty vector, as a delete has.
  VariableWrite W{std::u16string(Name), *Guid, Attributes,
                  Data != nullptr
                      ? std::vector<uint8_t>((const uint8_t *)Data, (const uint8_t *)Data + Size)
                      : std::vector<uint8_t>{}};
  Variables.push_back(W);
  return gRealSetVariable(Name, Guid, Attributes, Size, Data);
}

// A running manager must never see freed memory: a free of what a manager
// still holds is a fault, whoever frees it.
EFI_STATUS EFIAPI WatchedFreePool(VOID *Buffer) {
  emu::standins::RecoveryStandInState &S = emu::standins::RecoveryStandIns();
  // Each chunk asset's image, chunk list and pool and each cache asset's image and pool count as
  // still held; the fault is noted but the free goes ahead, so the test runs on and
  // ExpectCleanExit reports it.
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
  // 192 MiB of board RAM.
  Board.RamSize = 192ULL << 20;
  StartCore(STARTUP_STEP_ARCH_WATCH);
  ASSERT_EQ(emu::standins::InstallMetronomeStandIn(gImageHandle, gST), EFI_SUCCESS);
  emu::standins::ConfigureRecoveryStandIns(BoardConfig);
  ASSERT_EQ(emu::standins::InstallRecoveryStandIns(gImageHandle, gST), EFI_SUCCESS);
  gRealFreePool = gBS->FreePool;
  gBS->FreePool = WatchedFreePool;

  // The SMC with the coprocessor's side of its keys, the variables and
  // the watchdog, as a boot has them.
  ASSERT_EQ(emu::standins::InstallSmcIoStandIn(gImageHandle, gST), EFI_SUCCESS);
  ASSERT_EQ(emu::standins::InstallVariableStandIn(gImageHandle, gST), EFI_SUCCESS);
  ASSERT_EQ(emu::standins::InstallWatchdogStandIn(gImageHandle, gST), EFI_SUCCESS);
  gRealSetVariable = gRT->SetVariable;
  gRT->SetVariable = RecordedSetVariable;

  // The driver's image handle: its image as the core loaded it (a boot
  // file's parent must be an image), with the debug mask that its entry
  // stub would have installed.
  std::vector<uint8_t> Image = ReadHostFile(RECOVERYIMAGEBOOT_IMAGE);
  // Only loaded here; the entry runs below, or is left to the test when RunNativeEntry is false.
  ASSERT_EQ(gBS->LoadImage(FALSE, gImageHandle, nullptr, Image.data(), Image.size(), &DriverImage),
            EFI_SUCCESS);
  InstallModuleDebugMask(DriverImage);
  if (RunNativeEntry)
    ASSERT_EQ(RecoveryImageBootEntry(DriverImage, gST), EFI_SUCCESS);
  if (S().Folder != nullptr)
    Volume.Adopt(S().Folder.get());
  else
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
  // The calls and disk events these preparations made are dropped so each test sees only its own
  // boot's, and Baseline is taken after all of them.
  S().Calls.clear();
  S().RamDisks.Events.clear();
  Baseline = CurrentMemoryUse();
  Log.clear();
  Mounts.clear();
  Variables.clear();
  Coprocessor().ClearLog();
}

EFI_STATUS RecoveryTest::Boot(const std::u16string &BasePath) {
  return gQimBootProtocol.VerifiedQimBoot(&gQimBootProtocol,
                                          BootVolume != nullptr ? BootVolume : Volume.Handle(),
                                          BasePath.c_str(), nullptr, nullptr, nullptr, CaptureLog);
}

} // namespace recoverytest

// ---- The mount step, replaced at link time ---------------------------------------------------

namespace {

// What reaches the mount: the image path's text and the RAM disk as it is.
void RecordMount(EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path, QIM_LOG_FUNCTION Log) {
  using namespace recoverytest;
  emu::standins::RecoveryStandInState &S = emu::standins::RecoveryStandIns();
  MountCall M{};
  // Called first with no buffer and size 0 for the text's length, then again into a buffer one
  // character longer for the terminator.
  UINTN Length = DevicePathToText(Path, TRUE, TRUE, nullptr, nullptr, 0);
  std::vector<CHAR16> Text(Length + 1);
  DevicePathToText(Path, TRUE, TRUE, nullptr, Text.data(), Text.size());
  // Each UTF-16 unit is cut to a char.
  for (UINTN I = 0; I < Length; ++I)
    M.ImagePathText += (char)Text[I];
  M.ParentImageHandle = Parent;
  // True only when the driver passed the capturing log on unchanged.
  M.LogGiven = Log == CaptureLog;
  // Only the last disk created is read; with none, the disk fields stay zero and empty.
  if (!S.RamDisks.Disks.empty()) {
    const emu::standins::RamDiskRecord &D = *S.RamDisks.Disks.back();
    M.BlockCount = D.BlockCount;
    M.EntryCount = D.Pool->EntryCount;
    // MountImageBytes of 0 keeps no bytes; ~0 keeps the whole pool, as the longer-image test sets
    // it.
    M.DiskBytes.resize(std::min<uint64_t>(MountImageBytes, D.Pool->TotalBytes));
    S.RamDisks.ReadBytes(D, 0, M.DiskBytes.data(), M.DiskBytes.size());
    M.LastBlock.resize(D.BlockSize);
    // The last block starts BlockCount - 1 blocks in: with 130 blocks of 512 bytes that is byte
    // 66048.
    S.RamDisks.ReadBytes(D, (D.BlockCount - 1) * D.BlockSize, M.LastBlock.data(), D.BlockSize);
  }
  // Assets still present at the mount mean managers left running; the tests expect 0.
  M.ChunkAssets = S.Chunks.Assets.size();
  M.CacheAssets = S.Cache.Assets.size();
  Mounts.push_back(std::move(M));
}

} // namespace

// With the linker's symbol wrapping, calls to MountAndBootQim reach __wrap_MountAndBootQim, and
// __real_MountAndBootQim names the original.
extern "C" EFI_STATUS EFIAPI __real_MountAndBootQim(QIM_BOOT_PROTOCOL *, EFI_HANDLE,
                                                    EFI_DEVICE_PATH_PROTOCOL *, QIM_START_CALLBACK,
                                                    QIM_START_CALLBACK, VOID *, QIM_LOG_FUNCTION);

// Records the call, then the real step runs. Nothing of the host's is held
// across it: a recovery halt leaves it for good.
extern "C" EFI_STATUS EFIAPI __wrap_MountAndBootQim(QIM_BOOT_PROTOCOL *This, EFI_HANDLE Parent,
                                                    EFI_DEVICE_PATH_PROTOCOL *Path,
                                                    QIM_START_CALLBACK PreStart,
                                                    QIM_START_CALLBACK PostStart, VOID *Context,
                                                    QIM_LOG_FUNCTION Log) {
  // Recorded first, while the RAM disk still holds the copy the real step receives.
  RecordMount(Parent, Path, Log);
  return __real_MountAndBootQim(This, Parent, Path, PreStart, PostStart, Context, Log);
}
