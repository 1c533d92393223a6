// The names of status-code values. A value is 32 bits: the class in bits
// 24-31, the subclass in bits 16-23 and the operation in bits 0-15, where
// operations from 0x1000 up belong to their subclass and the same number
// means one thing as a progress code and another as an error code.
#include "emu/cli/StatusCodeNames.h"

#include "core/StatusCode.h"
#include "tools/common/Hex.h"

namespace emu {

namespace {

constexpr uint32_t kTypeMask = 0xFF;
constexpr uint32_t kDebugCode = 3;
constexpr uint32_t kSeverityMask = 0xFF000000;

// One row per code the firmware reports. A code that a module starts to
// report gets its row here.
struct KnownCode {
  uint32_t Type; // EFI_PROGRESS_CODE or EFI_ERROR_CODE
  uint32_t Value;
  const char *Operation;
};

const KnownCode kKnownCodes[] = {
    {EFI_PROGRESS_CODE, CORE_CODE_DXE_ENTRY, "entry point"},
    {EFI_PROGRESS_CODE, CORE_CODE_HANDOFF_TO_NEXT, "hand-off to the next phase"},
    {EFI_ERROR_CODE, CORE_CODE_NO_ARCH_PROTOCOL, "no architectural protocol"},
    {EFI_PROGRESS_CODE, CORE_CODE_EXIT_BOOT_SERVICES, "ExitBootServices"},
    {EFI_PROGRESS_CODE, CORE_CODE_DRIVER_INIT_BEGIN, "a driver's entry begins"},
    {EFI_PROGRESS_CODE, CORE_CODE_DRIVER_INIT_END, "a driver's entry has returned"},
};

const char *const kClasses[] = {"Computing Unit", "User-Accessible Peripheral", "I/O Bus",
                                "Software"};
constexpr uint32_t kSoftwareClass = 3;

// Subclasses of the software class, by number.
const char *const kSoftwareSubclasses[] = {
    "Unspecified",
    "SEC",
    "PEI Foundation",
    "PEI Module",
    "DXE Foundation",
    "DXE Boot Service Driver",
    "DXE Runtime Driver",
    "SMM Driver",
    "EFI Application",
    "OS Loader",
    "Runtime",
    "AL",
    "EBC Exception",
    "IA-32 Exception",
    "IPF Exception",
    "PEI Service",
    "EFI Boot Service",
    "EFI Runtime Service",
    "DXE Service",
    "x64 Exception",
    "ARM Exception",
};

const char *Severity(uint32_t Type) {
  switch (Type & kSeverityMask) {
  case 0x40000000:
    return " (minor)";
  case 0x80000000:
    return " (major)";
  case 0x90000000:
    return " (unrecovered)";
  case 0xA0000000:
    return " (uncontained)";
  default:
    return "";
  }
}

} // namespace

std::string DescribeStatusCode(uint32_t Type, uint32_t Value) {
  uint32_t Kind = Type & kTypeMask;
  std::string Text = Kind == EFI_PROGRESS_CODE ? "progress"
                     : Kind == EFI_ERROR_CODE  ? std::string("error") + Severity(Type)
                     : Kind == kDebugCode      ? "debug"
                                               : "type " + host::Hex(Type, 8);
  Text += " " + host::Hex(Value, 8) + ": ";
  uint32_t Class = Value >> 24, Subclass = (Value >> 16) & 0xFF, Operation = Value & 0xFFFF;
  Text += Class < sizeof kClasses / sizeof kClasses[0] ? kClasses[Class]
                                                       : "class " + host::Hex(Class, 2);
  Text += " / ";
  if (Class == kSoftwareClass &&
      Subclass < sizeof kSoftwareSubclasses / sizeof kSoftwareSubclasses[0])
    Text += kSoftwareSubclasses[Subclass];
  else
    Text += "subclass " + host::Hex(Subclass, 2);
  Text += " / ";
  for (const KnownCode &C : kKnownCodes)
    if (C.Type == Kind && C.Value == Value)
      return Text + C.Operation;
  return Text + "operation " + host::Hex(Operation, 4);
}

} // namespace emu
