// The dependency-expression walk, which judges an expression well-formed,
// and the evaluator that follows it.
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

// FALSE when the stack is empty (the walk has ruled that out before).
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

// The bytes an opcode takes, its GUID operand included.
UINTN OpcodeSize(UINT8 Opcode) {
  switch (Opcode) {
  case EFI_DEP_BEFORE:
  case EFI_DEP_AFTER:
  case EFI_DEP_PUSH:
  case DEPEX_SATISFIED_PUSH:
    return DEPEX_GUID_OPCODE_SIZE;
  default:
    return 1;
  }
}

// The walk itself, as the evaluator reads the program: BEFORE, AFTER and
// SOR are no-ops at the first byte. In the dispatcher's copy the found-PUSH
// mark stands for the PUSH it replaced; in a file it is no opcode.
DEPEX_SHAPE WalkProgram(const UINT8 *Depex, UINTN Size, BOOLEAN MarksArePushes, UINTN *Stop) {
  UINTN Depth = 0; // values on the stack
  for (UINTN Position = 0; Position < Size;) {
    *Stop = Position;
    UINT8 Opcode = Depex[Position];
    switch (Opcode) {
    case EFI_DEP_BEFORE:
    case EFI_DEP_AFTER:
    case EFI_DEP_SOR:
      // Scheduling opcodes: the dispatcher acts on them before any
      // evaluation; anywhere but first they make the expression malformed.
      if (Position != 0)
        return DepexSchedulingNotFirst;
      break;
    case DEPEX_SATISFIED_PUSH:
      if (!MarksArePushes)
        return DepexNotAnOpcode;
      ++Depth;
      break;
    case EFI_DEP_PUSH:
    case EFI_DEP_TRUE:
    case EFI_DEP_FALSE:
      ++Depth;
      break;
    case EFI_DEP_AND:
    case EFI_DEP_OR:
      if (Depth < 2)
        return DepexUnderflow;
      --Depth;
      break;
    case EFI_DEP_NOT:
      if (Depth == 0)
        return DepexUnderflow;
      break;
    case EFI_DEP_END:
      // Values left below the result are ignored.
      return Depth == 0 ? DepexUnderflow : DepexWellFormed;
    default:
      return DepexNotAnOpcode;
    }
    // A GUID operand must lie wholly in the expression: reading past Size
    // would take bytes from beyond the section. Checked against what
    // remains, so the position never passes Size.
    UINTN Length = OpcodeSize(Opcode);
    if (Length > Size - Position)
      return DepexGuidCutOff;
    Position += Length;
  }
  *Stop = Size;
  return DepexNoEnd;
}

} // namespace

void WalkDepex(const UINT8 *Depex, UINTN Size, DEPEX_WALK *Walk) {
  // BEFORE or AFTER a file, with the file's whole name, is all the
  // dispatcher reads of such an expression.
  if (Size >= DEPEX_GUID_OPCODE_SIZE && (Depex[0] == EFI_DEP_BEFORE || Depex[0] == EFI_DEP_AFTER)) {
    Walk->Shape = DepexScheduledAround;
    Walk->Stop = 0;
  } else {
    Walk->Shape = WalkProgram(Depex, Size, FALSE, &Walk->Stop);
  }
  Walk->Byte = Walk->Stop < Size ? Depex[Walk->Stop] : 0;
}

BOOLEAN DepexNeverHolds(const DEPEX_WALK *Walk) {
  return Walk->Shape != DepexWellFormed && Walk->Shape != DepexScheduledAround ? TRUE : FALSE;
}

BOOLEAN EvaluateDepex(UINT8 *Depex, UINTN Size, DepexProtocolLookup Lookup, VOID *Context,
                      DepexStack *Stack) {
  if (Depex == nullptr)
    return AllArchProtocols(Lookup, Context);
  // Only a well-formed program is run; the walk has checked every operand
  // and every pop up to its END.
  UINTN End = 0;
  if (WalkProgram(Depex, Size, TRUE, &End) != DepexWellFormed)
    return FALSE;
  Stack->Top = 0;
  BOOLEAN A, B;
  for (UINTN Position = 0; Position < End; Position += OpcodeSize(Depex[Position])) {
    UINT8 Opcode = Depex[Position];
    BOOLEAN Ok = TRUE;
    switch (Opcode) {
    case EFI_DEP_PUSH: {
      EFI_GUID Protocol;
      CopyMem(&Protocol, Depex + Position + 1, sizeof Protocol);
      BOOLEAN Found = Lookup(&Protocol, Context);
      if (Found)
        Depex[Position] = DEPEX_SATISFIED_PUSH;
      Ok = Push(Stack, Found);
      break;
    }
    case DEPEX_SATISFIED_PUSH:
    case EFI_DEP_TRUE:
      Ok = Push(Stack, TRUE);
      break;
    case EFI_DEP_FALSE:
      Ok = Push(Stack, FALSE);
      break;
    case EFI_DEP_AND:
    case EFI_DEP_OR:
      Ok = Pop(Stack, &A) && Pop(Stack, &B) &&
           Push(Stack, Opcode == EFI_DEP_AND ? (A && B) : (A || B));
      break;
    case EFI_DEP_NOT:
      Ok = Pop(Stack, &A) && Push(Stack, A ? FALSE : TRUE);
      break;
    default: // BEFORE, AFTER or SOR at the first byte: no value
      break;
    }
    // A stack that could not grow leaves the expression unevaluated.
    if (!Ok)
      return FALSE;
  }
  return Pop(Stack, &A) ? A : FALSE;
}
