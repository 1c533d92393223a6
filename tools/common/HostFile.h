// Host files that dxe-emu and the host tools read and write. An input is
// checked before it is read and read with a bound: a directory, a device, a
// FIFO or a socket is refused by what it is, a file above its limit by its
// size, before a byte of it is read; a FIFO is never waited on and
// /dev/zero never fills memory. An output file is written beside its
// target under a name no other file has and renamed over it once whole, so
// that a failed write leaves the old file as it was; a symbolic link stays
// a link (its target is written), and a FIFO or a character device
// (/dev/stdout, a pipe) is written through, as any program writes it.
//
//   const host::InputFileRule kFlash = {"flash image", 16 << 20, false};
//   std::vector<uint8_t> Image;
//   if (!host::ReadInputFile(Path, kFlash, &Image, &Why))
//     ...  // Why: "flash image 'x.bin' is a directory"
//   if (!host::ReplaceOutputFile(Out, "TE image", Te, &Why))
//     ...  // Why: "cannot write TE image 'out.te': No space left on device"
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct InputFileRule {
  const char *What;  // "flash image", "firmware volume", ...
  uint64_t MaxBytes; // the largest file the reader takes
  bool MayBeEmpty;
};

// The most a host tool reads of one input file (an image, a payload, a
// file packed into a volume): this firmware's files are a few MiB, and the
// bound keeps a mistaken input from filling memory.
inline constexpr uint64_t kMaxToolInputBytes = 1ULL << 30;

// Checks what Path is, by its metadata only: a regular file (symbolic links
// followed), not empty unless the rule allows it, at most MaxBytes. *Size
// (optional) receives its size.
bool CheckInputFile(const std::string &Path, const InputFileRule &Rule, uint64_t *Size,
                    std::string *Why);

// Opens Path without waiting (a FIFO's open would wait for a writer),
// checks the open file as CheckInputFile does, then reads at most
// MaxBytes + 1 bytes: a file that grew past its limit meanwhile is refused
// too.
bool ReadInputFile(const std::string &Path, const InputFileRule &Rule, std::vector<uint8_t> *Bytes,
                   std::string *Why);

// As ReadInputFile, but a FIFO or a character device (standard input, a
// pipe, the shell's <(...)) is read as the stream it is, waiting for its
// writer, up to the same bound: /dev/zero is refused once past it. For
// inputs a user may well pipe in, such as a script of commands.
bool ReadInputStream(const std::string &Path, const InputFileRule &Rule,
                     std::vector<uint8_t> *Bytes, std::string *Why);

// Writes Bytes to Path. A regular file (or one still to be made) is written
// to a new file beside it, under a name made for the write (O_EXCL, so a
// file of the user's is never taken), which is renamed over it once whole
// and takes the old file's permissions: a reader never sees half a file,
// and a failed write leaves the old one whole. A symbolic link is followed
// and its target written, so the link stays. A FIFO or a character device
// is written through (a FIFO waits for its reader). A directory, a block
// device or a socket is refused. What names the file in messages ("TE
// image"); every failure gives the system's reason.
bool ReplaceOutputFile(const std::string &Path, const char *What, const std::vector<uint8_t> &Bytes,
                       std::string *Why);

// Refuses an output that is one of the tool's inputs: both paths name one
// regular file, by device and inode, whatever the names (a symbolic link,
// a hard link, another spelling of the path). Replacing it would lose the
// input, the key a tool signs with or the image it converts. A tool calls
// this before it reads or writes anything; FALSE with one line that names
// both. A path that names no file yet is no input, and a FIFO or a device
// as the output is written through, never replaced.
//
//   if (!host::CheckOutputIsNoInput(Out, "TE image", In, "PE image", &Why))
//     ...  // Why: "TE image 'link.te' is the PE image 'in.efi'; an output
//          //       may not replace an input"
bool CheckOutputIsNoInput(const std::string &Output, const char *OutputWhat,
                          const std::string &Input, const char *InputWhat, std::string *Why);

// Whether Folder takes new files now, asked by making one: a file of a
// name no other has (O_EXCL) is made there and removed at once. Its mode
// bits cannot tell: root passes every permission check, while a read-only
// mount refuses even root. FALSE with the system's reason in *Why
// ("Read-only file system").
bool CheckFolderTakesFiles(const std::string &Folder, std::string *Why);

// How a program writes an output file.
enum class OutputWrite {
  InPlace,  // opened where it stands and written as the program goes (a capture)
  Replaced, // made whole beside it and renamed over it (ReplaceOutputFile)
};

// Whether Path can take an output at all, asked before the work that makes
// the output, and changing nothing: a path that refuses every write is
// found at once, not after the work. Links are followed. A file still to be
// made needs a folder that takes one (CheckFolderTakesFiles); a directory
// is refused. A FIFO is asked of the file system only (write permission),
// never opened: its reader would take the close as the end of its input
// and leave, and the real write would then wait for a reader that never
// comes; a character device is opened without waiting and written no
// bytes, which a device that takes none refuses (/dev/full), and so is a
// regular file written in place (a file of /proc refuses), without being
// emptied; a regular file that is replaced needs its folder to take a new
// one. FALSE with the system's reason in *Why ("No space left on device").
//
//   if (!host::CheckOutputFile(Path, host::OutputWrite::InPlace, &Why))
//     ...  // "--pcap: cannot write '" + Path + "': " + Why, before connecting
bool CheckOutputFile(const std::string &Path, OutputWrite How, std::string *Why);

// What a write of an output that failed says, here and in the programs
// that check an output before they make it: "cannot write TE image
// 'out.te': No space left on device".
std::string CannotWrite(const char *What, const std::string &Path, const std::string &Why);

// The file an output path writes: Path itself, or the end of its chain of
// symbolic links, which need not exist yet. FALSE, with the reason, for a
// chain that loops or cannot be read.
bool ResolveOutputPath(const std::string &Path, const char *What, std::string *Target,
                       std::string *Why);

// A byte count as people read it: "512 MiB", "1.5 KiB", "100 bytes".
std::string FormatBytes(uint64_t Bytes);

} // namespace host
