// GUIDs in registry form: the fields' byte order both ways, either case
// read, and every shape that is not exactly 8-4-4-4-12 hex digits refused.
#include <gtest/gtest.h>

#include <cstring>

#include "tools/common/Guid.h"

namespace host {
namespace {

// Data1 to Data3 are numbers; Data4 is bytes in the order written.
const EFI_GUID kGuid = {
    0x0A41FA12, 0x3456, 0x789B, {0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}};

TEST(Guid, IsWrittenUpperCaseWithItsFieldsAsNumbers) {
  EXPECT_EQ(GuidText(kGuid), "0A41FA12-3456-789B-CDEF-0123456789AB");
  EXPECT_EQ(GuidText(EFI_GUID{}), "00000000-0000-0000-0000-000000000000");
}

TEST(Guid, ReadsEitherCaseOrIsRefusedLeavingTheGuidAsItWas) {
  struct Case {
    const char *Text;
    bool Ok;
  };
  const Case Cases[] = {
      {"0A41FA12-3456-789B-CDEF-0123456789AB", true},
      {"0a41fa12-3456-789b-cdef-0123456789ab", true},
      {"0a41fa12-3456-789b-cdef-0123456789a", false},   // short
      {"0a41fa12-3456-789b-cdef-0123456789abc", false}, // long
      {"0a41fa1223456-789b-cdef-0123456789ab", false},  // a digit for a hyphen
      {"-a41fa12-3456-789b-cdef-0123456789ab", false},  // a sign where a digit belongs
      {"0a41fa12--456-789b-cdef-0123456789ab", false},
      {"0a41fa12-3456-789b-cdef--123456789ab", false},
      {"+a41fa12-3456-789b-cdef-0123456789ab", false},
      {" a41fa12-3456-789b-cdef-0123456789ab", false},
      {"0a41fa12-3456-789b-cdef-0123456789ag", false},
      {"{a41fa12-3456-789b-cdef-0123456789a}", false},
      {"", false},
  };
  const EFI_GUID kBefore = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  for (const Case &C : Cases) {
    EFI_GUID G = kBefore;
    EXPECT_EQ(ParseGuid(C.Text, &G), C.Ok) << C.Text;
    EXPECT_EQ(std::memcmp(&G, C.Ok ? &kGuid : &kBefore, sizeof G), 0) << C.Text;
  }
}

} // namespace
} // namespace host
