// RSDS to KVXB, in place.
#include "tools/pe/Kvxb.h"

namespace pe {

namespace {

// Rewrites each RSDS CodeView record that the debug directory points at as a KVXB record, in
// place. It walks the directory one whole entry at a time and checks that each CodeView record
// lies in the file and that its RVA maps to that same file offset. It then rewrites the signature,
// moves the name down over the age, zeroes the freed tail and shrinks the entry's SizeOfData. All
// edits go to a copy of the image, which replaces *Pe only once every entry has passed.
constexpr uint32_t kRsdsNameOffset = sizeof(EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY);
constexpr uint32_t kKvxbNameOffset = sizeof(EFI_IMAGE_DEBUG_CODEVIEW_KVXB_ENTRY);
// These are the age's bytes, which the record loses: by the layout in Kvxb.h, a 24-byte RSDS
// header less a 20-byte KVXB header, so 4.
constexpr uint32_t kAgeSize = kRsdsNameOffset - kKvxbNameOffset;

} // namespace

bool ConvertToKvxb(PeFile *Pe, std::string *Error) {
  EFI_IMAGE_DATA_DIRECTORY Debug = Pe->Directory(EFI_IMAGE_DIRECTORY_ENTRY_DEBUG);
  uint64_t Directory;
  // Directory() yields {0, 0} when the header has fewer directories, so a missing entry and an
  // empty one both fail here, as does a directory outside every section's raw data.
  if (Debug.Size == 0 || !Pe->RvaToOffset(Debug.VirtualAddress, Debug.Size, &Directory)) {
    *Error = "the image has no debug directory (link with /debug)";
    return false;
  }
  // Because the edits go to this copy, a failure on a later entry returns with *Pe as it was, even
  // after earlier records in Out were rewritten.
  PeFile Out = *Pe;
  bool Found = false;
  // The loop reads only whole entries: a Size that is not a multiple of the entry size leaves the
  // trailing part unread.
  for (uint64_t At = 0; At + sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY) <= Debug.Size;
       At += sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY)) {
    uint64_t EntryOffset = Directory + At;
    auto Entry = Out.Read<EFI_IMAGE_DEBUG_DIRECTORY_ENTRY>(EntryOffset);
    if (Entry.Type != EFI_IMAGE_DEBUG_TYPE_CODEVIEW)
      continue;
    Found = true;
    // At least 4 bytes are needed so that the signature read below stays inside the record.
    if (!Out.InFile(Entry.FileOffset, Entry.SizeOfData) || Entry.SizeOfData < sizeof(uint32_t)) {
      *Error = "a CodeView record lies outside the file";
      return false;
    }
    // The record the image maps must be the one in the file.
    uint64_t Mapped;
    // An RVA of 0 means the record is not mapped, so only its file offset is used.
    if (Entry.RVA != 0 &&
        (!Out.RvaToOffset(Entry.RVA, Entry.SizeOfData, &Mapped) || Mapped != Entry.FileOffset)) {
      *Error = "a CodeView record's address and file offset disagree";
      return false;
    }
    uint32_t Signature = Out.Read<uint32_t>(Entry.FileOffset);
    // A KVXB record is passed over, so a second run over the same image changes nothing and still
    // succeeds.
    if (Signature == CODEVIEW_SIGNATURE_KVXB)
      continue;
    // The name must have at least one byte behind the age, or there is nothing to move.
    if (Signature != CODEVIEW_SIGNATURE_RSDS || Entry.SizeOfData <= kRsdsNameOffset) {
      *Error = "a CodeView record is neither RSDS nor KVXB";
      return false;
    }
    uint8_t *Record = Out.Bytes.data() + Entry.FileOffset;
    Out.Write<uint32_t>(Entry.FileOffset, CODEVIEW_SIGNATURE_KVXB);
    // The ranges overlap, hence memmove. For SizeOfData 40, the 16 name bytes move from offset 24
    // to 20, and bytes 36 to 39 are zeroed next.
    std::memmove(Record + kKvxbNameOffset, Record + kRsdsNameOffset,
                 Entry.SizeOfData - kRsdsNameOffset);
    std::memset(Record + Entry.SizeOfData - kAgeSize, 0, kAgeSize);
    Out.Write<uint32_t>(EntryOffset + OFFSET_OF(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, SizeOfData),
                        Entry.SizeOfData - kAgeSize);
  }
  if (!Found) {
    *Error = "the image has no CodeView record (link with /debug)";
    return false;
  }
  // The checksum is recomputed after every record and entry has been written, since it covers all
  // of them.
  Out.UpdateCheckSum();
  *Pe = std::move(Out);
  return true;
}

} // namespace pe
