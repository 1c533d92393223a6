// GUID names and the drivers' dependency expressions as text.
#include <cctype>
#include <map>
#include <sstream>

#include "PlatformData.h"
#include "SectionDecoders.h"
#include "SignedImage.h"
#include "SmcIo.h"
#include "NicLinkInfo.h"
#include "tools/common/Guid.h"
#include "tools/fvbuild/FvBuild.h"
#include "uefi/Guids.h"

namespace fvbuild {

namespace {

// The names a dependency expression may use: every public GUID and the
// protocols the system's own modules define.
const std::map<std::string, EFI_GUID> &GuidNames() {
  // Built once, on the first call. The macro turns UEFI_PUBLIC_GUIDS into one {"name", value} pair
  // per public GUID, and the system's own protocols follow. GuidByName matches these names
  // exactly, case included.
  static const std::map<std::string, EFI_GUID> Names = {
#define FVBUILD_GUID_NAME(Name, Value) {#Name, Value},
      UEFI_PUBLIC_GUIDS(FVBUILD_GUID_NAME)
#undef FVBUILD_GUID_NAME
          {"gSmcIoProtocolGuid", SMC_IO_PROTOCOL_GUID},
      {"gPlatformDataProtocolGuid", PLATFORM_DATA_PROTOCOL_GUID},
      {"gNicLinkInfoProtocolGuid", NIC_LINK_INFO_PROTOCOL_GUID},
      {"gTrustedKeyStoreProtocolGuid", TRUSTED_KEY_STORE_PROTOCOL_GUID},
      {"gRsaVerifyProtocolGuid", RSA_VERIFY_PROTOCOL_GUID},
      {"gImageVerificationProtocolGuid", IMAGE_VERIFICATION_PROTOCOL_GUID},
      {"gImageLoadPolicyProtocolGuid", IMAGE_LOAD_POLICY_PROTOCOL_GUID},
      {"gLzmaDecompressProtocolGuid", LZMA_DECOMPRESS_PROTOCOL_GUID},
      {"gEfiTianoDecompressProtocolGuid", EFI_TIANO_DECOMPRESS_PROTOCOL_GUID},
  };
  return Names;
}

// Works on a copy of the word. The cast to unsigned char keeps std::toupper defined for bytes
// above 0x7F. Keywords are compared through this, so "and" and "AND" read alike, while GUID names
// stay case-sensitive.
std::string Upper(std::string Word) {
  for (char &C : Word)
    C = (char)std::toupper((unsigned char)C);
  return Word;
}

// Words and parentheses.
std::vector<std::string> Tokens(const std::string &Text) {
  std::vector<std::string> Out;
  std::string Word;
  // Whitespace ends a word and is dropped. A parenthesis ends a word and is kept as a token of its
  // own, so "NOT(a OR b)" gives NOT, (, a, OR, b, ).
  for (char C : Text) {
    if (std::isspace((unsigned char)C) || C == '(' || C == ')') {
      if (!Word.empty())
        Out.push_back(Word);
      Word.clear();
      if (C == '(' || C == ')')
        Out.push_back(std::string(1, C));
    } else {
      Word += C;
    }
  }
  // Flushes the last word when the text does not end in a separator.
  if (!Word.empty())
    Out.push_back(Word);
  return Out;
}

// A recursive-descent reader of the infix form, writing the stack program
// as it goes (an operator after its operands).
class Compiler {
public:
  Compiler(std::vector<std::string> Tokens, Bytes *Out) : T_(std::move(Tokens)), Out_(Out) {}

  // BEFORE and AFTER must be the whole expression: the keyword and one operand, giving the opcode,
  // the GUID and END. Otherwise the expression is an optional leading SOR, then one OR-expression,
  // and no tokens may be left over. For example, "SOR x" gives SOR, PUSH x, END.
  bool Program(std::string *Error) {
    if (T_.empty())
      return Fail("depex: empty expression", Error);
    std::string First = Upper(T_[0]);
    if (First == "BEFORE" || First == "AFTER") {
      EFI_GUID File;
      if (T_.size() != 2 || !ParseGuidOrName(T_[1], &File))
        return Fail("depex: " + First + " takes one file name and nothing else", Error);
      Out_->push_back(First == "BEFORE" ? EFI_DEP_BEFORE : EFI_DEP_AFTER);
      Push(File);
      Out_->push_back(EFI_DEP_END);
      return true;
    }
    // SOR is taken only as the first token. Anywhere else, Primary reads it as an operand name.
    if (First == "SOR") {
      Out_->push_back(EFI_DEP_SOR);
      ++At_;
    }
    if (!Or(Error))
      return false;
    // Trailing tokens land here, such as a stray ")" or a second operand with no operator between.
    if (At_ != T_.size())
      return Fail("depex: unexpected " + T_[At_], Error);
    Out_->push_back(EFI_DEP_END);
    return true;
  }

private:
  static bool Fail(const std::string &Message, std::string *Error) {
    *Error = Message;
    return false;
  }
  bool Next(const char *Keyword) {
    if (At_ < T_.size() && Upper(T_[At_]) == Keyword) {
      ++At_;
      return true;
    }
    return false;
  }
  // Writes the GUID's bytes as the struct lies in memory, right after the opcode the caller wrote.
  void Push(const EFI_GUID &Guid) {
    const uint8_t *G = (const uint8_t *)&Guid;
    Out_->insert(Out_->end(), G, G + sizeof Guid);
  }

  bool Or(std::string *Error) {
    if (!And(Error))
      return false;
    // Reads left to right and writes each operator after its right operand, so "a OR b OR c" gives
    // PUSH a, PUSH b, OR, PUSH c, OR.
    while (Next("OR")) {
      if (!And(Error))
        return false;
      Out_->push_back(EFI_DEP_OR);
    }
    return true;
  }
  bool And(std::string *Error) {
    if (!Unary(Error))
      return false;
    // AND is read one level below OR, so it binds tighter: "a OR b AND c" gives PUSH a, PUSH b,
    // PUSH c, AND, OR.
    while (Next("AND")) {
      if (!Unary(Error))
        return false;
      Out_->push_back(EFI_DEP_AND);
    }
    return true;
  }
  bool Unary(std::string *Error) {
    // Nesting is bounded, so that no text can exhaust the tool's stack.
    constexpr int kMaxDepth = 256;
    // Each NOT and each parenthesis passes through here once more, so 257 of them nested fail.
    // Depth_ drops again on return, so sibling subexpressions do not add up.
    if (++Depth_ > kMaxDepth)
      return Fail("depex: nested too deeply", Error);
    bool Ok;
    if (Next("NOT")) {
      Ok = Unary(Error);
      if (Ok)
        Out_->push_back(EFI_DEP_NOT);
    } else {
      Ok = Primary(Error);
    }
    --Depth_;
    return Ok;
  }
  bool Primary(std::string *Error) {
    if (At_ == T_.size())
      return Fail("depex: the expression ends too early", Error);
    // TRUE and FALSE are tried before operand names, so neither word can serve as a GUID name.
    if (Next("TRUE")) {
      Out_->push_back(EFI_DEP_TRUE);
      return true;
    }
    if (Next("FALSE")) {
      Out_->push_back(EFI_DEP_FALSE);
      return true;
    }
    if (T_[At_] == "(") {
      ++At_;
      if (!Or(Error))
        return false;
      if (At_ == T_.size() || T_[At_] != ")")
        return Fail("depex: a ( without its )", Error);
      ++At_;
      return true;
    }
    EFI_GUID Protocol;
    if (!ParseGuidOrName(T_[At_], &Protocol))
      return Fail("depex: unknown GUID or name " + T_[At_], Error);
    ++At_;
    Out_->push_back(EFI_DEP_PUSH);
    Push(Protocol);
    return true;
  }

  std::vector<std::string> T_;
  Bytes *Out_;
  size_t At_ = 0;
  int Depth_ = 0;
};

} // namespace

bool GuidByName(const std::string &Name, EFI_GUID *Guid) {
  auto It = GuidNames().find(Name);
  if (It == GuidNames().end())
    return false;
  *Guid = It->second;
  return true;
}

bool ParseGuidOrName(const std::string &Text, EFI_GUID *Guid) {
  // A text that parses as a GUID is never looked up as a name.
  return host::ParseGuid(Text, Guid) || GuidByName(Text, Guid);
}

bool CompileDepex(const std::string &Text, Bytes *Program, std::string *Error) {
  // The program is cleared before compiling and again on failure, so a caller never keeps a
  // partial program. Error is written only on failure.
  Program->clear();
  Compiler C(Tokens(Text), Program);
  if (C.Program(Error))
    return true;
  Program->clear();
  return false;
}

} // namespace fvbuild
