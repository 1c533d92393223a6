// The driver's readings of the paths it is handed: file-path names within
// their nodes, the folder's cut, the UUID a folder's name carries, and the
// node comparison that finds a mounted image's file system.
#include <gtest/gtest.h>

#include <string>

#include "drivers/recovery/RecoveryImageBoot.h"
#include "lib/support/tests/DevicePathBytes.h"
#include "uefi/Guids.h"

namespace {

using namespace devicepathbytes;

// The pointer aims into B, so it is good only while B lives; a temporary such as
// AsPath(FilePath(...)) lasts to the end of the full expression that uses it.
const EFI_DEVICE_PATH_PROTOCOL *AsPath(const Bytes &B) {
  return (const EFI_DEVICE_PATH_PROTOCOL *)B.data();
}

// Appends one node's name at offset 0 of a Capacity-character text prefilled with '?', asks for no
// start offset, and keeps only the Length characters the call reports as written.
std::u16string Appended(const Bytes &Node, size_t Capacity = 64) {
  std::u16string Text(Capacity, u'?');
  UINTN Length = AppendFilePathName(Text.data(), 0, Capacity, AsPath(Node), nullptr);
  return Text.substr(0, Length);
}

TEST(PolicyPaths, NamesAreReadWithinTheirNode) {
  EXPECT_EQ(Appended(FilePath(u"\\System\\boot.efi")), u"\\System\\boot.efi");
  // No terminator: the name ends with the node.
  Bytes Unterminated = Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {'a', 0, 'b', 0});
  // The first node holds "ab" with no zero and "zz" follows in a second node; getting "ab" alone
  // shows the name stops at the first node's length instead of running on into the next node.
  EXPECT_EQ(Appended(Cat({Unterminated, FilePath(u"zz")})), u"ab");
  // An odd byte at the node's end is no character; a bare header no name.
  EXPECT_EQ(Appended(Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {'a', 0, 'b'})), u"a");
  EXPECT_EQ(Appended(Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {})), u"");
  // The text never grows past its room.
  EXPECT_EQ(Appended(FilePath(u"\\abcdef"), 3), u"\\ab");
}

// Names of later nodes go behind the text so far, with one backslash
// between them; the name to open starts behind it.
TEST(PolicyPaths, NamesOfSeveralNodesJoinAsOnePath) {
  // Second is appended behind First; Joined is the text after both calls and SecondStart the
  // offset the second call reports for where its name begins.
  struct Case {
    std::u16string First, Second, Joined;
    size_t SecondStart;
  };
  // Traced: "\\System" has 7 characters, so a separator goes to index 7 and boot.efi starts at 8;
  // a First already ending in a backslash gets none added and the start is still 8; a Second with
  // its own leading backslash uses it as the separator and starts on it, at 7; an empty First
  // takes no separator.
  const Case Cases[] = {
      {u"\\System", u"boot.efi", u"\\System\\boot.efi", 8},
      {u"\\System\\", u"boot.efi", u"\\System\\boot.efi", 8},
      {u"\\System", u"\\boot.efi", u"\\System\\boot.efi", 7},
      {u"", u"boot.efi", u"boot.efi", 0},
  };
  for (const Case &C : Cases) {
    std::u16string Text(32, u'?');
    // 99 is no offset these calls could report, so the check below shows the first call writes
    // Start, with 0, the offset it appended at.
    UINTN Start = 99;
    UINTN Length = AppendFilePathName(Text.data(), 0, 32, AsPath(FilePath(C.First)), &Start);
    EXPECT_EQ(Start, 0u);
    Length = AppendFilePathName(Text.data(), Length, 32, AsPath(FilePath(C.Second)), &Start);
    EXPECT_EQ(Text.substr(0, Length), C.Joined);
    EXPECT_EQ(Start, C.SecondStart);
  }
  // No room for the separator: none is written.
  std::u16string Text(2, u'?');
  UINTN Length = AppendFilePathName(Text.data(), 0, 2, AsPath(FilePath(u"ab")), nullptr);
  // "ab" fills the 2-character text, so the second call has room for neither separator nor name
  // and reports the length unchanged.
  EXPECT_EQ(AppendFilePathName(Text.data(), Length, 2, AsPath(FilePath(u"c")), nullptr), 2u);
}

TEST(PolicyPaths, TheFolderIsCutAtTheLastBackslash) {
  struct Case {
    std::u16string Text, Folder;
  };
  const Case Cases[] = {
      {u"\\System\\boot.efi", u"\\System"},
      {u"\\boot.efi", u""},
      {u"boot.efi", u"boot.efi"},
      {u"\\a\\b\\", u"\\a\\b"},
      {u"", u""},
  };
  // CutAtLastBackslash returns a length: the characters before the last backslash, or the whole
  // length when there is none, so "boot.efi" stays whole and "\\a\\b\\" loses only its trailing
  // backslash.
  for (const Case &C : Cases)
    EXPECT_EQ(C.Text.substr(0, CutAtLastBackslash(C.Text.data(), C.Text.size())), C.Folder);
}

// FolderNamesUuid reads the first name, after at most one leading backslash, as 36 characters of
// UUID text in either case. A longer first name still counts, a shorter one does not even when the
// whole text is long enough, a missing first hyphen refuses the text and the fourth hyphen is not
// looked at.
TEST(PolicyPaths, AFolderNamedByAUuidsTextNamesThatUuid) {
  const EFI_GUID Named = {
      0x6A3E9F12, 0x54B7, 0x4C08, {0x9D, 0x21, 0x7E, 0x5B, 0x0C, 0x43, 0xA8, 0xF6}};
  struct Case {
    const char *Name;
    std::u16string Folder;
    bool Taken;
    EFI_GUID Uuid;
  };
  // In the last but one case a non-hex character reads as 0: "zzzzzzzz" gives a first field of 0,
  // and "9Dxx" gives the bytes 0x9D and 0x00.
  const Case Cases[] = {
      {"36 characters", u"\\6A3E9F12-54B7-4C08-9D21-7E5B0C43A8F6", true, Named},
      {"lower case, a name behind", u"\\6a3e9f12-54b7-4c08-9d21-7e5b0c43a8f6\\Boot", true, Named},
      {"no leading backslash", u"6A3E9F12-54B7-4C08-9D21-7E5B0C43A8F6", true, Named},
      {"a longer first name", u"\\6A3E9F12-54B7-4C08-9D21-7E5B0C43A8F6xyz", true, Named},
      {"35 characters", u"\\6A3E9F12-54B7-4C08-9D21-7E5B0C43A8F", false, {}},
      {"a short first name, long text", u"\\6A3E9F12-54B7\\4C08-9D21-7E5B0C43A8F6xx", false, {}},
      {"a hyphen missing", u"\\6A3E9F12054B7-4C08-9D21-7E5B0C43A8F6", false, {}},
      {"the fourth hyphen is not looked at", u"\\6A3E9F12-54B7-4C08-9D21x7E5B0C43A8F6", true,
       Named},
      {"no digits count as 0",
       u"\\zzzzzzzz-54B7-4C08-9Dxx-7E5B0C43A8F6",
       true,
       {0, 0x54B7, 0x4C08, {0x9D, 0x00, 0x7E, 0x5B, 0x0C, 0x43, 0xA8, 0xF6}}},
      {"two backslashes", u"\\\\6A3E9F12-54B7-4C08-9D21-7E5B0C43A8F6", false, {}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // A value unlike every expected UUID: a refused folder must leave it as it was, which the
    // memcmp against Before shows.
    EFI_GUID Uuid = {1, 1, 1, {1}};
    EFI_GUID Before = Uuid;
    EXPECT_EQ(FolderNamesUuid(C.Folder.data(), C.Folder.size(), &Uuid), C.Taken);
    const EFI_GUID &Expected = C.Taken ? C.Uuid : Before;
    EXPECT_EQ(memcmp(&Uuid, &Expected, sizeof Uuid), 0);
  }
}

// A vendor messaging node: the SAS GUID, then a 4-byte reserved word, 8-byte address, 8-byte LUN,
// 2-byte topology and 2-byte port, 24 bytes of fields, then Extra.
Bytes SasNode(uint64_t Address, uint64_t Lun, uint16_t Topology, uint16_t Port, uint32_t Reserved,
              const Bytes &Extra = {}) {
  return Node(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP,
              Cat({GuidBytes(gEfiSasDevicePathGuid), Le(Reserved, 4), Le(Address, 8), Le(Lun, 8),
                   Le(Topology, 2), Le(Port, 2), Extra}));
}

// An MSG_SASEX_DP node: a 4-byte id and an 8-byte EUI, then Extra.
Bytes Subtype16(uint32_t Id, uint64_t Eui, const Bytes &Extra = {}) {
  return Node(MESSAGING_DEVICE_PATH, MSG_SASEX_DP, Cat({Le(Id, 4), Le(Eui, 8), Extra}));
}

// The cases set the rule: SAS vendor nodes match on address, LUN and port, ignoring topology,
// reserved word and tail; MSG_SASEX_DP nodes match on id and EUI; the other nodes here, including
// ones too short for those fields and a vendor node of another GUID, match only when length and
// every byte agree.
TEST(PolicyPaths, NodesMatchOnTheirIdentifyingFields) {
  const EFI_GUID Other = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  struct Case {
    const char *Name;
    Bytes A, B;
    bool Match;
  };
  const Case Cases[] = {
      {"same bytes", FilePath(u"\\a"), FilePath(u"\\a"), true},
      {"other bytes", FilePath(u"\\a"), FilePath(u"\\b"), false},
      {"other lengths", FilePath(u"\\a"), FilePath(u"\\ab"), false},
      {"SAS: topology and reserved word differ", SasNode(0x5000, 1, 0x11, 2, 0),
       SasNode(0x5000, 1, 0x22, 2, 9), true},
      {"SAS: the address differs", SasNode(0x5000, 1, 0, 2, 0), SasNode(0x5001, 1, 0, 2, 0), false},
      {"SAS: the LUN differs", SasNode(0x5000, 1, 0, 2, 0), SasNode(0x5000, 2, 0, 2, 0), false},
      {"SAS: the port differs", SasNode(0x5000, 1, 0, 2, 0), SasNode(0x5000, 1, 0, 3, 0), false},
      {"SAS: longer nodes, the tails differ", SasNode(0x5000, 1, 0, 2, 0, {1}),
       SasNode(0x5000, 1, 0, 2, 0, {2}), true},
      {"a vendor node of another GUID compares all bytes",
       Node(3, MSG_VENDOR_DP, Cat({GuidBytes(Other), Bytes(24, 0)})),
       Node(3, MSG_VENDOR_DP, Cat({GuidBytes(Other), Bytes(23, 0), {1}})), false},
      {"a SAS node shorter than its fields compares all bytes",
       Node(3, MSG_VENDOR_DP, Cat({GuidBytes(gEfiSasDevicePathGuid), Bytes(20, 0), {1}})),
       Node(3, MSG_VENDOR_DP, Cat({GuidBytes(gEfiSasDevicePathGuid), Bytes(20, 0), {2}})), false},
      {"subtype 0x16: id and EUI the same, the rest not", Subtype16(1, 0x2A, {1, 2}),
       Subtype16(1, 0x2A, {3, 4}), true},
      {"subtype 0x16: the id differs", Subtype16(1, 0x2A), Subtype16(2, 0x2A), false},
      {"subtype 0x16: the EUI differs", Subtype16(1, 0x2A), Subtype16(1, 0x2B), false},
      {"subtype 0x16 shorter than 16 compares all bytes", Node(3, MSG_SASEX_DP, {1, 0, 0, 0, 5}),
       Node(3, MSG_SASEX_DP, {1, 0, 0, 0, 6}), false},
      {"short subtype 0x16, the same bytes", Node(3, MSG_SASEX_DP, {1}), Node(3, MSG_SASEX_DP, {1}),
       true},
      {"a SAS node against another type of its length", SasNode(0x5000, 1, 0, 2, 0),
       Node(4, 3, Cat({GuidBytes(gEfiSasDevicePathGuid), Bytes(24, 0)})), false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each pair is compared both ways round, so the answer must not depend on which side is the
    // mounted path; the last case gives another type and subtype the SAS GUID and length, so type
    // and subtype count too.
    EXPECT_EQ(DevicePathNodesMatch(AsPath(C.A), AsPath(C.B)), C.Match);
    EXPECT_EQ(DevicePathNodesMatch(AsPath(C.B), AsPath(C.A)), C.Match);
  }
}

// Only the first three nodes decide, the end node not being counted: a candidate with more nodes
// behind them matches, while one reaching the end, or an instance end, before its third node does
// not.
TEST(PolicyPaths, ACandidateMatchesWhenItsFirstNodesDo) {
  const Bytes Root = Node(2, 1, Cat({Le(0x0A0341D0, 4), Le(0, 4)}));
  const Bytes Disk = Subtype16(1, 0x2A);
  const Bytes Mounted = Cat({Root, Disk, FilePath(u"QIM.qim"), End()});
  EXPECT_EQ(DevicePathNodeCount(AsPath(Mounted)), 3u);
  struct Case {
    const char *Name;
    Bytes Candidate;
    bool Match;
  };
  const Case Cases[] = {
      {"the same path", Mounted, true},
      {"a node more", Cat({Root, Disk, FilePath(u"QIM.qim"), FilePath(u"x"), End()}), true},
      {"another EUI path to the same namespace",
       Cat({Root, Subtype16(1, 0x2A, {}), FilePath(u"QIM.qim"), End()}), true},
      {"ends sooner", Cat({Root, Disk, End()}), false},
      {"ends at an instance end", Cat({Root, Disk, EndInstance(), FilePath(u"QIM.qim"), End()}),
       false},
      {"another file", Cat({Root, Disk, FilePath(u"QIM.qiN"), End()}), false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(DevicePathBeginsWith(AsPath(C.Candidate), AsPath(Mounted), 3), C.Match);
  }
}

} // namespace
