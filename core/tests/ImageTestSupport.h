// What the image tests share: the probe images' files, the probe protocol
// whose hook does each row's work inside a running image, a fixture that
// starts the core far enough to load and start images, a snapshot of
// everything a failed load must leave as it was, and patching of image
// files through the tools' own PE reader.
//
//   class StartTest : public imagetest::ImageTest {};
//   TEST_F(StartTest, Something) {
//     gProbeAction = [](EFI_HANDLE Image, EFI_SYSTEM_TABLE *St) { return EFI_SUCCESS; };
//     EFI_HANDLE Handle = Load(ImageFile(IMAGE_PROBE_DRIVER_IMAGE));
//     EXPECT_EQ(StartImage(Handle, nullptr, nullptr), EFI_SUCCESS);
//   }
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/Image.h"
#include "core/tests/CoreTestFixture.h"
#include "core/tests/pe/ImageProbe.h"
#include "tools/pe/PeFile.h"
#include "uefi/Protocol/FirmwareVolume2.h"

namespace imagetest {

// An image file of the build.
std::vector<uint8_t> ImageFile(const char *Path);

// The work each probe image's entry does, through the probe protocol
// (default: return EFI_SUCCESS). The hook may call Exit: nothing in it
// may then need destroying.
using ProbeAction = std::function<EFI_STATUS(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *Table)>;
extern ProbeAction gProbeAction;
// The image handles that entered the probe, in order.
extern std::vector<EFI_HANDLE> gProbeEntries;

// Starts the core (up to the event services, so the tables, the core
// image, its protocols and the debug-image-info table exist; or up to
// LastStep) and installs the probe protocol.
class ImageTest : public coretest::CoreTest {
protected:
  void SetUp() override;
  void TearDown() override;

  UINTN LastStep = STARTUP_STEP_EVENT_SERVICES;

  // LoadImage from a buffer, the core image the parent; EXPECTs Expected.
  EFI_HANDLE Load(std::vector<uint8_t> &File, EFI_STATUS Expected = EFI_SUCCESS,
                  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr);
};

// The calls the core made to ImageDebugBreakpoint, oldest first.
struct ImageDebugCall {
  UINT32 Action;
  UINT64 ImageBase;
  const EFI_GUID *Uuid;
  UINT32 Adjustment;
};
extern std::vector<ImageDebugCall> gImageDebugCalls;

} // namespace imagetest

// The core's own ImageDebugBreakpoint, past the wrapper that logs calls.
extern "C" void EFIAPI __real_ImageDebugBreakpoint(UINT32 Action, UINT64 ImageBase,
                                                   const EFI_GUID *Uuid, UINT32 Adjustment);

namespace imagetest {

// Everything a failed load must leave as it found it.
struct CoreSnapshot {
  std::vector<EFI_HANDLE> Handles;
  std::vector<uint64_t> PagesByType; // indexed by memory type
  UINT32 DebugEntries = 0;
  std::vector<void *> DebugSlots;
  std::vector<UINT64> UuidEntries;
  bool operator==(const CoreSnapshot &) const = default;
};
CoreSnapshot TakeSnapshot();
std::ostream &operator<<(std::ostream &Out, const CoreSnapshot &S);

// An image file to patch: the tools' reader over its bytes, and the
// offsets of the fields the tests change.
struct ImageBytes {
  explicit ImageBytes(std::vector<uint8_t> File);
  pe::PeFile Pe;
  std::vector<uint8_t> &Bytes() { return Pe.Bytes; }

  uint64_t SectionOffset(size_t Index) const; // its header in the file
  EFI_IMAGE_SECTION_HEADER Section(size_t Index) const;
  void SetSection(size_t Index, const EFI_IMAGE_SECTION_HEADER &S);
  // The section whose name starts with Name (".reloc", ".rdata", ...).
  size_t SectionNamed(const char *Name) const;
  void SetDirectory(uint32_t Index, uint32_t VirtualAddress, uint32_t Size);
  // The file offset of the CodeView debug entry.
  uint64_t CodeViewEntryOffset() const;
  // The file offset of an RVA (inside some section's raw data).
  uint64_t OffsetOf(uint64_t Rva) const;
};

// A firmware volume for LoadImage to read files from, whose answers a test
// chooses (authentication status, files without sections): ReadSection
// serves a file's PE32 section, ReadFile the whole file. Images also load
// from the core's own volumes (SignedImageTest).
struct TestVolume {
  EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol; // first: This is the volume
  struct File {
    EFI_GUID Name;
    std::vector<uint8_t> Pe32; // empty: the file has no PE32 section
    std::vector<uint8_t> Whole;
    UINT32 AuthenticationStatus = 0;
  };
  std::vector<File> Files;
  std::vector<uint8_t> Path; // the volume's device path
  EFI_HANDLE Handle = nullptr;

  explicit TestVolume(const EFI_GUID &VolumeName);
  // Installs the protocol and the device path on a new handle.
  void Install();
  // The volume's path followed by the node of file Name.
  std::vector<uint8_t> FilePath(const EFI_GUID &Name) const;
};

// VolumePath (a whole device path) followed by the node of file Name.
std::vector<uint8_t> FvFilePath(const EFI_DEVICE_PATH_PROTOCOL *VolumePath, const EFI_GUID &Name);

// A loaded image's record.
LoadedImageRecord *RecordOf(EFI_HANDLE ImageHandle);

} // namespace imagetest
