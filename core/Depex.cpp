// The dependency-expression evaluator.
#include "core/Depex.h"

#include "core/ArchProtocols.h"
#include "core/Memory.h"
#include "lib/support/Memory.h"

EFI_STATUS ExtendDepexStack(DepexStack *Stack) {
  UINTN Capacity = Stack->Capacity + DEPEX_STACK_GROWTH;
  BOOLEAN *Base = nullptr;
  if (AllocatePool(EfiBootServicesData, Capacity * sizeof(BOOLEAN), (VOID **)&Base) != EFI_SUCCESS)
    return EFI_OUT_OF_RESOURCES;
  if (Stack->Base != nullptr) {
    CopyMem(Base, Stack->Base, Stack->Capacity * sizeof(BOOLEAN));
    FreePool(Stack->Base);
  }
  Stack->Base = Base;
  Stack->Capacity = Capacity;
  return EFI_SUCCESS;
}

void FreeDepexStack(DepexStack *Stack) {
  if (Stack->Base != nullptr)
    FreePool(Stack->Base);
  *Stack = {};
}

namespace {

BOOLEAN Push(DepexStack *Stack, BOOLEAN Value) {
  if (Stack->Top == Stack->Capacity && ExtendDepexStack(Stack) != EFI_SUCCESS)
    return FALSE;
  Stack->Base[Stack->Top++] = Value;
  return TRUE;
}

// FALSE when the stack is empty: the expression underflowed.
BOOLEAN Pop(DepexStack *Stack, BOOLEAN *Value) {
  if (Stack->Top == 0)
    return FALSE;
  *Value = Stack->Base[--Stack->Top];
  return TRUE;
}

// A driver without an expression waits for every required architectural
// protocol.
BOOLEAN AllArchProtocols(DepexProtocolLookup Lookup, VOID *Context) {
  for (const ArchProtocolEntry *Row = gArchProtocolTable; Row->ProtocolGuid != nullptr; ++Row)
    if (!Lookup(Row->ProtocolGuid, Context))
      return FALSE;
  return TRUE;
}

} // namespace

BOOLEAN DepexCarriesSatisfiedPush(const UINT8 *Depex, UINTN Size) {
  // Walked opcode by opcode, as the evaluator reads it, so that a GUID
  // operand's 0xFF bytes are not taken for the mark.
  for (UINTN Position = 0; Position < Size;) {
    switch (Depex[Position]) {
    case DEPEX_SATISFIED_PUSH:
      return TRUE;
    case EFI_DEP_BEFORE:
    case EFI_DEP_AFTER:
    case EFI_DEP_PUSH:
      if (DEPEX_GUID_OPCODE_SIZE > Size - Position)
        return FALSE;
      Position += DEPEX_GUID_OPCODE_SIZE;
      break;
    case EFI_DEP_AND:
    case EFI_DEP_OR:
    case EFI_DEP_NOT:
    case EFI_DEP_TRUE:
    case EFI_DEP_FALSE:
    case EFI_DEP_SOR:
      ++Position;
      break;
    default: // END, or a byte the evaluator refuses before it reads on
      return FALSE;
    }
  }
  return FALSE;
}

BOOLEAN EvaluateDepex(UINT8 *Depex, UINTN Size, DepexProtocolLookup Lookup, VOID *Context,
                      DepexStack *Stack) {
  if (Depex == nullptr)
    return AllArchProtocols(Lookup, Context);
  Stack->Top = 0;
  UINTN Position = 0;
  while (Position < Size) {
    UINT8 Opcode = Depex[Position];
    UINTN Length = 1;
    BOOLEAN A, B;
    switch (Opcode) {
    case EFI_DEP_BEFORE:
    case EFI_DEP_AFTER:
    case EFI_DEP_SOR:
      // Scheduling opcodes: the dispatcher acts on them before any
      // evaluation; anywhere but first they make the expression malformed.
      if (Position != 0)
        return FALSE;
      if (Opcode != EFI_DEP_SOR)
        Length = DEPEX_GUID_OPCODE_SIZE;
      break;
    case EFI_DEP_PUSH:
    case DEPEX_SATISFIED_PUSH: {
      Length = DEPEX_GUID_OPCODE_SIZE;
      // The GUID operand must lie wholly in the expression: reading past
      // Size would take bytes from beyond the section.
      if (Length > Size - Position)
        return FALSE;
      BOOLEAN Found = TRUE;
      if (Opcode == EFI_DEP_PUSH) {
        EFI_GUID Protocol;
        CopyMem(&Protocol, Depex + Position + 1, sizeof Protocol);
        Found = Lookup(&Protocol, Context);
        if (Found)
          Depex[Position] = DEPEX_SATISFIED_PUSH;
      }
      if (!Push(Stack, Found))
        return FALSE;
      break;
    }
    case EFI_DEP_AND:
    case EFI_DEP_OR:
      if (!Pop(Stack, &A) || !Pop(Stack, &B))
        return FALSE;
      if (!Push(Stack, Opcode == EFI_DEP_AND ? (A && B) : (A || B)))
        return FALSE;
      break;
    case EFI_DEP_NOT:
      if (!Pop(Stack, &A) || !Push(Stack, A ? FALSE : TRUE))
        return FALSE;
      break;
    case EFI_DEP_TRUE:
    case EFI_DEP_FALSE:
      if (!Push(Stack, Opcode == EFI_DEP_TRUE ? TRUE : FALSE))
        return FALSE;
      break;
    case EFI_DEP_END:
      // Values left below the result are ignored.
      return Pop(Stack, &A) ? A : FALSE;
    default:
      return FALSE;
    }
    // Checked before moving: the position never passes Size, so it cannot
    // wrap.
    if (Length >= Size - Position)
      return FALSE;
    Position += Length;
  }
  return FALSE;
}
