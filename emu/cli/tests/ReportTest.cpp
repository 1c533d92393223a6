// The words of a run's end: status codes by class, subclass and operation,
// and the outcome table every exit status comes from.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "emu/cli/StatusCodeNames.h"
#include "emu/machine/Outcome.h"

namespace emu {
namespace {

TEST(StatusCodeNames, TheSameValueReadsAsProgressOrErrorByItsType) {
  struct Case {
    uint32_t Type, Value;
    const char *Expected;
  };
  const Case Cases[] = {
      {0x00000001, 0x03041000, "progress 0x03041000: Software / DXE Foundation / entry point"},
      {0x80000002, 0x03041000,
       "error (major) 0x03041000: Software / DXE Foundation / no architectural protocol"},
      {0x00000001, 0x03041001,
       "progress 0x03041001: Software / DXE Foundation / hand-off to the next phase"},
      {0x00000001, 0x03101019,
       "progress 0x03101019: Software / EFI Boot Service / ExitBootServices"},
      // Values no row names: their parts in numbers, with the known names.
      {0x40000002, 0x03051003,
       "error (minor) 0x03051003: Software / DXE Boot Service Driver / operation 0x1003"},
      {0x00000003, 0x01070002,
       "debug 0x01070002: User-Accessible Peripheral / subclass 0x07 / "
       "operation 0x0002"},
      {0x00000007, 0x7F000000,
       "type 0x00000007 0x7f000000: class 0x7f / subclass 0x00 / operation "
       "0x0000"},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(DescribeStatusCode(C.Type, C.Value), C.Expected);
}

// Each outcome has a status of its own that a process can return, and a
// name of its own for the final line.
TEST(Outcomes, StatusesAndNamesAreDistinct) {
  std::set<int> Statuses;
  std::set<std::string> Names;
  for (const OutcomeInfo &O : kOutcomes) {
    EXPECT_TRUE(Statuses.insert(O.Status).second) << O.Status;
    EXPECT_TRUE(Names.insert(O.Name).second) << O.Name;
    EXPECT_GE(O.Status, 0);
    EXPECT_LE(O.Status, 125) << "statuses above 125 are the shell's";
    EXPECT_EQ(FindOutcome(O.Status), &O);
    EXPECT_STREQ(OutcomeName(O.Kind), O.Name);
  }
  EXPECT_EQ((int)Outcome::BdsReport, 0);
  EXPECT_EQ(FindOutcome(99), nullptr);
}

} // namespace
} // namespace emu
