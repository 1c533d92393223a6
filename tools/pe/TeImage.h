// PE32+ to TE (terse executable): the PE headers up to the section table
// are replaced by the 40-byte TE header, and each section's raw data is
// laid out at its RVA less the bytes stripped, so that TE file offsets and
// image offsets agree. TE keeps only the base-relocation and debug
// directories.
#pragma once
#include <string>
#include <vector>

#include "tools/pe/PeFile.h"

namespace pe {

// The TE form of Pe. False with a reason for what TE cannot carry: a PE32
// image, more than 255 sections, a subsystem above 255, more than 65535
// bytes of headers, a section that would lie within the TE header, past
// the image or over another, an image larger than 64 MiB, a directory other than those TE keeps
// (the exception and load-configuration tables, which only describe code for unwinders and the
// operating system's loader, are dropped), or CodeView data that lies outside every section.
bool ConvertToTe(const PeFile &Pe, std::vector<uint8_t> *Out, std::string *Error);

} // namespace pe
