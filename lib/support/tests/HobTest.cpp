// HOB lookups on synthetic lists, including damaged ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/support/Hob.h"

namespace {

// The second half of kWanted reads as the header of a 24-byte unused HOB:
// a walk that read the name of a too-short GUID HOB followed by such a HOB
// would see kWanted.
const EFI_GUID kWanted = {0x11111111, 0x2222, 0x3333, {0xFE, 0xFF, 24, 0, 0, 0, 0, 0}};
const EFI_GUID kOther = {0x11111111, 0x2222, 0x3333, {0xFE, 0xFF, 24, 0, 0, 0, 0, 1}};

// Builds a HOB list in 8-byte-aligned storage, as the earlier phase does.
class HobList {
public:
  // Appends a HOB of Length bytes (header included), starting its body
  // with as much of Name as fits, and returns its offset.
  size_t Add(UINT16 Type, UINT16 Length, const EFI_GUID *Name = nullptr, UINT8 Fill = 0) {
    size_t Offset = Bytes.size();
    size_t Size = Length < 8 ? 8 : Length;
    Bytes.resize(Offset + Size, Fill);
    EFI_HOB_GENERIC_HEADER Header = {Type, Length, 0};
    memcpy(&Bytes[Offset], &Header, sizeof(Header));
    if (Name != nullptr)
      memcpy(&Bytes[Offset + 8], Name, std::min(sizeof(*Name), Size - 8));
    return Offset;
  }
  void End() { Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8); }
  void *Start() {
    Storage.assign((Bytes.size() + 7) / 8, 0);
    memcpy(Storage.data(), Bytes.data(), Bytes.size());
    return Storage.data();
  }
  void *At(size_t Offset) { return (UINT8 *)Storage.data() + Offset; }

private:
  std::vector<UINT8> Bytes;
  std::vector<UINT64> Storage;
};

TEST(HobTest, FindsByTypeAndWalksOn) {
  HobList List;
  List.Add(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  size_t First = List.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR));
  List.Add(EFI_HOB_TYPE_CPU, sizeof(EFI_HOB_CPU));
  size_t Second = List.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR));
  List.End();
  List.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)); // past the end
  void *Start = List.Start();

  void *Hob = GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, Start);
  EXPECT_EQ(List.At(First), Hob);
  Hob = GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, GET_NEXT_HOB(Hob));
  EXPECT_EQ(List.At(Second), Hob);
  EXPECT_EQ(nullptr, GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, GET_NEXT_HOB(Hob)));
  EXPECT_EQ(nullptr, GetNextHob(EFI_HOB_TYPE_FV, Start));
  EXPECT_EQ(nullptr, GetNextHob(EFI_HOB_TYPE_CPU, nullptr));
}

TEST(HobTest, FindsGuidHobsByNameOnly) {
  HobList List;
  List.Add(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  // A GUID HOB too short for its name; read past its end, the name would
  // match (see kWanted).
  List.Add(EFI_HOB_TYPE_GUID_EXTENSION, 16, &kWanted);
  List.Add(EFI_HOB_TYPE_UNUSED, 24);
  List.Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &kOther);
  // Another HOB type carrying the wanted GUID at the same offset.
  List.Add(EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION), &kWanted);
  size_t Wanted = List.Add(EFI_HOB_TYPE_GUID_EXTENSION, 24 + 8, &kWanted, 0xAB);
  size_t Again = List.Add(EFI_HOB_TYPE_GUID_EXTENSION, 24, &kWanted);
  List.End();
  void *Start = List.Start();

  void *Hob = GetNextGuidHob(&kWanted, Start);
  ASSERT_EQ(List.At(Wanted), Hob);
  EXPECT_EQ(8, GET_GUID_HOB_DATA_SIZE(Hob));
  EXPECT_EQ(0xAB, *(UINT8 *)GET_GUID_HOB_DATA(Hob));
  EXPECT_EQ(List.At(Again), GetNextGuidHob(&kWanted, GET_NEXT_HOB(Hob)));
  const EFI_GUID Missing = {};
  EXPECT_EQ(nullptr, GetNextGuidHob(&Missing, Start));
}

// A HOB whose length is below the header's ends the walk: length 0 would
// otherwise revisit the same HOB forever, and 1 to 7 would step into it.
TEST(HobTest, ShortLengthEndsTheWalk) {
  for (UINT16 Length : {0, 1, 7}) {
    SCOPED_TRACE(Length);
    HobList List;
    List.Add(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
    List.Add(EFI_HOB_TYPE_UNUSED, Length);
    List.Add(EFI_HOB_TYPE_CPU, sizeof(EFI_HOB_CPU));
    List.Add(EFI_HOB_TYPE_GUID_EXTENSION, 24, &kWanted);
    List.End();
    void *Start = List.Start();
    EXPECT_EQ(nullptr, GetNextHob(EFI_HOB_TYPE_CPU, Start));
    EXPECT_EQ(nullptr, GetNextGuidHob(&kWanted, Start));
    EXPECT_EQ(Start, GetNextHob(EFI_HOB_TYPE_HANDOFF, Start));
  }
}

TEST(HobTest, ModuleListPointer) {
  EXPECT_EQ(nullptr, GetHobList()); // constant-initialised
  EXPECT_EQ(nullptr, GetFirstHob(EFI_HOB_TYPE_HANDOFF));
  EXPECT_EQ(nullptr, GetFirstGuidHob(&kWanted));

  HobList List;
  List.Add(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  size_t Guid = List.Add(EFI_HOB_TYPE_GUID_EXTENSION, 24, &kWanted);
  List.End();
  void *Start = List.Start();
  SetHobList(Start);
  EXPECT_EQ(Start, GetHobList());
  EXPECT_EQ(Start, GetFirstHob(EFI_HOB_TYPE_HANDOFF));
  EXPECT_EQ(List.At(Guid), GetFirstGuidHob(&kWanted));
  SetHobList(nullptr);
}

} // namespace
