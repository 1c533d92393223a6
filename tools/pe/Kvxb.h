// The KVXB debug record: lld-link writes an "RSDS" CodeView record
// (signature, 16-byte GUID, 4-byte age, then the PDB name); the firmware's
// images carry "KVXB" instead: the same 16 bytes, now the image's UUID, and
// the name at once behind them. The record keeps its place and shrinks by
// the 4 bytes of the age, which become zero.
#pragma once
#include <string>

#include "tools/pe/PeFile.h"

namespace pe {

// Rewrites every "RSDS" CodeView record of the image as "KVXB" and its
// debug entry's SizeOfData. An image whose records are "KVXB" already is
// left as it is. False (image unchanged) when the image has no CodeView
// record or one lies outside the file.
bool ConvertToKvxb(PeFile *Pe, std::string *Error);

} // namespace pe
