// Image headers laid out in test RAM as the loader leaves them (the header's
// ImageBase rewritten to where the image sits), with or without a CodeView
// record, and frame chains that run through them: what a backtrace walks.
//
//   uint64_t Base = 0x50400000;
//   imagefix::PlacePe(Base, imagefix::Record::Rsds, "a/b/c.dll");
//   uint64_t Rbp = imagefix::PlaceFrames(0x50500000, {Base + 0x1200, Base + 0x1300});
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace imagefix {

enum class Record { None, Kvxb, Rsds, Nb10 };

constexpr uint32_t kSizeOfImage = 0x10000;
constexpr uint32_t kDebugDirectoryRva = 0x200;
constexpr uint32_t kRecordRva = 0x300;
// The image UUID every KVXB record here carries, and how it prints.
constexpr uint8_t kUuid[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                               0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
constexpr const char kUuidText[] = "12345678-9abc-def0-0123-456789abcdef";

inline void Put(uint64_t Address, const void *Data, size_t Size) {
  memcpy((void *)Address, Data, Size);
}
inline void Put16(uint64_t Address, uint16_t V) {
  Put(Address, &V, 2);
}
inline void Put32(uint64_t Address, uint32_t V) {
  Put(Address, &V, 4);
}
inline void Put64(uint64_t Address, uint64_t V) {
  Put(Address, &V, 8);
}

// A CodeView record of Kind naming Name at Address.
inline void PutRecord(uint64_t Address, Record Kind, const std::string &Name) {
  switch (Kind) {
  case Record::Kvxb:
    Put(Address, "KVXB", 4);
    Put(Address + 4, kUuid, 16);
    Put(Address + 20, Name.c_str(), Name.size() + 1);
    break;
  case Record::Rsds:
    Put(Address, "RSDS", 4); // then a GUID and an age, not read
    Put(Address + 24, Name.c_str(), Name.size() + 1);
    break;
  case Record::Nb10:
    Put(Address, "NB10", 4);
    Put(Address + 16, Name.c_str(), Name.size() + 1);
    break;
  case Record::None:
    break;
  }
}

// A debug directory entry of CodeView type for a record at RecordRva.
inline void PutDebugEntry(uint64_t Address, uint32_t RecordRva) {
  memset((void *)Address, 0, 28);
  Put32(Address + 12, 2);    // CodeView
  Put32(Address + 16, 0x40); // SizeOfData
  Put32(Address + 20, RecordRva);
}

// A PE32+ image at Base: "MZ", the PE header at 0x80, the optional header
// with the debug directory (when Kind is not None) and the record.
inline void PlacePe(uint64_t Base, Record Kind, const std::string &Name = "",
                    uint16_t Magic = 0x20B) {
  memset((void *)Base, 0, 0x400);
  Put(Base, "MZ", 2);
  Put32(Base + 0x3C, 0x80);
  uint64_t Pe = Base + 0x80;
  Put(Pe, "PE\0\0", 4);
  Put16(Pe + 4, 0x8664);
  Put16(Pe + 20, 0xF0);
  uint64_t Optional = Pe + 24;
  Put16(Optional, Magic);
  // PE32 keeps a 32-bit image base and its directories 16 bytes earlier.
  bool Pe32 = Magic == 0x10B;
  if (Pe32)
    Put32(Optional + 28, (uint32_t)Base);
  else
    Put64(Optional + 24, Base);
  Put32(Optional + 56, kSizeOfImage);
  uint64_t Directories = Optional + (Pe32 ? 96 : 112);
  Put32(Directories - 4, 16);
  if (Kind == Record::None)
    return;
  Put32(Directories + 6 * 8, kDebugDirectoryRva);
  Put32(Directories + 6 * 8 + 4, 28);
  PutDebugEntry(Base + kDebugDirectoryRva, kRecordRva);
  PutRecord(Base + kRecordRva, Kind, Name);
}

// A TE image whose header sits at Header, 0x1E0 bytes of headers stripped,
// its ImageBase rewritten as the loader does (Header + 0x28 - stripped), one
// section covering what follows, and the record behind the header.
constexpr uint16_t kTeStripped = 0x1E0;
inline uint64_t TeImageBase(uint64_t Header) {
  return Header + 0x28 - kTeStripped;
}
inline void PlaceTe(uint64_t Header, Record Kind, const std::string &Name,
                    uint16_t Machine = 0x8664) {
  memset((void *)Header, 0, 0x400);
  Put(Header, "VZ", 2);
  Put16(Header + 2, Machine);
  *(uint8_t *)(Header + 4) = 1;  // one section
  *(uint8_t *)(Header + 5) = 11; // a boot-service driver
  Put16(Header + 6, kTeStripped);
  Put64(Header + 16, TeImageBase(Header));
  // RVAs count from the image base: the section, the debug entry and the
  // record lie after the header.
  uint32_t HeaderRva = kTeStripped - 0x28;
  uint64_t Section = Header + 0x28;
  Put32(Section + 8, kSizeOfImage);      // VirtualSize
  Put32(Section + 12, HeaderRva + 0x80); // VirtualAddress
  if (Kind == Record::None)
    return;
  uint32_t EntryRva = HeaderRva + 0x100, RecordRva = HeaderRva + 0x180;
  Put32(Header + 32, EntryRva);
  Put32(Header + 36, 28);
  PutDebugEntry(TeImageBase(Header) + EntryRva, RecordRva);
  PutRecord(TeImageBase(Header) + RecordRva, Kind, Name);
}

// A chain of frames at Address (0x20 apart): frame i holds the next
// frame's address (0 for the last) and Returns[i]. Returns the first.
inline uint64_t PlaceFrames(uint64_t Address, const std::vector<uint64_t> &Returns) {
  for (size_t I = 0; I < Returns.size(); ++I) {
    uint64_t Frame = Address + 0x20 * I;
    Put64(Frame, I + 1 < Returns.size() ? Frame + 0x20 : 0);
    Put64(Frame + 8, Returns[I]);
  }
  return Address;
}

} // namespace imagefix
