// The debug-record seam: the PE/COFF reader that walks an image's debug
// directory is not built yet, so no image offers a name. The reader
// replaces this body; its callers already handle an image without one.
#include "core/PeDebugRecord.h"

const CHAR8 *FindDebugRecord(const VOID *ImageBase) {
  (void)ImageBase;
  return nullptr;
}
