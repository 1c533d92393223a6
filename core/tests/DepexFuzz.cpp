// libFuzzer target: any bytes as a driver's dependency expression, in an
// exact-size heap copy (a read past its end is caught), with a look-up
// that answers from the GUID's first byte. Checks what the evaluator
// promises: it ends, it changes only PUSH opcodes (to the satisfied form,
// and only those whose protocol was found), and a second evaluation of the
// rewritten copy gives the same result and asks for no found GUID again.
// The dispatcher's scan for a file's own found-PUSH mark reads the same
// exact-size copy first.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/Depex.h"
#include "core/tests/FuzzCoreMemory.h"

namespace {

DepexStack gStack = {};

void Check(bool Condition) {
  if (!Condition)
    abort();
}

struct Asked {
  std::vector<EFI_GUID> Found;
  bool AskedFoundAgain = false;
};

BOOLEAN Lookup(const EFI_GUID *Protocol, VOID *Context) {
  auto *A = (Asked *)Context;
  for (const EFI_GUID &G : A->Found)
    if (memcmp(&G, Protocol, sizeof G) == 0)
      A->AskedFoundAgain = true;
  BOOLEAN Installed = (Protocol->Data1 & 1) != 0 ? TRUE : FALSE;
  if (Installed)
    A->Found.push_back(*Protocol);
  return Installed;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  StartFuzzCoreMemory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size > (1u << 16))
    return 0;
  std::vector<uint8_t> Original(Data, Data + Size);
  uint8_t *Copy = (uint8_t *)malloc(Size == 0 ? 1 : Size);
  memcpy(Copy, Data, Size);

  (void)DepexCarriesSatisfiedPush(Copy, Size);
  Asked First;
  BOOLEAN Result = EvaluateDepex(Copy, Size, Lookup, &First, &gStack);
  for (size_t I = 0; I < Size; ++I)
    Check(Copy[I] == Original[I] ||
          (Original[I] == EFI_DEP_PUSH && Copy[I] == DEPEX_SATISFIED_PUSH));

  // The found GUIDs stay found; every other GUID gets the same answer.
  Asked Second;
  Second.Found = First.Found;
  Check(EvaluateDepex(Copy, Size, Lookup, &Second, &gStack) == Result);
  Check(!Second.AskedFoundAgain);
  free(Copy);
  return 0;
}
