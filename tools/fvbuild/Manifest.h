// The fvbuild manifest: one statement per line, '#' to the end of a line is
// a comment, words are separated by blanks, "double quotes" keep blanks in
// a word, and paths are relative to the manifest's folder.
//
//   volume ffs3 name=6D99E806-3D38-42C2-A095-5F4300BFD7DC block-size=0x1000
//   apriori 11111111-2222-3333-4444-555555555555
//   file 11111111-2222-3333-4444-555555555555 driver checksum alignment=16
//     section depex PUSH 26BACCB1-6F42-11D4-BCE7-0080C73C8881 END
//     guided lzma
//       section pe32 file=Driver.efi
//     end
//     section ui "The driver"
//   file 66666666-7777-8888-9999-AAAAAAAAAAAA raw
//     data text="hello"
//   image 77777777-8888-9999-AAAA-BBBBBBBBBBBB images/ChipsetDxe.efi compress=lzma
//
// Statements:
//   volume [ffs2|ffs3] [name=GUID] [block-size=N] [blocks=COUNTxSIZE,...]
//          [size=N] [erase-polarity=0|1] [alignment=BYTES] [weak-alignment]
//          [not-memory-mapped]                 (first, at most once)
//   apriori GUID...                            the a-priori file, naming these
//   file GUID TYPE [checksum] [fixed] [large] [alignment=BYTES] [state=N]
//   image GUID PATH [compress=none|standard|tiano|lzma] [depex=TEXT|none] [ui=TEXT]
//                                              a whole file from a PE image: a
//       driver or an application as its subsystem says; a DXE_DEPEX section
//       compiled from depex= or from the add_driver DEPEX kept beside the
//       image (NAME.depex; the kit's infix form, see CompileDepex); the PE32
//       section, inside a compression or GUID-defined section as compress=
//       asks; a user-interface section naming it (ui=, else NAME)
//   data file=PATH | text=TEXT | size=N        contents of a file without sections
//   section TYPE [extended] file=PATH | text=TEXT | hex=HEX
//   section depex OPCODES...                   PUSH GUID ... AND ... END (a GUID
//                                              or its name: gEfiCpuArchProtocolGuid)
//   section ui TEXT
//   section version BUILD [TEXT]
//   section fv file=PATH | manifest=PATH       a volume inside the file
//   compress [standard|none|TYPE] [extended]   sections up to "end" go inside
//   guided tiano|lzma|GUID [attributes=required,auth-valid|none|N] [extended]
//   end
// Numbers are written as everywhere in the host tools (tools/common/Numbers.h):
// decimal or 0x hexadecimal (a leading zero is no octal), and sizes
// (block-size, size, alignment, a block run's size, data size) take K, M
// or G. A volume holds one file of each name (pad files aside: the core
// finds files by name) and at most 1 GiB; volumes nest 8 manifests deep
// and none inside itself; compress and guided nest 256 deep. A UTF-8 byte
// order mark before the first line is skipped.
// File types: raw freeform security-core pei-core dxe-core peim driver
// combined-peim-driver application smm fv-image combined-smm-dxe smm-core
// pad, or a number. Section types: raw pe32 pic te depex ui version fv
// compat16 freeform-guid, or a number.
#pragma once
#include <functional>
#include <string>

#include "tools/fvbuild/FvBuild.h"

namespace fvbuild {

// Sees each file a manifest reads (the manifest itself, the files it
// names, nested manifests and theirs) before it is read; FALSE, with the
// reason, stops the parse there. fvbuild refuses with it a file that is
// also the volume it writes.
using InputCheck = std::function<bool(const std::string &Path, const char *What, std::string *Why)>;

bool ParseManifest(const std::string &Path, Volume *Out, std::string *Error,
                   const InputCheck &Check = nullptr);
// The text of a manifest; Folder is where its paths start.
bool ParseManifestText(const std::string &Text, const std::string &Folder, Volume *Out,
                       std::string *Error);

} // namespace fvbuild
