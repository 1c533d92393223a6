// A recovery folder as the recovery driver reads it: the image as "qim"
// and its chunk list (the board's chunk-manager format,
// emu/standins/ChunkList.h) as "chunklist".
//
//   std::string Error;
//   if (!qimfolder::MakeRecoveryFolder("payload.img", "out/recovery", 1 << 20, &Error)) ...
#pragma once
#include <cstdint>
#include <string>

namespace qimfolder {

// Reads Payload and writes Folder/qim and Folder/chunklist, making Folder
// when it is missing. The payload is cut into chunks of ChunkSize bytes
// (1 or more). False with a message when a file cannot be read or written.
bool MakeRecoveryFolder(const std::string &Payload, const std::string &Folder, uint32_t ChunkSize,
                        std::string *Error);

} // namespace qimfolder
