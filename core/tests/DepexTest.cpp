// The dependency-expression evaluator with a look-up the tests answer:
// every opcode, the truth tables, the malformed forms that must evaluate
// to FALSE, the PUSH rewrite and a driver without an expression.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/ArchProtocols.h"
#include "core/Depex.h"
#include "core/tests/CoreTestFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

EFI_GUID Guid(uint8_t N) {
  return {0xDE0E0000u + N, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, N}};
}

// A program written as opcodes, GUID operands given by number.
struct Op {
  uint8_t Code;
  int GuidNumber = -1; // -1: no operand
};
Bytes Program(std::initializer_list<Op> Ops) {
  Bytes Out;
  for (const Op &O : Ops) {
    Out.push_back(O.Code);
    if (O.GuidNumber >= 0) {
      EFI_GUID G = Guid((uint8_t)O.GuidNumber);
      const uint8_t *P = (const uint8_t *)&G;
      Out.insert(Out.end(), P, P + sizeof G);
    }
  }
  return Out;
}

// The fake look-up: the installed GUIDs, and every GUID asked for.
struct Lookups {
  std::vector<EFI_GUID> Installed;
  std::vector<EFI_GUID> Asked;
  static BOOLEAN Answer(const EFI_GUID *Protocol, VOID *Context) {
    auto *L = (Lookups *)Context;
    L->Asked.push_back(*Protocol);
    for (const EFI_GUID &G : L->Installed)
      if (memcmp(&G, Protocol, sizeof G) == 0)
        return TRUE;
    return FALSE;
  }
};

constexpr uint8_t kBefore = EFI_DEP_BEFORE, kAfter = EFI_DEP_AFTER, kPush = EFI_DEP_PUSH,
                  kAnd = EFI_DEP_AND, kOr = EFI_DEP_OR, kNot = EFI_DEP_NOT, kTrue = EFI_DEP_TRUE,
                  kFalse = EFI_DEP_FALSE, kEnd = EFI_DEP_END, kSor = EFI_DEP_SOR,
                  kSatisfied = DEPEX_SATISFIED_PUSH;

class DepexTest : public coretest::CoreTest {
protected:
  void SetUp() override { StartCore(STARTUP_STEP_MEMORY); }
  void TearDown() override { FreeDepexStack(&Stack); }

  // Evaluates an exact-size heap copy (so a read past Size is caught by
  // the sanitizer) and hands the copy back.
  BOOLEAN Evaluate(Bytes &Depex, Lookups &L) {
    uint8_t *Copy = new uint8_t[Depex.size() == 0 ? 1 : Depex.size()];
    if (!Depex.empty())
      memcpy(Copy, Depex.data(), Depex.size());
    BOOLEAN Result = EvaluateDepex(Copy, Depex.size(), Lookups::Answer, &L, &Stack);
    Depex.assign(Copy, Copy + Depex.size());
    delete[] Copy;
    return Result;
  }

  DepexStack Stack = {};
};

struct Case {
  const char *Name;
  Bytes Depex;
  std::set<int> Installed;
  BOOLEAN Expected;
};

TEST_F(DepexTest, OpcodesTruthTablesAndMalformedExpressions) {
  const Case Cases[] = {
      {"PUSH of an installed protocol", Program({{kPush, 1}, {kEnd}}), {1}, TRUE},
      {"PUSH of an absent protocol", Program({{kPush, 1}, {kEnd}}), {2}, FALSE},
      {"TRUE AND TRUE", Program({{kTrue}, {kTrue}, {kAnd}, {kEnd}}), {}, TRUE},
      {"TRUE AND FALSE", Program({{kTrue}, {kFalse}, {kAnd}, {kEnd}}), {}, FALSE},
      {"FALSE AND TRUE", Program({{kFalse}, {kTrue}, {kAnd}, {kEnd}}), {}, FALSE},
      {"FALSE AND FALSE", Program({{kFalse}, {kFalse}, {kAnd}, {kEnd}}), {}, FALSE},
      {"TRUE OR TRUE", Program({{kTrue}, {kTrue}, {kOr}, {kEnd}}), {}, TRUE},
      {"TRUE OR FALSE", Program({{kTrue}, {kFalse}, {kOr}, {kEnd}}), {}, TRUE},
      {"FALSE OR TRUE", Program({{kFalse}, {kTrue}, {kOr}, {kEnd}}), {}, TRUE},
      {"FALSE OR FALSE", Program({{kFalse}, {kFalse}, {kOr}, {kEnd}}), {}, FALSE},
      {"NOT TRUE", Program({{kTrue}, {kNot}, {kEnd}}), {}, FALSE},
      {"NOT FALSE", Program({{kFalse}, {kNot}, {kEnd}}), {}, TRUE},
      {"NOT of an absent protocol", Program({{kPush, 3}, {kNot}, {kEnd}}), {}, TRUE},
      {"two protocols ANDed", Program({{kPush, 1}, {kPush, 2}, {kAnd}, {kEnd}}), {1, 2}, TRUE},
      {"values below the result are ignored", Program({{kFalse}, {kTrue}, {kEnd}}), {}, TRUE},
      {"the top value is the result", Program({{kTrue}, {kFalse}, {kEnd}}), {}, FALSE},
      {"bytes after END are not read", Program({{kTrue}, {kEnd}, {0x0A}}), {}, TRUE},
      {"an empty expression", {}, {}, FALSE},
      {"no END", Program({{kPush, 1}}), {1}, FALSE},
      {"no END after TRUE", Program({{kTrue}}), {}, FALSE},
      {"underflow: AND on an empty stack", Program({{kAnd}, {kEnd}}), {}, FALSE},
      {"underflow: OR with one value", Program({{kTrue}, {kOr}, {kEnd}}), {}, FALSE},
      {"underflow: NOT on an empty stack", Program({{kNot}, {kEnd}}), {}, FALSE},
      {"underflow: END on an empty stack", Program({{kEnd}}), {}, FALSE},
      {"the unknown opcode 0x0A", Program({{kTrue}, {0x0A}, {kEnd}}), {}, FALSE},
      {"SOR first", Program({{kSor}, {kTrue}, {kEnd}}), {}, TRUE},
      {"SOR not first", Program({{kTrue}, {kSor}, {kEnd}}), {}, FALSE},
      {"BEFORE not first", Program({{kTrue}, {kBefore, 1}, {kEnd}}), {}, FALSE},
      {"AFTER not first", Program({{kTrue}, {kAfter, 1}, {kEnd}}), {}, FALSE},
      {"BEFORE alone ends with its operand", Program({{kBefore, 1}}), {}, FALSE},
      {"AFTER first is passed over", Program({{kAfter, 1}, {kTrue}, {kEnd}}), {}, TRUE},
      {"an already satisfied PUSH", Program({{kSatisfied, 4}, {kEnd}}), {}, TRUE},
  };
  for (const Case &C : Cases) {
    Lookups L;
    for (int N : C.Installed)
      L.Installed.push_back(Guid((uint8_t)N));
    Bytes Depex = C.Depex;
    EXPECT_EQ(Evaluate(Depex, L), C.Expected) << C.Name;
  }
}

// A GUID operand is read only when all 16 bytes are in the expression.
TEST_F(DepexTest, TruncatedOperandsAreFalseWithoutALookUp) {
  for (size_t Cut = 1; Cut < DEPEX_GUID_OPCODE_SIZE; ++Cut) {
    for (uint8_t Opcode : {kPush, kSatisfied, kBefore, kAfter}) {
      Bytes Depex = Program({{Opcode, 1}});
      Depex.resize(Cut);
      Lookups L;
      L.Installed = {Guid(1)};
      EXPECT_FALSE(Evaluate(Depex, L)) << "opcode " << (int)Opcode << ", " << Cut << " bytes";
      EXPECT_TRUE(L.Asked.empty());
    }
    Bytes Depex = Program({{kTrue}, {kPush, 1}});
    Depex.resize(1 + Cut);
    Lookups L;
    EXPECT_FALSE(Evaluate(Depex, L)) << "a PUSH after TRUE cut to " << Cut << " bytes";
    EXPECT_TRUE(L.Asked.empty());
  }
}

// Found once, a GUID is never looked up again; one not found is asked for
// on every evaluation.
TEST_F(DepexTest, AFoundPushIsRewrittenAndNotLookedUpAgain) {
  Bytes Depex = Program({{kPush, 1}, {kPush, 2}, {kOr}, {kEnd}});
  Lookups L;
  L.Installed = {Guid(1)};
  EXPECT_TRUE(Evaluate(Depex, L));
  EXPECT_EQ(Depex[0], kSatisfied);
  EXPECT_EQ(Depex[DEPEX_GUID_OPCODE_SIZE], kPush);
  EXPECT_EQ(L.Asked.size(), 2u);

  L.Asked.clear();
  L.Installed.clear(); // the protocol went away: the rewrite stands
  EXPECT_TRUE(Evaluate(Depex, L));
  ASSERT_EQ(L.Asked.size(), 1u);
  EFI_GUID Second = Guid(2);
  EXPECT_EQ(memcmp(&L.Asked[0], &Second, sizeof Second), 0);
  // The operand bytes themselves are never changed.
  Bytes Original = Program({{kPush, 1}});
  EXPECT_EQ(memcmp(Depex.data() + 1, Original.data() + 1, sizeof(EFI_GUID)), 0);
}

// Deeper than one stack's worth of entries: the stack grows and keeps what
// it held.
TEST_F(DepexTest, TheStackGrowsForDeepExpressions) {
  const size_t Depth = DEPEX_STACK_GROWTH * 2 + 5;
  Bytes Depex(Depth, kTrue);
  Depex[0] = kFalse; // the bottom value takes part in the last operation
  Depex.insert(Depex.end(), Depth - 1, kOr);
  Depex.push_back(kEnd);
  Lookups L;
  EXPECT_TRUE(Evaluate(Depex, L));
  EXPECT_GE(Stack.Capacity, Depth);

  Bytes AllAnd(Depth, kTrue);
  AllAnd[0] = kFalse;
  AllAnd.insert(AllAnd.end(), Depth - 1, kAnd);
  AllAnd.push_back(kEnd);
  EXPECT_FALSE(Evaluate(AllAnd, L));
}

// No expression: every required architectural protocol, the twelve
// without BDS being too few.
TEST_F(DepexTest, NoExpressionWaitsForAllThirteenArchitecturalProtocols) {
  Lookups L;
  for (const ArchProtocolEntry *Row = gArchProtocolTable; Row->ProtocolGuid != nullptr; ++Row)
    if (Row->ProtocolGuid != &gEfiBdsArchProtocolGuid)
      L.Installed.push_back(*Row->ProtocolGuid);
  ASSERT_EQ(L.Installed.size(), 12u);
  EXPECT_FALSE(EvaluateDepex(nullptr, 0, Lookups::Answer, &L, &Stack));
  L.Installed.push_back(gEfiBdsArchProtocolGuid);
  EXPECT_TRUE(EvaluateDepex(nullptr, 0, Lookups::Answer, &L, &Stack));
  // The optional ones are not asked for.
  for (const EFI_GUID &G : L.Asked)
    EXPECT_NE(memcmp(&G, &gEfiSecurity2ArchProtocolGuid, sizeof G), 0);
}

} // namespace
