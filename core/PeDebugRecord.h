// The name that an image's CodeView debug record carries (the path of the
// image's debug file, such as "c:\build\Foo.pdb"), read from the image in
// memory. The performance log names its records' modules with it.
//
//   const CHAR8 *Name = FindDebugRecord(LoadedImage->ImageBase);
//   if (Name != NULL) ...
#pragma once
#include "uefi/UefiBaseType.h"

// The NUL-terminated name in the image at ImageBase, or NULL when the image
// has no such record or is not one the core placed (or the core itself).
const CHAR8 *FindDebugRecord(const VOID *ImageBase);
