// A read-only simple file system over files in memory.
#include "emu/standins/MemoryFileSystem.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace emu::standins {

// Serves read-only files from a map keyed by resolved place, a relative name with '/' between
// parts, through the lookup, listing and read members that ReadOnlyVolume calls. The constructor
// resolves each given path with ResolveName and drops those that fail or resolve to the root.
// Folders are never stored: a place is a folder when it is the root or some file's place begins
// with it and a '/'.
MemoryFileSystem::MemoryFileSystem(const std::map<std::u16string, std::vector<uint8_t>> &Files,
                                   std::vector<uint8_t> DevicePath, VolumeIdentity Identity)
    : ReadOnlyVolume(std::move(DevicePath)) {
  SetIdentity(std::move(Identity));
  for (const auto &[Path, Bytes] : Files) {
    std::string Relative;
    if (ResolveName("", Path, &Relative) && !Relative.empty())
      Files_[Relative] = Bytes;
  }
}

bool MemoryFileSystem::Find(const std::string &Relative, Entry *Out) const {
  *Out = Entry{};
  Out->Source = Relative;
  auto It = Files_.find(Relative);
  if (It != Files_.end()) {
    Out->Size = It->second.size();
    return true;
  }
  // A folder is the start of some file's place; the root is always there.
  if (Relative.empty()) {
    Out->Folder = true;
    return true;
  }
  std::string Prefix = Relative + "/";
  // With places "a/x" and "ab", lower_bound of "a/" lands on "a/x", so "a" is a folder; "ab"
  // cannot match, lacking the '/'.
  It = Files_.lower_bound(Prefix);
  Out->Folder = It != Files_.end() && It->first.compare(0, Prefix.size(), Prefix) == 0;
  return Out->Folder;
}

std::vector<std::string> MemoryFileSystem::List(const Entry &, const std::string &Relative) const {
  std::set<std::string> Names;
  std::string Prefix = Relative.empty() ? "" : Relative + "/";
  for (auto It = Files_.lower_bound(Prefix);
       It != Files_.end() && It->first.compare(0, Prefix.size(), Prefix) == 0; ++It) {
    std::string Rest = It->first.substr(Prefix.size());
    // Only the first part after the prefix is kept and the set drops repeats: "a/x/1" and "a/x/2"
    // give one "x".
    Names.insert(Rest.substr(0, Rest.find('/')));
  }
  return {Names.begin(), Names.end()};
}

EFI_STATUS MemoryFileSystem::ReadAt(const Entry &File, uint64_t Offset, void *Buffer,
                                    uint64_t *Size) const {
  auto It = Files_.find(File.Source);
  if (It == Files_.end() || Offset > It->second.size())
    return EFI_DEVICE_ERROR;
  uint64_t Take = std::min<uint64_t>(*Size, It->second.size() - Offset);
  if (Take != 0)
    memcpy(Buffer, It->second.data() + Offset, Take);
  *Size = Take;
  return EFI_SUCCESS;
}

} // namespace emu::standins
