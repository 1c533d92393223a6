// The fvbuild manifest parser.
#include "tools/fvbuild/Manifest.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>

#include "SectionDecoders.h"
#include "tools/common/Guid.h"
#include "tools/common/Hex.h"
#include "tools/common/HostFile.h"
#include "tools/common/Numbers.h"
#include "tools/common/Text.h"
#include "tools/pe/PeFile.h"
#include "uefi/Guids.h"

namespace fvbuild {

namespace {

// Maps each file-type word a file line may use to its FV file-type byte; Type() tries this map
// first and otherwise takes the word as a number from 0 to 0xFF.
const std::map<std::string, uint8_t> kFileTypes = {
    {"raw", EFI_FV_FILETYPE_RAW},
    {"freeform", EFI_FV_FILETYPE_FREEFORM},
    {"security-core", EFI_FV_FILETYPE_SECURITY_CORE},
    {"pei-core", EFI_FV_FILETYPE_PEI_CORE},
    {"dxe-core", EFI_FV_FILETYPE_DXE_CORE},
    {"peim", EFI_FV_FILETYPE_PEIM},
    {"driver", EFI_FV_FILETYPE_DRIVER},
    {"combined-peim-driver", EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER},
    {"application", EFI_FV_FILETYPE_APPLICATION},
    {"smm", EFI_FV_FILETYPE_SMM},
    {"fv-image", EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE},
    {"combined-smm-dxe", EFI_FV_FILETYPE_COMBINED_SMM_DXE},
    {"smm-core", EFI_FV_FILETYPE_SMM_CORE},
    {"pad", EFI_FV_FILETYPE_FFS_PAD},
};

// Section-type words for a section line; SectionLine handles depex, ui and version itself before
// looking here, so this map serves the leaves whose bytes come from file=, text=, hex= or
// manifest=.
const std::map<std::string, uint8_t> kSectionTypes = {
    {"raw", EFI_SECTION_RAW},
    {"pe32", EFI_SECTION_PE32},
    {"pic", EFI_SECTION_PIC},
    {"te", EFI_SECTION_TE},
    {"depex", EFI_SECTION_DXE_DEPEX},
    {"ui", EFI_SECTION_USER_INTERFACE},
    {"version", EFI_SECTION_VERSION},
    {"fv", EFI_SECTION_FIRMWARE_VOLUME_IMAGE},
    {"compat16", EFI_SECTION_COMPATIBILITY16},
    {"freeform-guid", EFI_SECTION_FREEFORM_SUBTYPE_GUID},
};

// A manifest is a page or two of text; the bound keeps a wrong file from
// being read whole.
constexpr uint64_t kMaxManifestBytes = 16ULL << 20;
// Volumes inside volumes, each from its own manifest: as deep as the core
// follows them, and no manifest inside itself.
constexpr size_t kMaxManifestNesting = 8;

// The files a manifest names are read whole, checked first: no directory,
// device or FIFO, and none larger than a volume may be.
bool ReadBytes(const char *What, const std::string &Path, Bytes *Out, std::string *Error) {
  // Every named file shares the kMaxVolumeSize bound, since none of it can be placed in a volume
  // larger than that.
  return host::ReadInputFile(Path, {What, kMaxVolumeSize, true}, Out, Error);
}

// The manifests being read, outermost first, by device and inode: a
// manifest that names one of them would contain itself.
struct FileId {
  // Device and inode together name a file however its path is spelled, so a manifest reached
  // through another relative path or a link is still recognised.
  dev_t Device;
  ino_t Inode;
};
using ManifestChain = std::vector<FileId>;

// Declared ahead because the recursion runs both ways: Parser::SectionLine calls ParseManifestIn
// for a nested volume, and ParseManifestIn reaches a new Parser through ParseTextIn.
bool ParseManifestIn(const std::string &Path, ManifestChain *Chain, const InputCheck &Check,
                     Volume *Out, std::string *Error);
bool ParseTextIn(const std::string &Text, const std::string &Folder, ManifestChain *Chain,
                 const InputCheck &Check, Volume *Out, std::string *Error);

// Splits a line into words; a double-quoted part keeps its blanks.
bool SplitWords(const std::string &Line, std::vector<std::string> *Words) {
  // Walks the line once. A quote switches Quoted, and while Quoted every character, including '#'
  // and blanks, goes into the word. Example: section ui "The driver" # note gives section, ui and
  // The driver.
  Words->clear();
  std::string Word;
  bool InWord = false, Quoted = false;
  for (char C : Line) {
    if (Quoted) {
      if (C == '"')
        Quoted = false;
      else
        Word += C;
    } else if (C == '"') {
      // Setting InWord here makes "" an empty word of its own. It also makes a"b c" one word, ab
      // c.
      Quoted = InWord = true;
    } else if (C == '#') {
      // An unquoted '#' ends the line even inside a word: abc#x still yields abc, pushed after the
      // loop.
      break;
    } else if (std::isspace((unsigned char)C)) {
      if (InWord)
        Words->push_back(Word);
      Word.clear();
      InWord = false;
    } else {
      Word += C;
      InWord = true;
    }
  }
  if (InWord)
    Words->push_back(Word);
  // False only when a quote is left open; ParseTextIn then reports its default reason, unclosed
  // quote.
  return !Quoted;
}

// Numbers as every host tool reads them (tools/common/Numbers.h): decimal
// or 0x hexadecimal, sizes with K, M or G. A leading zero is no octal.
bool ParseNumber(const std::string &Text, uint64_t *Value,
                 host::NumberKind Kind = host::NumberKind::Plain) {
  std::string Why;
  // The library's reason is dropped; each caller writes its own message naming the key or
  // statement.
  return host::ParseNumber(Text, Kind, Value, &Why);
}

bool ParseSize(const std::string &Text, uint64_t *Value) {
  return ParseNumber(Text, Value, host::NumberKind::Size);
}

// Turns the word lists of one manifest into *Out, one statement at a time. It tracks three things:
// whether volume was seen, whether the last statement opened a file that may take data or
// sections, and the stack of open compress/guided lists.
class Parser {
public:
  // Check_ is kept by reference, so the InputCheck passed in must outlive the Parser;
  // ParseTextIn's parameter does.
  Parser(const std::string &Folder, ManifestChain *Chain, const InputCheck &Check, Volume *Out)
      : Folder_(Folder), Chain_(Chain), Check_(Check), V_(Out) {}

  // W is never empty here, since ParseTextIn skips lines without words. The first word picks the
  // handler, and the rest is that handler's to check.
  bool Line(const std::vector<std::string> &W, std::string *Error) {
    const std::string &Verb = W[0];
    if (Verb == "volume")
      return VolumeLine(W, Error);
    if (Verb == "apriori")
      return AprioriLine(W, Error);
    if (Verb == "file")
      return FileLine(W, Error);
    if (Verb == "image")
      return ImageLine(W, Error);
    if (Verb == "data")
      return DataLine(W, Error);
    if (Verb == "section")
      return SectionLine(W, Error);
    if (Verb == "compress" || Verb == "guided")
      return OpenLine(W, Error);
    if (Verb == "end") {
      if (Open_.empty())
        return Fail("end without compress or guided", Error);
      // Closes only the innermost open encapsulation; later sections go to the one around it, or
      // to the file.
      Open_.pop_back();
      return true;
    }
    return Fail("unknown statement " + Verb, Error);
  }

  bool Finish(std::string *Error) {
    // Called after the last line, so an encapsulation left open at the end of the text is refused
    // rather than silently closed.
    if (!Open_.empty())
      return Fail("compress or guided without end", Error);
    return true;
  }

  // The manifest line being read, for the files it names.
  void At(int Line) { Line_ = Line; }

private:
  static bool Fail(const std::string &Message, std::string *Error) {
    *Error = Message;
    return false;
  }

  std::string PathOf(const std::string &Name) const {
    // Relative names are joined to the manifest's folder, and absolute or empty names are kept as
    // written. Example: folder fw and Driver.efi give fw/Driver.efi.
    return Name.empty() || Name[0] == '/' ? Name : Folder_ + "/" + Name;
  }

  // A file the manifest names, shown to the check before it is read.
  bool Read(const char *What, const std::string &Path, Bytes *Out, std::string *Error) {
    // The check runs before the read, so a path it refuses is never opened. A null check is
    // skipped.
    return (!Check_ || Check_(Path, What, Error)) && ReadBytes(What, Path, Out, Error);
  }

  // key=value words; the others are flags.
  static std::map<std::string, std::string> Options(const std::vector<std::string> &W, size_t From,
                                                    std::vector<std::string> *Flags) {
    // Splits at the first '=', so a=b=c gives key a and value b=c. A repeated key keeps its last
    // value. Flags keep their order.
    std::map<std::string, std::string> Out;
    for (size_t I = From; I < W.size(); ++I) {
      size_t Equals = W[I].find('=');
      if (Equals == std::string::npos)
        Flags->push_back(W[I]);
      else
        Out[W[I].substr(0, Equals)] = W[I].substr(Equals + 1);
    }
    return Out;
  }

  // A volume holds one file of a name: the core finds a file by its name,
  // and a second one would be dispatched again. Pad files carry no name a
  // search finds, so any number of them may share one.
  bool NameIsNew(const EFI_GUID &Name, uint8_t Type, std::string *Error) {
    // Linear scan of every earlier name; the line recorded with each lets the error point at the
    // first file.
    if (Type == EFI_FV_FILETYPE_FFS_PAD)
      return true;
    for (const auto &[Seen, Line] : Names_) {
      if (memcmp(&Seen, &Name, sizeof Name) == 0)
        return Fail("file " + host::GuidText(Name) + " is also the file of line " +
                        std::to_string(Line) + "; a volume holds one file of each name",
                    Error);
    }
    Names_.emplace_back(Name, Line_);
    return true;
  }

  static bool Type(const std::map<std::string, uint8_t> &Names, const std::string &Word,
                   uint8_t *Type) {
    // A known word wins over a number; a number above 0xFF or one that does not parse fails, and
    // the caller names the word.
    auto It = Names.find(Word);
    if (It != Names.end()) {
      *Type = It->second;
      return true;
    }
    uint64_t Value;
    if (!ParseNumber(Word, &Value) || Value > 0xFF)
      return false;
    *Type = (uint8_t)Value;
    return true;
  }

  bool VolumeLine(const std::vector<std::string> &W, std::string *Error) {
    // Checking Files too refuses a volume line after any file, image or apriori line, even on the
    // volume's first use.
    if (SawVolume_ || !V_->Files.empty())
      return Fail("volume must come first, once", Error);
    SawVolume_ = true;
    std::vector<std::string> Flags;
    auto O = Options(W, 1, &Flags);
    for (const std::string &F : Flags) {
      // When both ffs2 and ffs3 are given, the last one written decides.
      if (F == "ffs2" || F == "ffs3")
        V_->Ffs3 = F == "ffs3";
      else if (F == "weak-alignment")
        V_->WeakAlignment = true;
      else if (F == "not-memory-mapped")
        V_->MemoryMapped = false;
      else
        return Fail("volume: unknown flag " + F, Error);
    }
    // std::map iterates keys in sorted order, not line order, so with several bad keys the first
    // one alphabetically is reported.
    for (const auto &[Key, Value] : O) {
      uint64_t N = 0;
      if (Key == "name") {
        EFI_GUID Guid;
        if (!host::ParseGuid(Value, &Guid))
          return Fail("volume: bad name " + Value, Error);
        V_->Name = Guid;
      } else if (Key == "blocks") {
        // Each comma-separated run is COUNTxSIZE, split at the first 'x'. blocks=16x64K,1x4K
        // appends (16, 65536) and (1, 4096). A hexadecimal count does not fit: in 0x10x4K the
        // count is 0, which is refused.
        std::istringstream Runs(Value);
        std::string Run;
        while (std::getline(Runs, Run, ',')) {
          size_t X = Run.find('x');
          uint64_t Count, Size;
          if (X == std::string::npos || !ParseNumber(Run.substr(0, X), &Count) ||
              !ParseSize(Run.substr(X + 1), &Size) || Count == 0 || Size == 0 ||
              Count > 0xFFFFFFFF || Size > 0xFFFFFFFF)
            return Fail("volume: bad block run " + Run, Error);
          V_->BlockMap.push_back({(uint32_t)Count, (uint32_t)Size});
        }
      } else if (!ParseNumber(Value, &N,
                              Key == "erase-polarity" ? host::NumberKind::Plain
                                                      : host::NumberKind::Size)) {
        return Fail("volume: " + Key + " needs a number", Error);
      } else if (Key == "block-size" && N > 0 && N <= 0xFFFFFFFF) {
        V_->BlockSize = (uint32_t)N;
      } else if (Key == "size" && N > kMaxVolumeSize) {
        return Fail("volume: size=" + Value + " is above " + host::FormatBytes(kMaxVolumeSize) +
                        ", the most a volume may have",
                    Error);
      } else if (Key == "size") {
        V_->MinimumSize = N;
      } else if (Key == "erase-polarity" && N <= 1) {
        V_->ErasePolarity = N == 1;
      } else if (Key == "alignment" && N != 0 && (N & (N - 1)) == 0) {
        uint32_t Exponent = 0;
        while ((1ULL << Exponent) < N)
          ++Exponent;
        V_->AlignmentExponent = Exponent;
      } else {
        return Fail("volume: bad " + Key + "=" + Value, Error);
      }
    }
    return true;
  }

  // Every GUID is parsed before anything is added, so a bad one leaves the volume unchanged. The
  // names are stored back to back, 16 bytes each, in one raw section; with no GUIDs that section
  // is empty.
  bool AprioriLine(const std::vector<std::string> &W, std::string *Error) {
    Bytes Names;
    for (size_t I = 1; I < W.size(); ++I) {
      EFI_GUID Guid;
      if (!host::ParseGuid(W[I], &Guid))
        return Fail("apriori: bad file name " + W[I], Error);
      const uint8_t *G = (const uint8_t *)&Guid;
      Names.insert(Names.end(), G, G + sizeof Guid);
    }
    // NameIsNew refuses a second apriori line, since both would carry gEfiAprioriGuid. CloseFile
    // leaves InFile_ false, so no data or section line may follow.
    if (!CloseFile(Error) || !NameIsNew(gEfiAprioriGuid, EFI_FV_FILETYPE_FREEFORM, Error))
      return false;
    File &F = V_->Files.emplace_back();
    F.Name = gEfiAprioriGuid;
    F.Type = EFI_FV_FILETYPE_FREEFORM;
    F.Sections.push_back(Leaf(EFI_SECTION_RAW, Names));
    return true;
  }

  // Builds the file locally and appends it only after every word checks out. Setting InFile_ then
  // lets data or section lines fill it.
  bool FileLine(const std::vector<std::string> &W, std::string *Error) {
    if (W.size() < 3)
      return Fail("file: needs a name and a type", Error);
    if (!CloseFile(Error))
      return false;
    File F;
    if (!host::ParseGuid(W[1], &F.Name))
      return Fail("file: bad name " + W[1], Error);
    if (!Type(kFileTypes, W[2], &F.Type))
      return Fail("file: unknown type " + W[2], Error);
    if (!NameIsNew(F.Name, F.Type, Error))
      return false;
    std::vector<std::string> Flags;
    auto O = Options(W, 3, &Flags);
    for (const std::string &Flag : Flags) {
      if (Flag == "checksum")
        F.Checksum = true;
      else if (Flag == "fixed")
        F.Fixed = true;
      else if (Flag == "large")
        F.Large = true;
      else
        return Fail("file: unknown flag " + Flag, Error);
    }
    for (const auto &[Key, Value] : O) {
      uint64_t N;
      if (!ParseNumber(Value, &N,
                       Key == "alignment" ? host::NumberKind::Size : host::NumberKind::Plain))
        return Fail("file: " + Key + " needs a number", Error);
      if (Key == "alignment" && N <= 0xFFFFFFFF)
        F.Alignment = (uint32_t)N;
      else if (Key == "state" && N <= 0xFF)
        F.State = (uint8_t)N;
      else
        return Fail("file: bad " + Key + "=" + Value, Error);
    }
    V_->Files.push_back(F);
    InFile_ = true;
    return true;
  }

  // A whole file from a PE image: a driver or an application as its
  // subsystem says, its dependency expression (add_driver's NAME.depex
  // beside the image, or depex=), its PE32 section (packed as compress=
  // asks) and its name (the image's, or ui=).
  bool ImageLine(const std::vector<std::string> &W, std::string *Error) {
    if (W.size() < 3)
      return Fail("image: needs a file name and an image", Error);
    if (!CloseFile(Error))
      return false;
    File F;
    if (!host::ParseGuid(W[1], &F.Name))
      return Fail("image: bad name " + W[1], Error);
    // The real type is not known until the image is read; only the pad exemption in NameIsNew
    // depends on the type, and neither driver nor application is a pad.
    if (!NameIsNew(F.Name, EFI_FV_FILETYPE_DRIVER, Error))
      return false;
    std::string Path = PathOf(W[2]);
    Bytes Image;
    // Read goes through the check before the image is opened.
    if (!Read("image", Path, &Image, Error))
      return false;
    pe::PeFile Pe;
    std::string Why;
    if (!pe::PeFile::Parse(Image, &Pe, &Why))
      return Fail("image " + Path + ": " + Why, Error);
    // The PE subsystem alone picks the file type. Any subsystem other than application,
    // boot-service driver or runtime driver is refused.
    bool Application = Pe.Subsystem() == EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION;
    if (Application)
      F.Type = EFI_FV_FILETYPE_APPLICATION;
    else if (Pe.Subsystem() == EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER ||
             Pe.Subsystem() == EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER)
      F.Type = EFI_FV_FILETYPE_DRIVER;
    else
      return Fail("image " + Path + ": neither a driver nor an application", Error);
    std::vector<std::string> Flags;
    auto O = Options(W, 3, &Flags);
    // image takes no flags; any bare word is reported as unknown.
    if (!Flags.empty())
      return Fail("image: unknown flag " + Flags[0], Error);
    for (const auto &Option : O) {
      if (Option.first != "compress" && Option.first != "depex" && Option.first != "ui")
        return Fail("image: unknown option " + Option.first, Error);
    }

    // The base name: the UI name, and NAME.depex beside the image.
    size_t Slash = Path.rfind('/');
    // For images/ChipsetDxe.efi the base is ChipsetDxe.efi, the stem ChipsetDxe and the sibling
    // images/ChipsetDxe.depex. A base without a dot is its own stem.
    std::string Base = Path.substr(Slash == std::string::npos ? 0 : Slash + 1);
    std::string Stem = Base.substr(0, Base.rfind('.'));
    std::string DepexText;
    if (O.count("depex")) {
      DepexText = O.at("depex");
    } else if (!Application) {
      // Only a file that is there is read; one that is there but cannot
      // be read is an error.
      Bytes Text;
      // Removing the base from the end leaves the folder with its trailing slash, or nothing when
      // the path has none.
      std::string Sibling = Path.substr(0, Path.size() - Base.size()) + Stem + ".depex";
      struct stat St;
      // stat only tests whether the sibling exists; without one the driver gets no dependency
      // section. Applications never look for one, though depex= still applies to them.
      if (stat(Sibling.c_str(), &St) == 0) {
        if (!Read("dependency expression", Sibling, &Text, Error))
          return false;
        DepexText.assign(Text.begin(), Text.end());
      }
    }
    // An empty text or none means no DXE_DEPEX section.
    if (!DepexText.empty() && DepexText != "none") {
      Bytes Program;
      if (!CompileDepex(DepexText, &Program, Error))
        return false;
      F.Sections.push_back(Leaf(EFI_SECTION_DXE_DEPEX, Program));
    }
    // Section order is fixed: dependency expression, then the PE32 (wrapped or not), then the
    // user-interface name.
    Section Pe32 = Leaf(EFI_SECTION_PE32, Image);
    std::string Packing = O.count("compress") ? O.at("compress") : "none";
    if (Packing == "none")
      F.Sections.push_back(Pe32);
    else if (Packing == "standard")
      F.Sections.push_back(Compressed({Pe32}));
    else if (Packing == "tiano")
      F.Sections.push_back(Guided(gTianoCustomDecompressGuid, {Pe32}));
    else if (Packing == "lzma")
      F.Sections.push_back(Guided(gLzmaCustomDecompressGuid, {Pe32}));
    else
      return Fail("image: compress= takes none, standard, tiano or lzma", Error);
    // InFile_ stays false after an image, so a following data or section line is refused; an image
    // file is complete as written.
    F.Sections.push_back(UserInterface(O.count("ui") ? O.at("ui") : Stem));
    V_->Files.push_back(F);
    return true;
  }

  bool CloseFile(std::string *Error) {
    // Starting a new file while compress or guided is open would leave Open_ pointing into the
    // previous file's sections.
    if (!Open_.empty())
      return Fail("a new file inside compress or guided", Error);
    InFile_ = false;
    return true;
  }

  // The bytes a leaf names: a file, text or hexadecimal.
  bool Contents(const std::map<std::string, std::string> &O, Bytes *Out, std::string *Error) {
    // When several are given, file= wins over text=, and text= over hex=.
    if (O.count("file"))
      return Read("file", PathOf(O.at("file")), Out, Error);
    if (O.count("text")) {
      Out->assign(O.at("text").begin(), O.at("text").end());
      return true;
    }
    if (O.count("hex")) {
      if (!host::ParseHexBytes(O.at("hex"), Out))
        return Fail("bad hex " + O.at("hex"), Error);
      return true;
    }
    return Fail("needs file=, text= or hex=", Error);
  }

  bool DataLine(const std::vector<std::string> &W, std::string *Error) {
    // Data and sections exclude each other in one file; this side refuses data once a section
    // exists, and Add refuses the reverse.
    if (!InFile_ || !V_->Files.back().Sections.empty())
      return Fail("data: only in a file without sections", Error);
    std::vector<std::string> Flags;
    auto O = Options(W, 1, &Flags);
    Bytes Data;
    uint64_t Size;
    // size= gives that many zero bytes, at most 0xFFFFFF. size=4K appends 4096 zeros.
    if (O.count("size")) {
      if (!ParseSize(O.at("size"), &Size) || Size > 0xFFFFFF)
        return Fail("data: bad size", Error);
      Data.assign(Size, 0);
    } else if (!Contents(O, &Data, Error)) {
      return false;
    }
    Bytes &Raw = V_->Files.back().Raw;
    // Several data lines append in order to the same raw contents.
    Raw.insert(Raw.end(), Data.begin(), Data.end());
    return true;
  }

  std::vector<Section> &CurrentList() {
    // Sections go into the innermost open encapsulation, else into the current file; Add's InFile_
    // check makes sure a file exists.
    return Open_.empty() ? V_->Files.back().Sections : *Open_.back();
  }

  bool Add(Section S, std::string *Error) {
    if (!InFile_ || !V_->Files.back().Raw.empty())
      return Fail("section: only in a file without data", Error);
    CurrentList().push_back(std::move(S));
    return true;
  }

  // The words behind the type (and the extended flag), joined by blanks.
  static std::string Rest(const std::vector<std::string> &W, size_t From) {
    std::string Out;
    for (size_t I = From; I < W.size(); ++I)
      Out += (Out.empty() ? "" : " ") + W[I];
    return Out;
  }

  bool SectionLine(const std::vector<std::string> &W, std::string *Error) {
    if (W.size() < 2)
      return Fail("section: needs a type", Error);
    size_t From = 2;
    // extended is only seen as the third word; elsewhere it reaches the type's own parsing.
    bool Extended = W.size() > 2 && W[2] == "extended";
    if (Extended)
      ++From;
    Section S;
    if (W[1] == "depex") {
      Bytes Program;
      if (!ParseDepex(Rest(W, From), &Program, Error))
        return false;
      S = Leaf(EFI_SECTION_DXE_DEPEX, Program);
    } else if (W[1] == "ui") {
      S = UserInterface(Rest(W, From));
    } else if (W[1] == "version") {
      uint64_t Build;
      // section version 3 v1 beta gives build 3 and text v1 beta. The build must fit 16 bits.
      if (W.size() <= From || !ParseNumber(W[From], &Build) || Build > 0xFFFF)
        return Fail("section version: needs a build number", Error);
      S = Version((uint16_t)Build, Rest(W, From + 1));
    } else {
      uint8_t Type;
      if (!fvbuild::Parser::Type(kSectionTypes, W[1], &Type))
        return Fail("section: unknown type " + W[1], Error);
      std::vector<std::string> Flags;
      auto O = Options(W, From, &Flags);
      if (!Flags.empty())
        return Fail("section: unknown flag " + Flags[0], Error);
      Bytes Data;
      // A nested manifest shares this chain and check, so its own files and manifests are checked
      // too. The built volume's bytes become the section.
      if (Type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE && O.count("manifest")) {
        Volume Inner;
        if (!ParseManifestIn(PathOf(O.at("manifest")), Chain_, Check_, &Inner, Error) ||
            !BuildVolume(Inner, &Data, Error))
          return false;
      } else if (!Contents(O, &Data, Error)) {
        return false;
      }
      S = Leaf(Type, Data);
    }
    // Applies to every kind, depex, ui and version included.
    S.Extended = Extended;
    return Add(std::move(S), Error);
  }

  bool OpenLine(const std::vector<std::string> &W, std::string *Error) {
    // Open_ holds one entry per open encapsulation, so this bounds nesting at kMaxSectionNesting.
    if (Open_.size() >= kMaxSectionNesting)
      return Fail(W[0] + ": sections nested more than " + std::to_string(kMaxSectionNesting) +
                      " deep",
                  Error);
    Section S;
    std::vector<std::string> Flags;
    auto O = Options(W, 1, &Flags);
    std::vector<std::string> Kind;
    // extended may appear anywhere; of the other bare words only one, the kind, is allowed.
    for (const std::string &F : Flags) {
      if (F == "extended")
        S.Extended = true;
      else
        Kind.push_back(F);
    }
    if (Kind.size() > 1)
      return Fail(W[0] + ": unknown flag " + Kind[1], Error);
    std::string What = Kind.empty() ? "" : Kind[0];
    if (W[0] == "compress") {
      uint64_t N;
      S.Type = EFI_SECTION_COMPRESSION;
      // A bare compress means standard; a number from 0 to 0xFF is taken as the compression type
      // as written.
      if (What.empty() || What == "standard")
        S.CompressionType = EFI_STANDARD_COMPRESSION;
      else if (What == "none")
        S.CompressionType = EFI_NOT_COMPRESSED;
      else if (ParseNumber(What, &N) && N <= 0xFF)
        S.CompressionType = (uint8_t)N;
      else
        return Fail("compress: unknown kind " + What, Error);
    } else {
      S.Type = EFI_SECTION_GUID_DEFINED;
      if (What == "tiano")
        S.DefinitionGuid = gTianoCustomDecompressGuid;
      else if (What == "lzma")
        S.DefinitionGuid = gLzmaCustomDecompressGuid;
      else if (!host::ParseGuid(What, &S.DefinitionGuid))
        return Fail("guided: needs tiano, lzma or a GUID", Error);
      // A number up to 0xFFFF is taken whole, none gives 0, and otherwise the comma-separated
      // names are ORed in: required,auth-valid sets both bits.
      if (O.count("attributes")) {
        const std::string &A = O.at("attributes");
        uint64_t N;
        S.GuidedAttributes = 0;
        if (ParseNumber(A, &N) && N <= 0xFFFF) {
          S.GuidedAttributes = (uint16_t)N;
        } else if (A != "none") {
          std::istringstream Names(A);
          std::string Name;
          while (std::getline(Names, Name, ',')) {
            if (Name == "required")
              S.GuidedAttributes |= EFI_GUIDED_SECTION_PROCESSING_REQUIRED;
            else if (Name == "auth-valid")
              S.GuidedAttributes |= EFI_GUIDED_SECTION_AUTH_STATUS_VALID;
            else
              return Fail("guided: unknown attribute " + Name, Error);
          }
        }
      }
    }
    if (!Add(std::move(S), Error))
      return false;
    // Open_ points into the Children of the section just added. While that section is open, only
    // the innermost list grows, and CloseFile refuses new files, so the vectors holding the open
    // sections are not resized.
    Open_.push_back(&CurrentList().back().Children);
    return true;
  }

  std::string Folder_;
  ManifestChain *Chain_;
  const InputCheck &Check_;
  Volume *V_;
  bool SawVolume_ = false;
  // True only after a file line, until the next file, image or apriori line clears it.
  bool InFile_ = false;
  // Set by At before each statement, so NameIsNew can record where each name came from.
  int Line_ = 0;
  // The names of the files so far, with the line of each.
  std::vector<std::pair<EFI_GUID, int>> Names_;
  // The children lists of the open encapsulations, innermost last.
  std::vector<std::vector<Section> *> Open_;
};

// A manifest saved by an editor that marks UTF-8 may begin with the byte
// order mark; it is no part of the first statement.
constexpr char kUtf8ByteOrderMark[] = "\xEF\xBB\xBF";

// *Out is reset first, so nothing from an earlier use survives. Line numbers count from 1, counted
// before the byte order mark is dropped.
bool ParseTextIn(const std::string &Text, const std::string &Folder, ManifestChain *Chain,
                 const InputCheck &Check, Volume *Out, std::string *Error) {
  *Out = Volume{};
  Parser P(Folder, Chain, Check, Out);
  const size_t MarkSize = sizeof kUtf8ByteOrderMark - 1;
  // The mark is removed only at the very start of the text; elsewhere it stays part of a word.
  std::istringstream In(Text.compare(0, MarkSize, kUtf8ByteOrderMark) == 0 ? Text.substr(MarkSize)
                                                                           : Text);
  std::string Line;
  for (int Number = 1; std::getline(In, Line); ++Number) {
    std::vector<std::string> Words;
    std::string Why = "unclosed quote";
    P.At(Number);
    // A blank or comment-only line yields no words and is skipped. Why starts as unclosed quote,
    // which is what it reports when SplitWords fails.
    if (SplitWords(Line, &Words) && (Words.empty() || P.Line(Words, &Why)))
      continue;
    *Error = "line " + std::to_string(Number) + ": " + Why;
    return false;
  }
  return P.Finish(Error);
}

bool ParseManifestIn(const std::string &Path, ManifestChain *Chain, const InputCheck &Check,
                     Volume *Out, std::string *Error) {
  Bytes Text;
  // The manifest itself is checked before it is read, and the read is bounded by kMaxManifestBytes
  // rather than a volume's size.
  if ((Check && !Check(Path, "manifest", Error)) ||
      !host::ReadInputFile(Path, {"manifest", kMaxManifestBytes, true}, &Text, Error))
    return false;
  struct stat St;
  if (stat(Path.c_str(), &St) != 0) {
    *Error = "cannot read manifest '" + host::Printable(Path) + "': " + strerror(errno);
    return false;
  }
  // Only the manifests enclosing this one are in the chain, so two sibling fv sections may name
  // the same manifest; one that names an enclosing manifest is refused.
  for (const FileId &Open : *Chain) {
    if (Open.Device == St.st_dev && Open.Inode == St.st_ino) {
      *Error = "manifest '" + host::Printable(Path) + "' contains itself";
      return false;
    }
  }
  // The outermost call starts with an empty chain, so eight manifests may be open and the ninth is
  // refused.
  if (Chain->size() >= kMaxManifestNesting) {
    *Error = "manifest '" + host::Printable(Path) + "': volumes nested more than " +
             std::to_string(kMaxManifestNesting) + " deep";
    return false;
  }
  size_t Slash = Path.rfind('/');
  // A path without a slash is read relative to the current folder. /x.txt gives an empty folder,
  // so PathOf still builds /a.
  std::string Folder = Slash == std::string::npos ? "." : Path.substr(0, Slash);
  // Pushed only for the duration of the parse, and popped whether it succeeds or not.
  Chain->push_back({St.st_dev, St.st_ino});
  bool Ok = ParseTextIn(std::string(Text.begin(), Text.end()), Folder, Chain, Check, Out, Error);
  Chain->pop_back();
  if (!Ok)
    *Error = Path + ": " + *Error;
  return Ok;
}

} // namespace

bool ParseManifestText(const std::string &Text, const std::string &Folder, Volume *Out,
                       std::string *Error) {
  // The text has no file behind it, so its chain starts empty, no check runs, and its own identity
  // is never compared against nested manifests.
  ManifestChain Chain;
  return ParseTextIn(Text, Folder, &Chain, nullptr, Out, Error);
}

bool ParseManifest(const std::string &Path, Volume *Out, std::string *Error,
                   const InputCheck &Check) {
  // Each call starts with a fresh chain, so separate parses share no state.
  ManifestChain Chain;
  return ParseManifestIn(Path, &Chain, Check, Out, Error);
}

} // namespace fvbuild
