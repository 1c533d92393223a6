// The dispatcher against the real core, started from a synthetic HOB list
// through its section-extraction step, with volumes from the volume
// builder handed over in HOBs. Every driver file holds the same PE32+
// probe image, whose entry calls the test's native probe protocol: it
// records which file started (from the image's file path) and does that
// file's action (install a protocol, call Schedule or Trust, produce a
// volume, fail).
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/Depex.h"
#include "core/Dispatcher.h"
#include "core/DxeMain.h"
#include "core/Event.h"
#include "core/FwVolBlock.h"
#include "core/FwVolFormat.h"
#include "core/Handle.h"
#include "core/Image.h"
#include "core/Memory.h"
#include "core/ServiceTables.h"
#include "core/tests/CoreTestFixture.h"
#include "core/tests/pe/ImageProbe.h"
#include "emu/standins/StandIns.h"
#include "lib/support/DevicePath.h"
#include "lib/support/SystemTable.h"
#include "tools/common/Guid.h"
#include "tools/fvbuild/FvBuild.h"
#include "uefi/Guids.h"
#include "uefi/Protocol/GuidedSectionExtraction.h"
#include "uefi/Protocol/LoadedImage.h"

namespace {

using fvbuild::Bytes;

constexpr uint32_t kProgress = 0x00000001;
constexpr uint32_t kDriverInitBegin = 0x03040002;
constexpr uint32_t kDriverInitEnd = 0x03040003;

EFI_GUID MakeGuid(uint32_t Kind, uint8_t N) {
  return {Kind + N, 0x7A31, 0x4C02, {0x9B, 0x44, 0x10, 0x20, 0x30, 0x40, 0x50, N}};
}
EFI_GUID ProtocolGuid(uint8_t N) {
  return MakeGuid(0xB0B00000, N);
}
EFI_GUID VolumeName(uint8_t N) {
  return MakeGuid(0xF0F00000, N);
}

Bytes ProbeImage() {
  std::ifstream In(IMAGE_PROBE_DRIVER_IMAGE, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

Bytes DepexOf(const std::string &Text) {
  Bytes Program;
  std::string Error;
  EXPECT_TRUE(fvbuild::ParseDepex(Text, &Program, &Error)) << Error;
  return Program;
}

Bytes Build(const fvbuild::Volume &V) {
  Bytes Image;
  std::string Error;
  EXPECT_TRUE(fvbuild::BuildVolume(V, &Image, &Error)) << Error;
  return Image;
}

std::string Text(const EFI_GUID &G) {
  return host::GuidText(G);
}

// The GUID of the last firmware-file node of a path; nullopt without one.
std::optional<EFI_GUID> FileNameIn(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  std::optional<EFI_GUID> Name;
  if (!IsDevicePathValid(Path, 0))
    return Name;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEnd(Node);
       Node = NextDevicePathNode(Node)) {
    if (DevicePathType(Node) == MEDIA_DEVICE_PATH &&
        DevicePathSubType(Node) == MEDIA_PIWG_FW_FILE_DP) {
      EFI_GUID G;
      memcpy(&G, (const uint8_t *)Node + sizeof(EFI_DEVICE_PATH_PROTOCOL), sizeof G);
      Name = G;
    }
  }
  return Name;
}

// One started image, as the probe saw it.
struct Started {
  std::string Label;
  EFI_HANDLE Image;
  EFI_HANDLE Volume;
};

using Action = std::function<EFI_STATUS(EFI_HANDLE Volume, const EFI_GUID &File)>;

class DispatcherTest;
DispatcherTest *gTest = nullptr;

class DispatcherTest : public coretest::CoreTest {
protected:
  void SetUp() override {
    gTest = this;
    Probe = ProbeImage();
    ASSERT_FALSE(Probe.empty());
  }

  // A file name for a label, the same for the same label.
  EFI_GUID File(const std::string &Label) {
    for (size_t I = 0; I < Labels.size(); ++I)
      if (Labels[I] == Label)
        return MakeGuid(0xD0D00000, (uint8_t)I);
    Labels.push_back(Label);
    return MakeGuid(0xD0D00000, (uint8_t)(Labels.size() - 1));
  }
  std::string LabelOf(const EFI_GUID &G) {
    for (size_t I = 0; I < Labels.size(); ++I) {
      EFI_GUID Known = MakeGuid(0xD0D00000, (uint8_t)I);
      if (memcmp(&Known, &G, sizeof G) == 0)
        return Labels[I];
    }
    return "?" + Text(G);
  }

  // A file of Type: its expression (none when empty), then Payload.
  fvbuild::File FileOf(const std::string &Label, uint8_t Type, const std::string &Depex,
                       std::vector<fvbuild::Section> Payload) {
    fvbuild::File F;
    F.Name = File(Label);
    F.Type = Type;
    if (!Depex.empty())
      F.Sections.push_back(fvbuild::Leaf(EFI_SECTION_DXE_DEPEX, DepexOf(Depex)));
    F.Sections.insert(F.Sections.end(), Payload.begin(), Payload.end());
    return F;
  }
  // A driver file: the probe image, its label as user-interface name.
  fvbuild::File Driver(const std::string &Label, const std::string &Depex) {
    return FileOf(Label, EFI_FV_FILETYPE_DRIVER, Depex,
                  {fvbuild::Leaf(EFI_SECTION_PE32, Probe), fvbuild::UserInterface(Label)});
  }
  // A volume-image file holding the volume Inner.
  fvbuild::File VolumeImage(const std::string &Label, const Bytes &Inner,
                            const std::string &Depex) {
    return FileOf(Label, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, Depex,
                  {fvbuild::Leaf(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, Inner)});
  }
  fvbuild::File Apriori(std::initializer_list<std::string> Names) {
    Bytes Raw;
    for (const std::string &N : Names) {
      EFI_GUID G = File(N);
      Raw.insert(Raw.end(), (const uint8_t *)&G, (const uint8_t *)&G + sizeof G);
    }
    fvbuild::File F;
    F.Name = gEfiAprioriGuid;
    F.Type = EFI_FV_FILETYPE_FREEFORM;
    F.Sections.push_back(fvbuild::Leaf(EFI_SECTION_RAW, Raw));
    return F;
  }
  static Bytes Volume(std::optional<uint8_t> Name, std::vector<fvbuild::File> Files) {
    fvbuild::Volume V;
    if (Name)
      V.Name = VolumeName(*Name);
    V.Files = std::move(Files);
    return Build(V);
  }

  // Starts the core through its section-extraction step with Volumes in
  // HOBs of their own (and Extra HOBs behind them), installs the probe
  // protocol, and lists the volumes.
  void Start(std::vector<Bytes> Volumes, std::function<void(emu::HobBuilder &)> Extra = nullptr) {
    Board.HandOffSize = 8ULL << 20;
    Board.ExtraHobs = [Volumes, Extra](emu::HobBuilder &B) {
      for (const Bytes &V : Volumes) {
        uint64_t Base = B.AllocatePages((V.size() + 0xFFF) / 0x1000, EfiBootServicesData);
        memcpy((void *)Base, V.data(), V.size());
        B.AddFirmwareVolume(Base, V.size());
      }
      if (Extra)
        Extra(B);
    };
    StartCore(STARTUP_STEP_SECTION_EXTRACTION);
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(InstallProtocolInterface(&Handle, &kProbeGuid, EFI_NATIVE_INTERFACE, &ProbeProtocol),
              EFI_SUCCESS);
    CoreInitializeDispatcher();
  }

  std::vector<std::string> Order() const {
    std::vector<std::string> Out;
    for (const Started &S : Runs)
      Out.push_back(S.Label);
    return Out;
  }

  // The discovered entries of a label, in discovery order.
  std::vector<const DriverEntry *> EntriesOf(const std::string &Label) {
    std::vector<const DriverEntry *> Out;
    EFI_GUID Name = File(Label);
    const LIST_ENTRY *List = DiscoveredDriverList();
    for (const LIST_ENTRY *Link = List->ForwardLink; Link != List; Link = Link->ForwardLink) {
      const DriverEntry *E = BASE_CR(Link, DriverEntry, Link);
      if (memcmp(&E->FileName, &Name, sizeof Name) == 0)
        Out.push_back(E);
    }
    return Out;
  }
  const DriverEntry *EntryOf(const std::string &Label) {
    std::vector<const DriverEntry *> All = EntriesOf(Label);
    EXPECT_EQ(All.size(), 1u) << Label;
    return All.empty() ? nullptr : All[0];
  }

  static EFI_STATUS EFIAPI Entered(IMAGE_PROBE_PROTOCOL *, EFI_HANDLE Image, EFI_SYSTEM_TABLE *) {
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
    if (HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded) != EFI_SUCCESS)
      return EFI_LOAD_ERROR;
    std::optional<EFI_GUID> Name = FileNameIn(Loaded->FilePath);
    if (!Name)
      return EFI_LOAD_ERROR;
    std::string Label = gTest->LabelOf(*Name);
    gTest->Runs.push_back({Label, Image, Loaded->DeviceHandle});
    auto It = gTest->Actions.find(Label);
    return It == gTest->Actions.end() ? EFI_SUCCESS : It->second(Loaded->DeviceHandle, *Name);
  }

  static Action Installs(uint8_t Protocol) {
    return [Protocol](EFI_HANDLE, const EFI_GUID &) {
      EFI_HANDLE Handle = nullptr;
      EFI_GUID G = ProtocolGuid(Protocol);
      return InstallProtocolInterface(&Handle, &G, EFI_NATIVE_INTERFACE, nullptr);
    };
  }

  static constexpr EFI_GUID kProbeGuid = IMAGE_PROBE_PROTOCOL_GUID;
  IMAGE_PROBE_PROTOCOL ProbeProtocol = {Entered};
  Bytes Probe;
  std::vector<std::string> Labels;
  std::vector<Started> Runs;
  std::map<std::string, Action> Actions;
};

using Names = std::vector<std::string>;

// The progress codes that open a driver's entry, as many as StartImage calls.
size_t DriverStarts() {
  size_t Count = 0;
  for (const emu::StatusCodeRecord &C : emu::Machine::Current().StatusCodes())
    Count += C.Type == kProgress && C.Value == kDriverInitBegin;
  return Count;
}

// ---- Expressions and order ------------------------------------------------------------

// A driver waiting for a protocol that a later driver installs starts in
// the pass after it; each started image is announced by a pair of
// progress codes that carry its handle.
TEST_F(DispatcherTest, APushWaitsForTheDriverThatInstallsItsProtocol) {
  Actions["producer"] = Installs(1);
  Start({Volume(1, {Driver("waiter", "PUSH " + Text(ProtocolGuid(1)) + " END"),
                    Driver("producer", "TRUE END"),
                    Driver("never", "PUSH " + Text(ProtocolGuid(2)) + " END")})});
  EXPECT_EQ(CoreDispatcher(), EFI_SUCCESS);
  EXPECT_EQ(Order(), (Names{"producer", "waiter"}));
  const DriverEntry *Never = EntryOf("never");
  EXPECT_TRUE(Never->Dependent && !Never->Scheduled && !Never->Initialized);
  EXPECT_TRUE(EntryOf("waiter")->Initialized && EntryOf("waiter")->Report.Started);
  // The found PUSH was rewritten in the entry's copy.
  EXPECT_EQ(EntryOf("waiter")->Depex[0], 0xFF);

  std::vector<std::pair<uint32_t, EFI_HANDLE>> Pairs;
  for (const emu::StatusCodeRecord &C : emu::Machine::Current().StatusCodes()) {
    if (C.Type != kProgress || (C.Value != kDriverInitBegin && C.Value != kDriverInitEnd))
      continue;
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(C.Data.size(), sizeof Handle);
    memcpy(&Handle, C.Data.data(), sizeof Handle);
    Pairs.push_back({C.Value, Handle});
  }
  ASSERT_EQ(Runs.size(), 2u);
  EXPECT_EQ(Pairs, (std::vector<std::pair<uint32_t, EFI_HANDLE>>{{kDriverInitBegin, Runs[0].Image},
                                                                 {kDriverInitEnd, Runs[0].Image},
                                                                 {kDriverInitBegin, Runs[1].Image},
                                                                 {kDriverInitEnd, Runs[1].Image}}));
}

// The walk's verdict on a file's expression beside what the dispatcher did
// with the file. An expression the walk finds malformed never starts its
// file (unless the a-priori file names it, which asks nothing of the
// expression); a well-formed one starts once it holds, and BEFORE or AFTER
// a file that runs is well-formed whatever follows the file's name, but
// not one byte short of it: a GUID operand is whole or cut off. The
// found-PUSH mark is the dispatcher's own, written into its copy: a file
// that carries it itself is malformed, wherever the mark stands.
TEST_F(DispatcherTest, TheWalksVerdictBesideWhatTheDispatcherDid) {
  Actions["producer"] = Installs(1);
  const std::string Push1 = "PUSH " + Text(ProtocolGuid(1)) + " ",
                    Push2 = "PUSH " + Text(ProtocolGuid(2)) + " ", X = Text(File("X")) + " ";
  auto Cat = [](Bytes A, const Bytes &B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
  };
  auto Marked = [](Bytes Depex, size_t At) {
    Depex.at(At) = DEPEX_SATISFIED_PUSH;
    return Depex;
  };
  // The expression without its last byte: a GUID one byte short of whole.
  auto OneShort = [](Bytes Depex) {
    Depex.pop_back();
    return Depex;
  };
  const Bytes Cut = {EFI_DEP_PUSH, 1, 2, 3};
  struct Case {
    const char *Label;
    Bytes Depex;
    DEPEX_SHAPE Shape;
    bool Starts;
  } const Cases[] = {
      {"a found PUSH", DepexOf(Push1 + "END"), DepexWellFormed, true},
      {"values left below the result", DepexOf(Push1 + "TRUE END"), DepexWellFormed, true},
      {"a FALSE result above a TRUE", DepexOf("TRUE FALSE END"), DepexWellFormed, false},
      {"a PUSH nobody answers", DepexOf(Push2 + "END"), DepexWellFormed, false},
      {"bytes after END", Cat(DepexOf("TRUE END"), {0x0A, DEPEX_SATISFIED_PUSH}), DepexWellFormed,
       true},
      {"SOR first, then Schedule", DepexOf("SOR TRUE END"), DepexWellFormed, true},
      {"AFTER a file, then TRUE END", DepexOf("AFTER " + X + "TRUE END"), DepexScheduledAround,
       true},
      {"AFTER a file, no END", DepexOf("AFTER " + X), DepexScheduledAround, true},
      {"BEFORE a file, then a byte no opcode", Cat(DepexOf("BEFORE " + X), {0x0A}),
       DepexScheduledAround, true},
      {"BEFORE a file, no END", DepexOf("BEFORE " + X), DepexScheduledAround, true},
      {"BEFORE cut off", {EFI_DEP_BEFORE, 1, 2, 3}, DepexGuidCutOff, false},
      {"BEFORE a file one byte short", OneShort(DepexOf("BEFORE " + X)), DepexGuidCutOff, false},
      {"AFTER a file one byte short", OneShort(DepexOf("AFTER " + X)), DepexGuidCutOff, false},
      {"a PUSH cut off", Cat(DepexOf("TRUE"), Cut), DepexGuidCutOff, false},
      {"a PUSH one byte short at the end", OneShort(DepexOf("TRUE " + Push1)), DepexGuidCutOff,
       false},
      {"underflow at OR", DepexOf(Push1 + "OR END"), DepexUnderflow, false},
      {"underflow at END", DepexOf("END"), DepexUnderflow, false},
      {"no END", DepexOf(Push1 + "TRUE AND"), DepexNoEnd, false},
      {"SOR alone", DepexOf("SOR"), DepexNoEnd, false},
      {"SOR past the first byte", DepexOf("TRUE SOR END"), DepexSchedulingNotFirst, false},
      {"AFTER past the first byte", DepexOf("TRUE AFTER " + X + "END"), DepexSchedulingNotFirst,
       false},
      {"a byte no opcode", Cat({0x0A}, DepexOf("TRUE END")), DepexNotAnOpcode, false},
      {"the mark first", Marked(DepexOf(Push2 + "END"), 0), DepexNotAnOpcode, false},
      {"the mark after a found PUSH", Marked(DepexOf(Push1 + Push2 + "AND END"), 17),
       DepexNotAnOpcode, false},
      {"the mark after SOR", Marked(DepexOf("SOR " + Push2 + "END"), 1), DepexNotAnOpcode, false},
      {"underflow, named by the a-priori file", DepexOf("OR END"), DepexUnderflow, true},
  };
  std::vector<fvbuild::File> Files = {Apriori({"underflow, named by the a-priori file"}),
                                      Driver("producer", "TRUE END"), Driver("X", "TRUE END")};
  for (const Case &C : Cases) {
    fvbuild::File F = Driver(C.Label, "");
    F.Sections.insert(F.Sections.begin(), fvbuild::Leaf(EFI_SECTION_DXE_DEPEX, C.Depex));
    Files.push_back(F);
  }
  Start({Volume(1, Files)});
  EXPECT_EQ(CoreDispatcher(), EFI_SUCCESS);
  // Schedule lets SOR's files wait for their expressions: the marked one
  // waits for ever.
  for (const char *Label : {"SOR first, then Schedule", "the mark after SOR"}) {
    EFI_GUID Name = File(Label);
    EXPECT_EQ(gDxeServices.Schedule(EntryOf(Label)->FvHandle, &Name), EFI_SUCCESS);
  }
  CoreDispatcher();
  std::vector<std::string> Ran = Order();
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Label);
    const DriverEntry *E = EntryOf(C.Label);
    ASSERT_NE(E, nullptr);
    DEPEX_WALK Walk;
    WalkDepex(C.Depex.data(), C.Depex.size(), &Walk);
    EXPECT_EQ(Walk.Shape, C.Shape);
    // The dispatcher read the file by the same walk.
    EXPECT_TRUE(E->Report.DepexRead);
    EXPECT_EQ(E->Report.DepexWalk.Shape, C.Shape);
    EXPECT_EQ(E->Report.DepexWalk.Stop, Walk.Stop);
    bool Started = std::find(Ran.begin(), Ran.end(), C.Label) != Ran.end();
    EXPECT_EQ(Started, C.Starts);
  }
}

// SOR: the driver waits until Schedule names it; the next pass then
// evaluates and starts it. Schedule finds only entries that wait for it.
TEST_F(DispatcherTest, SorWaitsForScheduleThenStartsInTheNextPass) {
  std::vector<EFI_STATUS> Answers;
  Actions["scheduler"] = [&](EFI_HANDLE Volume, const EFI_GUID &) {
    EFI_GUID Requested = File("requested"), Unknown = File("unknown"), Self = File("scheduler");
    Answers.push_back(gDxeServices.Schedule(Volume, &Requested));
    Answers.push_back(gDxeServices.Schedule(Volume, &Requested)); // no longer Unrequested
    Answers.push_back(gDxeServices.Schedule(Volume, &Unknown));
    Answers.push_back(gDxeServices.Schedule(Volume, &Self));
    Answers.push_back(gDxeServices.Schedule(nullptr, &Requested));
    return EFI_SUCCESS;
  };
  Start({Volume(1, {Driver("requested", "SOR TRUE END"), Driver("scheduler", "TRUE END"),
                    Driver("not requested", "SOR TRUE END")})});
  EXPECT_TRUE(EntryOf("requested")->Unrequested);
  EXPECT_EQ(CoreDispatcher(), EFI_SUCCESS);
  EXPECT_EQ(Order(), (Names{"scheduler", "requested"}));
  EXPECT_EQ(Answers, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_NOT_FOUND, EFI_NOT_FOUND,
                                              EFI_NOT_FOUND, EFI_NOT_FOUND}));
  EXPECT_TRUE(EntryOf("not requested")->Unrequested);
}

// BEFORE and AFTER drivers run just before and just after the driver they
// name, in discovery order among themselves; never on their own.
TEST_F(DispatcherTest, BeforeAndAfterRunAroundTheirDriverAndNeverAlone) {
  std::string X = Text(File("X")), Y = Text(File("Y"));
  Start({Volume(1, {Driver("after X", "AFTER " + X), Driver("before X 1", "BEFORE " + X),
                    Driver("X", "TRUE END"), Driver("before X 2", "BEFORE " + X),
                    Driver("before Y", "BEFORE " + Y), Driver("after Y", "AFTER " + Y),
                    Driver("Y", "PUSH " + Text(ProtocolGuid(9)) + " END")})});
  EXPECT_EQ(CoreDispatcher(), EFI_SUCCESS);
  EXPECT_EQ(Order(), (Names{"before X 1", "before X 2", "X", "after X"}));
  EXPECT_TRUE(EntryOf("before Y")->Before && EntryOf("before Y")->Dependent);
  EXPECT_TRUE(EntryOf("after Y")->After && EntryOf("after Y")->Dependent);
}

// The a-priori file queues its drivers in its order, their expressions
// not consulted, before anything is evaluated; a name of another volume is
// not queued by it; a name listed twice is queued once.
TEST_F(DispatcherTest, AprioriDriversRunFirstInTheFilesOrder) {
  Start({Volume(1, {Driver("A", "FALSE END"), Driver("B", "FALSE END"), Driver("C", "FALSE END"),
                    Driver("D", "TRUE END"), Apriori({"C", "B", "other", "C", "A", "B"})}),
         Volume(2, {Driver("other", "FALSE END")})});
  EXPECT_EQ(CoreDispatcher(), EFI_SUCCESS);
  EXPECT_EQ(Order(), (Names{"C", "B", "A", "D"}));
  EXPECT_FALSE(EntryOf("other")->Scheduled || EntryOf("other")->Initialized);
}

// A second volume with the name of one already seen is neither recorded
// nor dispatched.
TEST_F(DispatcherTest, AVolumeWithTheNameOfAnotherIsNotDispatched) {
  Start({Volume(1, {Driver("first", "TRUE END")}), Volume(1, {Driver("copy", "TRUE END")}),
         Volume(std::nullopt, {Driver("unnamed 1", "TRUE END")}),
         Volume(std::nullopt, {Driver("unnamed 2", "TRUE END")})});
  EXPECT_EQ(CoreDispatcher(), EFI_SUCCESS);
  EXPECT_EQ(Order(), (Names{"first", "unnamed 1", "unnamed 2"}));
  EXPECT_TRUE(EntriesOf("copy").empty());
}

// Dispatch with nothing queued and nothing ready: EFI_NOT_FOUND, and the
// dispatch group is not signalled; a pass that starts a driver signals it.
int gDispatchSignals = 0;
void EFIAPI CountDispatchSignal(EFI_EVENT, VOID *) {
  ++gDispatchSignals;
}

TEST_F(DispatcherTest, DispatchWithNothingToDoSignalsNoGroup) {
  Start({Volume(1, {Driver("waits", "PUSH " + Text(ProtocolGuid(3)) + " END")})});
  EFI_EVENT Member;
  ASSERT_EQ(CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountDispatchSignal, nullptr,
                          &gEfiEventDxeDispatchGuid, &Member),
            EFI_SUCCESS);
  EXPECT_EQ(CoreDispatcher(), EFI_NOT_FOUND);
  EXPECT_EQ(gDispatchSignals, 0);

  EFI_HANDLE Handle = nullptr;
  EFI_GUID G = ProtocolGuid(3);
  ASSERT_EQ(InstallProtocolInterface(&Handle, &G, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(CoreDispatcher(), EFI_SUCCESS);
  EXPECT_EQ(Order(), Names{"waits"});
  EXPECT_GE(gDispatchSignals, 1);
}

// A driver's entry calling Dispatch while it runs is refused.
TEST_F(DispatcherTest, DispatchFromADriverEntryIsAlreadyStarted) {
  EFI_STATUS Inner = EFI_SUCCESS;
  Actions["reenters"] = [&](EFI_HANDLE, const EFI_GUID &) {
    Inner = gDxeServices.Dispatch();
    return EFI_SUCCESS;
  };
  Start({Volume(1, {Driver("reenters", "TRUE END")})});
  EXPECT_EQ(CoreDispatcher(), EFI_SUCCESS);
  EXPECT_EQ(Inner, EFI_ALREADY_STARTED);
}

// Entry failures are not the dispatcher's: the driver counts as done, its
// status kept for reports only.
TEST_F(DispatcherTest, AFailingEntryIsInitializedWithItsStatusKept) {
  Actions["fails"] = [](EFI_HANDLE, const EFI_GUID &) { return EFI_DEVICE_ERROR; };
  Start({Volume(1, {Driver("fails", "TRUE END"), Driver("fine", "TRUE END")})});
  EXPECT_EQ(CoreDispatcher(), EFI_SUCCESS);
  EXPECT_EQ(Order(), (Names{"fails", "fine"}));
  EXPECT_TRUE(EntryOf("fails")->Initialized);
  EXPECT_EQ(EntryOf("fails")->Report.StartStatus, EFI_DEVICE_ERROR);
}

// A driver without an expression waits for every required architectural
// protocol (here: they never come).
TEST_F(DispatcherTest, ADriverWithoutAnExpressionWaitsForTheArchitecturalProtocols) {
  Start({Volume(1, {Driver("no expression", ""), Driver("true", "TRUE END")})});
  EXPECT_EQ(CoreDispatcher(), EFI_SUCCESS);
  EXPECT_EQ(Order(), Names{"true"});
  const DriverEntry *E = EntryOf("no expression");
  EXPECT_EQ(E->Depex, nullptr);
  EXPECT_TRUE(E->Dependent);
}

// ---- Volume images ---------------------------------------------------------------------

// Without an expression a volume image becomes a volume while its volume
// is listed; with one it waits like a driver; one that the earlier phase
// already extracted (a type-9 HOB names it in this volume) is skipped. A
// driver's entry can produce a volume, whose drivers join the same run.
TEST_F(DispatcherTest, VolumeImagesAtOnceByExpressionAndNotTwice) {
  Bytes Produced = Volume(6, {Driver("produced", "TRUE END")});
  Actions["producer"] = [&](EFI_HANDLE, const EFI_GUID &) {
    Installs(1)(nullptr, {});
    EFI_HANDLE Handle;
    return gDxeServices.ProcessFirmwareVolume(Produced.data(), Produced.size(), &Handle);
  };
  Bytes Outer =
      Volume(1, {Driver("producer", "TRUE END"),
                 VolumeImage("at once", Volume(2, {Driver("inner 1", "TRUE END")}), ""),
                 VolumeImage("waits", Volume(3, {Driver("inner 2", "TRUE END")}),
                             "PUSH " + Text(ProtocolGuid(1)) + " END"),
                 VolumeImage("extracted", Volume(4, {Driver("inner 3", "TRUE END")}), "")});
  EFI_GUID Extracted = File("extracted");
  Start({Outer}, [Extracted](emu::HobBuilder &B) {
    auto *Hob =
        (EFI_HOB_FIRMWARE_VOLUME2 *)B.Add(EFI_HOB_TYPE_FV2, sizeof(EFI_HOB_FIRMWARE_VOLUME2));
    Hob->FvName = VolumeName(1);
    Hob->FileName = Extracted;
  });
  // Listed at once: the volume image without an expression is a volume
  // already, its driver discovered.
  EXPECT_EQ(EntriesOf("inner 1").size(), 1u);
  EXPECT_TRUE(EntriesOf("inner 2").empty());
  EXPECT_TRUE(EntryOf("at once")->Report.VolumeProcessed);
  EXPECT_EQ(EntryOf("at once")->Report.VolumeStatus, EFI_SUCCESS);
  EXPECT_TRUE(EntriesOf("extracted").empty());

  EXPECT_EQ(CoreDispatcher(), EFI_SUCCESS);
  EXPECT_EQ(Order(), (Names{"producer", "inner 1", "produced", "inner 2"}));
  EXPECT_TRUE(EntryOf("waits")->Initialized);
  EXPECT_EQ(EntryOf("waits")->Report.VolumeStatus, EFI_SUCCESS);
  EXPECT_TRUE(EntriesOf("inner 3").empty());
}

// The security protocol refuses one volume image: no volume, the entry is
// done all the same; the other volume image is produced.
TEST_F(DispatcherTest, TheSecurityProtocolRefusesAVolumeImage) {
  Start({Volume(1,
                {VolumeImage("refused", Volume(2, {Driver("inner 1", "TRUE END")}), "TRUE END"),
                 VolumeImage("allowed", Volume(3, {Driver("inner 2", "TRUE END")}), "TRUE END")})});
  emu::standins::StandIns().Security.FileVerdicts = {{File("refused"), EFI_SECURITY_VIOLATION}};
  ASSERT_EQ(emu::standins::InstallSecurityStandIn(gDxeCoreImageHandle, gDxeCoreST), EFI_SUCCESS);
  EXPECT_EQ(CoreDispatcher(), EFI_SUCCESS);
  EXPECT_EQ(Order(), Names{"inner 2"});
  EXPECT_TRUE(EntryOf("refused")->Initialized);
  EXPECT_EQ(EntryOf("refused")->Report.VolumeStatus, EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(EntriesOf("inner 1").empty());
}

// A driver the security protocol refuses waits for Trust; Trust unloads
// the refused image, and the next drain loads it afresh and starts it.
TEST_F(DispatcherTest, ARefusedDriverStartsAfterTrust) {
  Start({Volume(1, {Driver("refused", "TRUE END"), Driver("fine", "TRUE END")})});
  emu::standins::SecurityStandIn &Security = emu::standins::StandIns().Security;
  Security.FileVerdicts = {{File("refused"), EFI_SECURITY_VIOLATION}};
  ASSERT_EQ(emu::standins::InstallSecurityStandIn(gDxeCoreImageHandle, gDxeCoreST), EFI_SUCCESS);
  EXPECT_EQ(CoreDispatcher(), EFI_SUCCESS);
  EXPECT_EQ(Order(), Names{"fine"});
  const DriverEntry *Refused = EntryOf("refused");
  EXPECT_TRUE(Refused->Untrusted && !Refused->Scheduled && !Refused->Initialized);
  EXPECT_EQ(Refused->Report.LoadStatus, EFI_SECURITY_VIOLATION);
  EFI_HANDLE RefusedImage = Refused->ImageHandle;
  ASSERT_NE(RefusedImage, nullptr);
  EXPECT_EQ(CoreDispatcher(), EFI_NOT_FOUND); // not without Trust

  EFI_GUID Name = File("refused"), Fine = File("fine");
  EXPECT_EQ(gDxeServices.Trust(Refused->FvHandle, &Fine), EFI_NOT_FOUND);
  Security.FileVerdicts.clear();
  EXPECT_EQ(gDxeServices.Trust(Refused->FvHandle, &Name), EFI_SUCCESS);
  EXPECT_EQ(LookupImageRecord(RefusedImage), nullptr);
  EXPECT_EQ(gDxeServices.Trust(Refused->FvHandle, &Name), EFI_NOT_FOUND);
  EXPECT_EQ(CoreDispatcher(), EFI_SUCCESS);
  EXPECT_EQ(Order(), (Names{"fine", "refused"}));
  EXPECT_TRUE(Refused->Initialized);
}

// ---- The core's own file ----------------------------------------------------------------

// The volume file named as the core's module names the core's loaded
// image; a second one does not rename it.
TEST_F(DispatcherTest, TheDxeCoreFileNamesTheCoreImage) {
  EFI_GUID CoreFile = File("core");
  auto CoreFileIn = [&](uint8_t Name) {
    fvbuild::File F;
    F.Name = CoreFile;
    F.Type = EFI_FV_FILETYPE_DXE_CORE;
    F.Sections.push_back(fvbuild::UserInterface("DxeCore"));
    return Volume(Name, {F});
  };
  Start({CoreFileIn(1), CoreFileIn(2)},
        [CoreFile](emu::HobBuilder &B) { coretest::AddCoreModule(B, CoreFile); });
  ASSERT_NE(gDxeCoreImage.Info.FilePath, nullptr);
  std::optional<EFI_GUID> Named = FileNameIn(gDxeCoreImage.Info.FilePath);
  ASSERT_TRUE(Named.has_value());
  EXPECT_EQ(Text(*Named), Text(CoreFile));
  EXPECT_EQ(GetDevicePathSize(gDxeCoreImage.Info.FilePath), 24u);
  VOID *Fvb = nullptr;
  ASSERT_EQ(
      HandleProtocol(gDxeCoreImage.Info.DeviceHandle, &gEfiFirmwareVolumeBlockProtocolGuid, &Fvb),
      EFI_SUCCESS);
  EFI_GUID FirstVolume = VolumeName(1);
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  ASSERT_EQ(
      HandleProtocol(gDxeCoreImage.Info.DeviceHandle, &gEfiDevicePathProtocolGuid, (VOID **)&Path),
      EFI_SUCCESS);
  EXPECT_EQ(memcmp((const uint8_t *)Path + 4, &FirstVolume, sizeof FirstVolume), 0);
  EXPECT_EQ(CoreDispatcher(), EFI_NOT_FOUND);
}

// ---- Faults mended ---------------------------------------------------------------------

// File names repeated across volumes, each BEFORE its own name: every
// scheduling stops waiting before it looks for the drivers that name it,
// so the recursion ends.
TEST_F(DispatcherTest, BeforeChainsOverRepeatedNamesEnd) {
  std::string N = Text(File("N"));
  fvbuild::File Before = Driver("N", "BEFORE " + N);
  Start({Volume(1, {Driver("N", "TRUE END")}), Volume(2, {Before}), Volume(3, {Before})});
  EXPECT_EQ(CoreDispatcher(), EFI_SUCCESS);
  ASSERT_EQ(Runs.size(), 3u);
  std::vector<const DriverEntry *> Entries = EntriesOf("N");
  ASSERT_EQ(Entries.size(), 3u);
  EXPECT_EQ(Runs[0].Volume, Entries[2]->FvHandle);
  EXPECT_EQ(Runs[1].Volume, Entries[1]->FvHandle);
  EXPECT_EQ(Runs[2].Volume, Entries[0]->FvHandle);
}

// A native extractor for a GUID the core does not know: the payload as it
// is.
struct StoredExtractor {
  EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL Protocol = {Extract};
  static EFI_STATUS EFIAPI Extract(const EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *,
                                   const VOID *Section, VOID **Output, UINTN *OutputSize,
                                   UINT32 *Authentication) {
    EFI_GUID Guid;
    GuidedSectionGuid(Section, &Guid);
    const UINT8 *Payload;
    UINT32 Size;
    UINT16 Attributes;
    if (!GuidedSectionPayload(Section, &Guid, 0, &Payload, &Size, &Attributes))
      return EFI_VOLUME_CORRUPTED;
    *Output = AllocateCopyPool(Size == 0 ? 1 : Size, Payload);
    *OutputSize = Size;
    *Authentication = 0;
    return *Output != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  }
};

// An expression inside a GUID-defined section waits for its extractor; a
// driver the a-priori file started meanwhile is not started again when
// the extractor comes and the expression can be read.
TEST_F(DispatcherTest, AStartedDriverIsNotScheduledAgainWhenItsExpressionBecomesReadable) {
  static StoredExtractor Extractor;
  EFI_GUID Format = MakeGuid(0xE0E00000, 1);
  static EFI_GUID Published;
  Published = Format;
  Actions["extractor"] = [Format](EFI_HANDLE, const EFI_GUID &) {
    // A decoder is published as a configuration table that names its
    // format, and as the extraction protocol under that GUID.
    EFI_STATUS Status = gBootServices.InstallConfigurationTable(&Published, &Published);
    if (EFI_ERROR(Status))
      return Status;
    EFI_HANDLE Handle = nullptr;
    return InstallProtocolInterface(&Handle, &Format, EFI_NATIVE_INTERFACE, &Extractor.Protocol);
  };
  auto Wrapped = [&](const std::string &Label) {
    fvbuild::File F = Driver(Label, "");
    F.Sections.insert(
        F.Sections.begin(),
        fvbuild::Guided(Format, {fvbuild::Leaf(EFI_SECTION_DXE_DEPEX, DepexOf("TRUE END"))}));
    return F;
  };
  Start({Volume(1, {Wrapped("a-priori"), Wrapped("waits"), Driver("extractor", "TRUE END"),
                    Apriori({"a-priori"})})});
  EXPECT_TRUE(EntryOf("waits")->DepexProtocolError);
  EXPECT_EQ(CoreDispatcher(), EFI_SUCCESS);
  EXPECT_EQ(Order(), (Names{"a-priori", "extractor", "waits"}));
  EXPECT_FALSE(EntryOf("a-priori")->DepexProtocolError);
  // StartImage was called once per driver: a second start of the a-priori
  // driver's image would be refused, and leave its own progress codes.
  EXPECT_EQ(EntryOf("a-priori")->Report.StartStatus, EFI_SUCCESS);
  EXPECT_EQ(DriverStarts(), 3u);
}

// BEFORE or AFTER with less than a whole file name: no flag is set, the
// expression is evaluated like any other and fails.
TEST_F(DispatcherTest, ACutShortBeforeIsNoBefore) {
  fvbuild::File Short = Driver("short", "");
  Short.Sections.insert(Short.Sections.begin(),
                        fvbuild::Leaf(EFI_SECTION_DXE_DEPEX, Bytes{EFI_DEP_BEFORE, 1, 2, 3, 4}));
  Start({Volume(1, {Short, Driver("X", "TRUE END")})});
  EXPECT_EQ(CoreDispatcher(), EFI_SUCCESS);
  EXPECT_EQ(Order(), Names{"X"});
  EXPECT_FALSE(EntryOf("short")->Before);
  EXPECT_TRUE(EntryOf("short")->Dependent);
}

// Volume sections that hold no whole volume: too short for a header, or
// shorter than the length their header claims. Nothing is produced.
TEST_F(DispatcherTest, AVolumeSectionShorterThanItsVolumeIsRefused) {
  Bytes Inner = Volume(2, {Driver("inner", "TRUE END")});
  Bytes Cut(Inner.begin(), Inner.begin() + Inner.size() / 2);
  Bytes Tiny(Inner.begin(), Inner.begin() + 16);
  Start({Volume(1, {VolumeImage("cut", Cut, ""), VolumeImage("tiny", Tiny, "TRUE END")})});
  EXPECT_EQ(EntryOf("cut")->Report.VolumeStatus, EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(CoreDispatcher(), EFI_SUCCESS);
  EXPECT_EQ(EntryOf("tiny")->Report.VolumeStatus, EFI_VOLUME_CORRUPTED);
  EXPECT_TRUE(Runs.empty());
}

// A type-9 HOB too short to hold the file name is not read: the bytes
// behind it (the next HOB's header) would complete the name.
TEST_F(DispatcherTest, ATypeNineHobTooShortForItsNamesIsNotRead) {
  // The file name's last eight bytes are the header of the GUID HOB that
  // follows the short HOB: type 4, length 0x20.
  EFI_GUID Name = File("volume image");
  const uint8_t NextHeader[8] = {EFI_HOB_TYPE_GUID_EXTENSION, 0, 0x20, 0, 0, 0, 0, 0};
  memcpy(Name.Data4, NextHeader, sizeof NextHeader);
  fvbuild::File F = VolumeImage("volume image", Volume(2, {Driver("inner", "TRUE END")}), "");
  F.Name = Name;
  Start({Volume(1, {F})}, [Name](emu::HobBuilder &B) {
    constexpr uint16_t kShort = 0x30;
    uint8_t *Hob = (uint8_t *)B.Add(EFI_HOB_TYPE_FV2, kShort);
    EFI_GUID Outer = VolumeName(1);
    memcpy(Hob + 0x18, &Outer, sizeof Outer);
    memcpy(Hob + 0x28, &Name, 8);
    uint64_t Data = 0;
    B.AddGuid(MakeGuid(0xA0A00000, 1), &Data, sizeof Data);
  });
  EXPECT_EQ(CoreDispatcher(), EFI_SUCCESS);
  EXPECT_EQ(Order(), Names{"inner"});
}

// Parser fault class: a nested volume deeper than the limit. Volume images
// are opened VOLUME_MAX_NESTING volumes deep and no deeper: the one in the
// deepest volume is refused, and nothing in it is dispatched.
class VolumeNestingTest : public DispatcherTest, public ::testing::WithParamInterface<int> {};

TEST_P(VolumeNestingTest, ANestedVolumeDeeperThanTheLimitIsRefused) {
  const int Depth = GetParam();
  // Depth volumes, each but the deepest holding the next in a volume image.
  Bytes Inner = Volume((uint8_t)Depth, {Driver("deepest", "TRUE END")});
  for (int Level = Depth - 1; Level >= 1; --Level)
    Inner = Volume((uint8_t)Level, {VolumeImage("image " + std::to_string(Level), Inner, "")});
  Start({Inner});
  const bool Allowed = Depth <= VOLUME_MAX_NESTING;
  // Nothing to start is what a dispatch without drivers says.
  EXPECT_EQ(CoreDispatcher(), Allowed ? EFI_SUCCESS : EFI_NOT_FOUND);
  EXPECT_EQ(Order(), Allowed ? Names{"deepest"} : Names{});
  for (int Level = 1; Level < Depth; ++Level) {
    std::string Label = "image " + std::to_string(Level);
    if (Level > VOLUME_MAX_NESTING) {
      EXPECT_TRUE(EntriesOf(Label).empty()) << Level;
      continue;
    }
    ASSERT_NE(EntryOf(Label), nullptr) << Level;
    EXPECT_EQ(EntryOf(Label)->Report.VolumeStatus,
              Level < VOLUME_MAX_NESTING ? EFI_SUCCESS : EFI_UNSUPPORTED)
        << Level;
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, VolumeNestingTest,
                         ::testing::Values(2, VOLUME_MAX_NESTING, VOLUME_MAX_NESTING + 1, 40));

} // namespace
