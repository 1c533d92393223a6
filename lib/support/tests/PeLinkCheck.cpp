// The module entry of a PE32+ image that exists only to be linked: it makes
// the compiler emit the C memory calls a driver would (struct copy, zeroing
// a large local) and pulls in the library's formatter and CRC, so a missing
// symbol in the PE build of lib/support fails the build.
#include "lib/support/Crc32.h"
#include "lib/support/Hob.h"
#include "lib/support/List.h"
#include "lib/support/Memory.h"
#include "lib/support/Print.h"
#include "lib/support/SetJump.h"
#include "lib/support/String.h"
#include "uefi/UefiServices.h"

namespace {

struct Large {
  UINT8 Bytes[512];
};

LIST_ENTRY mList = INITIALIZE_LIST_HEAD_VARIABLE(mList);

} // namespace

EFI_STATUS EFIAPI SupportLinkCheckEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Large Source;
  for (UINTN Index = 0; Index < sizeof(Source.Bytes); ++Index)
    Source.Bytes[Index] = (UINT8)((UINTN)SystemTable >> (Index & 7));
  Large Copy = Source; // memcpy
  Large Zero = {};     // memset
  Zero.Bytes[(UINTN)ImageHandle & 511] = 1;

  CHAR8 Text[96];
  UINTN Length = AsciiSPrint(Text, sizeof(Text), "%p %g %r %a", ImageHandle, (EFI_GUID *)&Copy,
                             EFI_NOT_FOUND, "x");
  CHAR16 Wide[32];
  AsciiStrToUnicodeStrS(Text, Wide, 32);

  BASE_LIBRARY_JUMP_BUFFER Jump;
  if (SetJump(&Jump) == 0 && IsListEmpty(&mList) && GetFirstHob(EFI_HOB_TYPE_CPU) != nullptr)
    LongJump(&Jump, 1);

  return CalculateCrc32(&Copy, sizeof(Copy)) ^ CalculateCrc32(&Zero, sizeof(Zero)) ^ Length ^
         StrLen(Wide);
}
