// libFuzzer target: the signature checks on any bytes, with crypto that
// accepts every signature (so that mutations reach past it) and a key
// store holding the test platform key (the seeds are signed by it). The
// first byte chooses the entry point; the rest is the buffer, copied,
// since the checks may write into it.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Handle.h"
#include "core/ImageVerification.h"
#include "core/Memory.h"
#include "core/ServiceTables.h"
#include "core/tests/FuzzCoreMemory.h"
#include "emu/standins/ImageServices.h"

namespace {

void Check(bool Condition) {
  if (!Condition)
    abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  StartFuzzCoreMemory();
  std::string Error;
  static EFI_SYSTEM_TABLE St;
  St.BootServices = &gBootServices;
  using namespace emu::standins;
  ImageSecurity().Rsa.Callback = [](const RsaCall &) { return EFI_SUCCESS; };
  std::array<std::string, TRUSTED_KEY_SLOTS> Keys;
  Keys.fill(std::string(TEST_KEY_DIR) + "/platform.pem");
  if (InstallImageSecurityStandIns(nullptr, &St) != EFI_SUCCESS ||
      !ConfigureKeyStore(TRUSTED_KEY_POLICY_VERIFY_IMAGES, Keys, &Error))
    abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1)
    return 0;
  uint8_t Which = Data[0] % 5;
  std::vector<uint8_t> Buffer(Data + 1, Data + Size);
  VOID *At = Buffer.empty() ? nullptr : Buffer.data();
  switch (Which) {
  case 0:
    VerifyImageBuffer(At, Buffer.size());
    break;
  case 1:
    VerifySignedBuffer(At, Buffer.size());
    break;
  case 2:
    VerifyCompressedBuffer(At, Buffer.size());
    break;
  case 3: {
    ImageFileHandle File = {IMAGE_FILE_HANDLE_SIGNATURE, At, Buffer.size()};
    IMAGE_SIGNATURE_BLOCK *Slice = nullptr;
    if (UnwrapMultiArchImage(&File, &Slice) == EFI_SUCCESS) {
      // What it narrows to lies in the buffer, and so does the slice.
      Check(File.Source >= At &&
            (uint8_t *)File.Source + File.SourceSize <= Buffer.data() + Buffer.size());
      Check(Slice == nullptr ||
            (uint8_t *)Slice + IMAGE_SIGNATURE_BLOCK_SIZE <= Buffer.data() + Buffer.size());
    }
    break;
  }
  default: {
    // The load gate, as LoadImage runs it, on a source from no device.
    ImageFileHandle File = {IMAGE_FILE_HANDLE_SIGNATURE, At, Buffer.size()};
    if (At != nullptr && UnwrapMultiArchImage(&File, nullptr) == EFI_SUCCESS)
      VerifyImageForLoad(nullptr, &File);
    break;
  }
  }
  return 0;
}
