// libFuzzer target: any bytes as a stream of sections, searched for every
// type the core looks for, through whatever encapsulations the bytes hold
// (stored, Tiano, LZMA, GUID-defined without a decoder); every section
// found must lie inside the stream it was found in.
#include <cstdint>
#include <cstdlib>

#include "core/Lock.h"
#include "core/Memory.h"
#include "core/Section.h"
#include "core/tests/FuzzCore.h"

namespace {

void Check(bool Condition) {
  if (!Condition)
    abort();
}

const UINT8 kTypes[] = {
    EFI_SECTION_ALL, EFI_SECTION_COMPRESSION, EFI_SECTION_GUID_DEFINED,          EFI_SECTION_PE32,
    EFI_SECTION_TE,  EFI_SECTION_DXE_DEPEX,   EFI_SECTION_FIRMWARE_VOLUME_IMAGE, EFI_SECTION_RAW};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzcore::StartCore(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size > (1u << 20))
    return 0;
  UINTN Handle;
  Check(SectionStreamOpen(Size, (VOID *)Data, TRUE, 0, &Handle) == EFI_SUCCESS);
  SectionStream *Stream;
  Check(SectionStreamLookup(Handle, &Stream) == EFI_SUCCESS);
  EFI_TPL Old = RaiseTPL(TPL_NOTIFY);
  for (UINT8 Type : kTypes) {
    for (UINTN Wanted = 1; Wanted <= 3; ++Wanted) {
      UINTN Instance = Wanted;
      SectionChild *Child;
      SectionStream *Where;
      UINT32 Authentication;
      if (SectionChildFind(Stream, Type, &Instance, &Child, &Where, &Authentication) != EFI_SUCCESS)
        break;
      Check(Child->OffsetInStream <= Where->StreamLength &&
            Child->Size <= Where->StreamLength - Child->OffsetInStream);
      Check(Type == EFI_SECTION_ALL || Child->Type == Type);
    }
  }
  RestoreTPL(Old);
  SectionStreamClose(Handle, TRUE);
  return 0;
}
