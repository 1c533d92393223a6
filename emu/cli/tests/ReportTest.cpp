// The words of a run's end: status codes by class, subclass and operation,
// the outcome table every exit status comes from, and the words for what
// makes a dependency expression one that can never hold.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "emu/DispatchReport.h"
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

// The dispatcher's walk of an expression, in the report's words: where it
// found the expression malformed and why; nothing for a well-formed one,
// or one that only schedules its file around another, whatever follows
// the file's name. In the expressions, G stands for a GUID's 16 bytes.
TEST(DispatchReport, TheWalksVerdictInWords) {
  struct Case {
    std::vector<int> Bytes; // -1: a GUID
    const char *Fault;
  };
  constexpr int G = -1;
  const Case Cases[] = {
      {{0x02, G, 0x08}, ""},                      // PUSH END
      {{0x02, G, 0x02, G, 0x03, 0x05, 0x08}, ""}, // PUSH PUSH AND NOT END
      {{0x06, 0x07, 0x04, 0x08}, ""},             // TRUE FALSE OR END
      {{0x09, 0x02, G, 0x08}, ""},                // SOR PUSH END
      {{0x01, G, 0x08}, ""},                      // AFTER a file
      {{0x00, G, 0x08, 0x03}, ""},                // BEFORE a file; what follows END is not read
      {{0xFF, G, 0x08}, "opcode 0xFF at byte 0"}, // the evaluator's own mark is no opcode
      {{0x02, G, 0x0A, 0x08}, "opcode 0x0A at byte 17"},
      {{}, "no END"},
      {{0x02, G}, "no END"},
      {{0x09}, "no END"},
      {{0x01, G}, ""},
      {{0x02, 0x11, 0x22}, "the GUID of PUSH at byte 0 is cut off by the section's end"},
      {{0x06, 0x02, 0x11}, "the GUID of PUSH at byte 1 is cut off by the section's end"},
      {{0x00, 0x11}, "the GUID of BEFORE at byte 0 is cut off by the section's end"},
      {{0x03, 0x08}, "stack underflow: AND at byte 0"},
      {{0x02, G, 0x04, 0x08}, "stack underflow: OR at byte 17"},
      {{0x05, 0x08}, "stack underflow: NOT at byte 0"},
      {{0x08}, "stack underflow: END at byte 0"},
      {{0x06, 0x06, 0x08}, ""}, // values below the result are ignored
      {{0x06, 0x09, 0x08}, "SOR at byte 1, which only the first opcode may be"},
      {{0x02, G, 0x01, G, 0x08}, "AFTER at byte 17, which only the first opcode may be"},
      {{0x01, G, 0x06, 0x08}, ""},
      {{0x00, G, 0xFF}, ""},
  };
  for (const Case &C : Cases) {
    std::vector<uint8_t> Depex;
    for (int Byte : C.Bytes)
      if (Byte == G)
        Depex.insert(Depex.end(), {0xB1, 0xCC, 0xBA, 0x26, 0x42, 0x6F, 0xD4, 0x11, 0xBC, 0xE7, 0x00,
                                   0x80, 0xC7, 0x3C, 0x88, 0x81});
      else
        Depex.push_back((uint8_t)Byte);
    DEPEX_WALK Walk;
    WalkDepex(Depex.data(), Depex.size(), &Walk);
    EXPECT_EQ(DepexFault(Walk), C.Fault) << C.Fault;
  }
}

} // namespace
} // namespace emu
