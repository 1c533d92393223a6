// The image tests' probe protocol, fixture, snapshot and image patching.
#include "core/tests/ImageTestSupport.h"

#include <cstring>
#include <ostream>

#include "core/DxeMain.h"
#include "core/Handle.h"
#include "core/Memory.h"
#include "core/diag/ImageUuidTable.h"
#include "lib/support/DevicePath.h"

namespace imagetest {

ProbeAction gProbeAction;
std::vector<EFI_HANDLE> gProbeEntries;
std::vector<ImageDebugCall> gImageDebugCalls;

namespace {

// Records the handle before running the hook, so an entry is logged even when the hook calls Exit
// and never returns here.
EFI_STATUS EFIAPI ProbeEntered(IMAGE_PROBE_PROTOCOL *, EFI_HANDLE ImageHandle,
                               EFI_SYSTEM_TABLE *SystemTable) {
  gProbeEntries.push_back(ImageHandle);
  return gProbeAction ? gProbeAction(ImageHandle, SystemTable) : EFI_SUCCESS;
}

// The probe protocol instance that SetUp installs; each probe image's entry reaches ProbeEntered
// through it.
IMAGE_PROBE_PROTOCOL gProbe = {ProbeEntered};
const EFI_GUID kProbeGuid = IMAGE_PROBE_PROTOCOL_GUID;

} // namespace

// A read failure marks the test failed with the reader's message but still returns, giving the
// caller whatever the reader left in Bytes.
std::vector<uint8_t> ImageFile(const char *Path) {
  std::vector<uint8_t> Bytes;
  std::string Error;
  EXPECT_TRUE(pe::ReadFile(Path, &Bytes, &Error)) << Error;
  return Bytes;
}

void ImageTest::SetUp() {
  StartCore(LastStep);
  EFI_HANDLE Handle = nullptr;
  // A null Handle asks for a new handle; ASSERT ends SetUp, so no test body runs without the probe
  // installed.
  ASSERT_EQ(InstallProtocolInterface(&Handle, &kProbeGuid, EFI_NATIVE_INTERFACE, &gProbe),
            EFI_SUCCESS);
}

void ImageTest::TearDown() {
  // Every service returns at the TPL it was called at.
  EXPECT_EQ(CurrentTpl(), (EFI_TPL)TPL_APPLICATION);
}

// Loads from the buffer with no boot policy. Handle stays null unless LoadImage writes it, which
// lets callers ASSERT_NE on failed loads.
EFI_HANDLE ImageTest::Load(std::vector<uint8_t> &File, EFI_STATUS Expected,
                           EFI_DEVICE_PATH_PROTOCOL *Path) {
  EFI_HANDLE Handle = nullptr;
  EXPECT_EQ(LoadImage(FALSE, gDxeCoreImageHandle, Path, File.data(), File.size(), &Handle),
            Expected);
  return Handle;
}

CoreSnapshot TakeSnapshot() {
  CoreSnapshot S;
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  // If the lookup fails, Handles is left empty. The buffer is freed before the memory map is read,
  // so the snapshot's own allocation doesn't show in the page counts.
  if (LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles) == EFI_SUCCESS) {
    S.Handles.assign(Handles, Handles + Count);
    FreePool(Handles);
  }
  coretest::MemoryMapSnapshot Map = coretest::ReadMemoryMap();
  // One count per memory type, so PagesByType[T] is the page total for type T.
  for (uint32_t Type = 0; Type < EfiMaxMemoryType; ++Type)
    S.PagesByType.push_back(coretest::PagesOfType(Map, Type));
  S.DebugEntries = gDebugImageInfoTableHeader.TableSize;
  // All capacity slots are copied, not just TableSize of them, so a stale pointer left in an
  // unused slot still makes two snapshots differ.
  for (UINT32 I = 0; I < gDebugImageInfoTableCapacity; ++I)
    S.DebugSlots.push_back(gDebugImageInfoTableHeader.EfiDebugImageInfoTable[I].NormalImage);
  for (UINTN I = 0; I < gImageUuidTable.Count; ++I)
    S.UuidEntries.push_back(gImageUuidTable.Entries[I].ImageBase);
  return S;
}

// Gives gtest a readable summary when two snapshots differ; it prints neither handle values nor
// debug slots.
std::ostream &operator<<(std::ostream &Out, const CoreSnapshot &S) {
  Out << "{" << S.Handles.size() << " handles, pages";
  for (uint64_t P : S.PagesByType)
    Out << " " << P;
  return Out << ", " << S.DebugEntries << " debug entries, " << S.UuidEntries.size()
             << " UUID entries}";
}

ImageBytes::ImageBytes(std::vector<uint8_t> File) {
  std::string Error;
  EXPECT_TRUE(pe::PeFile::Parse(std::move(File), &Pe, &Error)) << Error;
}

uint64_t ImageBytes::SectionOffset(size_t Index) const {
  // Headers are packed after the section table. For example, with the table at 0x178 and Index 2,
  // the header is at 0x178 + 2 * 40 = 0x1C8.
  return Pe.SectionTableOffset + Index * sizeof(EFI_IMAGE_SECTION_HEADER);
}

EFI_IMAGE_SECTION_HEADER ImageBytes::Section(size_t Index) const {
  return Pe.Read<EFI_IMAGE_SECTION_HEADER>(SectionOffset(Index));
}

void ImageBytes::SetSection(size_t Index, const EFI_IMAGE_SECTION_HEADER &S) {
  Pe.Write(SectionOffset(Index), S);
  // Also updates the parsed copy, so later SectionNamed and RVA lookups see the patched header.
  Pe.Sections[Index] = S;
}

size_t ImageBytes::SectionNamed(const char *Name) const {
  // The compare stops at 8 bytes, so a section name that fills all 8 bytes with no NUL still
  // compares.
  for (size_t I = 0; I < Pe.Sections.size(); ++I)
    if (std::strncmp((const char *)Pe.Sections[I].Name, Name, EFI_IMAGE_SIZEOF_SHORT_NAME) == 0)
      return I;
  // When no section matches, the test fails and index 0 is returned.
  ADD_FAILURE() << "no section " << Name;
  return 0;
}

void ImageBytes::SetDirectory(uint32_t Index, uint32_t VirtualAddress, uint32_t Size) {
  // Only the bytes are written; passing (0, 0) removes the directory, as NoRecordFile does.
  Pe.Write(Pe.DirectoryEntryOffset(Index), EFI_IMAGE_DATA_DIRECTORY{VirtualAddress, Size});
}

uint64_t ImageBytes::CodeViewEntryOffset() const {
  EFI_IMAGE_DATA_DIRECTORY Debug = Pe.Directory(EFI_IMAGE_DIRECTORY_ENTRY_DEBUG);
  uint64_t Offset = OffsetOf(Debug.VirtualAddress);
  // Debug.Size is in bytes and steps are whole entries; the first CodeView entry wins.
  for (uint64_t At = 0; At < Debug.Size; At += sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY)) {
    if (Pe.Read<EFI_IMAGE_DEBUG_DIRECTORY_ENTRY>(Offset + At).Type == EFI_IMAGE_DEBUG_TYPE_CODEVIEW)
      return Offset + At;
  }
  ADD_FAILURE() << "no CodeView entry";
  return 0;
}

uint64_t ImageBytes::OffsetOf(uint64_t Rva) const {
  uint64_t Offset = 0;
  EXPECT_TRUE(Pe.RvaToOffset(Rva, 1, &Offset)) << "RVA " << Rva;
  return Offset;
}

namespace {

const TestVolume::File *FindFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name) {
  // The cast holds because Protocol is TestVolume's first member. With duplicate names, the first
  // file wins.
  const TestVolume *V = (const TestVolume *)This;
  for (const TestVolume::File &F : V->Files)
    if (std::memcmp(&F.Name, Name, sizeof(EFI_GUID)) == 0)
      return &F;
  return nullptr;
}

EFI_STATUS CopyOut(const std::vector<uint8_t> &Bytes, VOID **Buffer, UINTN *Size) {
  // On success, the caller owns the pool copy; on failure, Buffer and Size are left untouched.
  VOID *Copy = AllocateCopyPool(Bytes.size(), Bytes.data());
  if (Copy == nullptr)
    return EFI_OUT_OF_RESOURCES;
  *Buffer = Copy;
  *Size = Bytes.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VolumeReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name,
                                    EFI_SECTION_TYPE Type, UINTN Instance, VOID **Buffer,
                                    UINTN *Size, UINT32 *Authentication) {
  const TestVolume::File *F = FindFile(This, Name);
  // Only instance 0 of a PE32 section is served; a file with empty Pe32 looks like one without
  // that section.
  if (F == nullptr || Type != EFI_SECTION_PE32 || Instance != 0 || F->Pe32.empty())
    return EFI_NOT_FOUND;
  *Authentication = F->AuthenticationStatus;
  return CopyOut(F->Pe32, Buffer, Size);
}

EFI_STATUS EFIAPI VolumeReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name,
                                 VOID **Buffer, UINTN *Size, EFI_FV_FILETYPE *Type,
                                 EFI_FV_FILE_ATTRIBUTES *Attributes, UINT32 *Authentication) {
  const TestVolume::File *F = FindFile(This, Name);
  if (F == nullptr || F->Whole.empty())
    return EFI_NOT_FOUND;
  *Type = EFI_FV_FILETYPE_DRIVER;
  *Attributes = 0;
  *Authentication = F->AuthenticationStatus;
  return CopyOut(F->Whole, Buffer, Size);
}

} // namespace

TestVolume::TestVolume(const EFI_GUID &VolumeName) {
  Protocol = {};
  Protocol.ReadFile = VolumeReadFile;
  Protocol.ReadSection = VolumeReadSection;
  // A 20-byte volume node: type, subtype, then a little-endian length whose high byte stays 0 from
  // resize. The volume GUID sits at offset 4, and a 4-byte end node follows.
  Path.resize(sizeof(MEDIA_FW_VOL_DEVICE_PATH));
  Path[0] = MEDIA_DEVICE_PATH;
  Path[1] = MEDIA_PIWG_FW_VOL_DP;
  Path[2] = sizeof(MEDIA_FW_VOL_DEVICE_PATH);
  std::memcpy(Path.data() + 4, &VolumeName, sizeof(VolumeName));
  Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
}

void TestVolume::Install() {
  // Path.data() is handed to the handle database, so Path must not be resized and the volume must
  // outlive the handle.
  ASSERT_EQ(InstallMultipleProtocolInterfaces(&Handle, &gEfiFirmwareVolume2ProtocolGuid, &Protocol,
                                              &gEfiDevicePathProtocolGuid, Path.data(), nullptr),
            EFI_SUCCESS);
}

std::vector<uint8_t> TestVolume::FilePath(const EFI_GUID &Name) const {
  return FvFilePath((const EFI_DEVICE_PATH_PROTOCOL *)Path.data(), Name);
}

std::vector<uint8_t> FvFilePath(const EFI_DEVICE_PATH_PROTOCOL *VolumePath, const EFI_GUID &Name) {
  const uint8_t *Start = (const uint8_t *)VolumePath;
  // Drops the end node and appends a file node and a new end node. For example, a 24-byte volume
  // path keeps 20 bytes, then adds 20 and 4, for 44 in all.
  std::vector<uint8_t> Out(Start, Start + GetDevicePathSize(VolumePath) - END_DEVICE_PATH_LENGTH);
  uint8_t Node[sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)] = {MEDIA_DEVICE_PATH,
                                                             MEDIA_PIWG_FW_FILE_DP, sizeof(Node)};
  std::memcpy(Node + 4, &Name, sizeof(Name));
  Out.insert(Out.end(), Node, Node + sizeof(Node));
  Out.insert(Out.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Out;
}

LoadedImageRecord *RecordOf(EFI_HANDLE ImageHandle) {
  return LookupImageRecord(ImageHandle);
}

} // namespace imagetest

// The image tests link with --wrap=ImageDebugBreakpoint: every call the
// core makes is logged, then passed on.
extern "C" void EFIAPI __wrap_ImageDebugBreakpoint(UINT32 Action, UINT64 ImageBase,
                                                   const EFI_GUID *Uuid, UINT32 Adjustment) {
  // Logged before forwarding, so a call that stops at a breakpoint on the real function is already
  // in the log.
  imagetest::gImageDebugCalls.push_back({Action, ImageBase, Uuid, Adjustment});
  __real_ImageDebugBreakpoint(Action, ImageBase, Uuid, Adjustment);
}
