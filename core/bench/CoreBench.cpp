// Speed of the core's hot services, on the real core started from a
// synthetic HOB list: pool and page allocation, TPL changes, event
// signalling, the protocol database, decoding, image loading, hashing and
// volumes, each against a peer measured in the same run on the same bytes
// (liblzma, xz and openssl among them). Run with `make bench`.
#include <benchmark/benchmark.h>
#include <lzma.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/DxeMain.h"
#include "core/Event.h"
#include "core/Handle.h"
#include "core/FwVolBlock.h"
#include "core/Image.h"
#include "core/ImageVerification.h"
#include "core/Lock.h"
#include "core/LzmaDecode.h"
#include "core/TianoDecode.h"
#include "core/Memory.h"
#include "core/Section.h"
#include "core/ServiceTables.h"
#include "core/tests/CoreTestFixture.h"
#include "emu/standins/ImageServices.h"
#include "tests/support/TempFolder.h"
#include "tools/fvbuild/FvBuild.h"
#include "tools/tiano-encode/TianoEncode.h"
#include "uefi/Protocol/FirmwareVolume2.h"
#include "uefi/Protocol/FirmwareVolumeBlock.h"

extern char **environ;

namespace {

// ---- Peers that are processes ------------------------------------------------------------
//
// A peer run as a process is timed by the processor time it used (user
// and system, from the kernel's account of the waited-for child), as the
// in-process figures are: its start-up is part of it.

// Files made for the peers, removed at exit.
std::vector<std::string> gScratchFiles;

std::string ScratchFile(const void *Bytes, size_t Size) {
  std::string Name = fwtest::WriteTempFile("core-bench", {(const uint8_t *)Bytes, Size});
  gScratchFiles.push_back(Name);
  return Name;
}

double ChildrenCpuSeconds() {
  rusage Usage;
  getrusage(RUSAGE_CHILDREN, &Usage);
  return (double)Usage.ru_utime.tv_sec + (double)Usage.ru_stime.tv_sec +
         ((double)Usage.ru_utime.tv_usec + (double)Usage.ru_stime.tv_usec) / 1e6;
}

// Runs Argv (output to /dev/null); the processor time it took, or a
// negative figure when it could not run or failed.
double RunPeer(const std::vector<const char *> &Argv) {
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char *> Args;
  for (const char *A : Argv)
    Args.push_back(const_cast<char *>(A));
  Args.push_back(nullptr);
  double Before = ChildrenCpuSeconds();
  pid_t Child;
  int Failed = posix_spawnp(&Child, Args[0], &Actions, nullptr, Args.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  int Status = 0;
  if (Failed != 0 || waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status) ||
      WEXITSTATUS(Status) != 0)
    return -1;
  return ChildrenCpuSeconds() - Before;
}

// A benchmark loop over a peer process.
void TimePeer(benchmark::State &State, const std::vector<const char *> &Argv) {
  for (auto _ : State) {
    double Seconds = RunPeer(Argv);
    if (Seconds < 0) {
      State.SkipWithError((std::string(Argv[0]) + " failed").c_str());
      break;
    }
    State.SetIterationTime(Seconds);
  }
}

void PoolAllocateFree(benchmark::State &State) {
  UINTN Size = (UINTN)State.range(0);
  for (auto _ : State) {
    VOID *Buffer;
    AllocatePool(EfiBootServicesData, Size, &Buffer);
    FreePool(Buffer);
  }
}
BENCHMARK(PoolAllocateFree)->Arg(16)->Arg(200)->Arg(4000)->Arg(64 << 10);

// A working set of live blocks, freed in a different order than taken.
void PoolChurn(benchmark::State &State) {
  constexpr int N = 256;
  VOID *Live[N] = {};
  UINT64 Seed = 1;
  for (auto _ : State) {
    Seed = Seed * 6364136223846793005ULL + 1442695040888963407ULL;
    int Slot = (int)((Seed >> 33) % N);
    if (Live[Slot] != nullptr)
      FreePool(Live[Slot]);
    AllocatePool(EfiBootServicesData, 8 + (Seed >> 50) % 2048, &Live[Slot]);
  }
  for (VOID *P : Live)
    if (P != nullptr)
      FreePool(P);
}
BENCHMARK(PoolChurn);

void PagesAllocateFree(benchmark::State &State) {
  UINTN Pages = (UINTN)State.range(0);
  for (auto _ : State) {
    EFI_PHYSICAL_ADDRESS Memory = 0;
    AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Memory);
    FreePages(Memory, Pages);
  }
}
BENCHMARK(PagesAllocateFree)->Arg(1)->Arg(64);

void RaiseRestoreTpl(benchmark::State &State) {
  for (auto _ : State)
    RestoreTPL(RaiseTPL(TPL_NOTIFY));
}
BENCHMARK(RaiseRestoreTpl);

void EFIAPI Nothing(EFI_EVENT, VOID *) {}

void SignalNotifyEvent(benchmark::State &State) {
  EFI_EVENT Event;
  CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &Event);
  for (auto _ : State)
    SignalEvent(Event);
  CloseEvent(Event);
}
BENCHMARK(SignalNotifyEvent);

void InstallLocateUninstall(benchmark::State &State) {
  static const EFI_GUID Guid = {0x1d0b6f3e, 0x6a2c, 0x4c55, {1, 2, 3, 4, 5, 6, 7, 8}};
  static int Interface;
  // A populated database: lookups walk real lists. Taken down again, so
  // that the benchmarks after this one see the database they build.
  std::vector<std::pair<EFI_HANDLE, EFI_GUID>> Others;
  for (int I = 0; I < (int)State.range(0); ++I) {
    EFI_HANDLE H = nullptr;
    EFI_GUID Other = Guid;
    Other.Data1 += (UINT32)I + 1;
    InstallProtocolInterface(&H, &Other, EFI_NATIVE_INTERFACE, &Interface);
    Others.push_back({H, Other});
  }
  for (auto _ : State) {
    EFI_HANDLE Handle = nullptr;
    VOID *Found;
    InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, &Interface);
    LocateProtocol(&Guid, nullptr, &Found);
    UninstallProtocolInterface(Handle, &Guid, &Interface);
  }
  for (auto &[H, Other] : Others)
    UninstallProtocolInterface(H, &Other, &Interface);
}
BENCHMARK(InstallLocateUninstall)->Arg(0)->Arg(200)->Iterations(20000);

// ---- The handle database and the events at sizes ------------------------------------
//
// Every service validates a caller's handle or event by membership before
// it reads the record: the cost of a call must not grow with the number of
// records. Each benchmark builds a database of N records, then calls the
// service on eight of them in turn (spread over the database).

constexpr EFI_GUID kSizedGuid = {0x6c1f9e52, 0x0d3b, 0x4a77, {0x9a, 0x41, 1, 2, 3, 4, 5, 6}};
constexpr EFI_GUID kAgentGuid = {0x6c1f9e53, 0x0d3b, 0x4a77, {0x9a, 0x41, 1, 2, 3, 4, 5, 6}};
int gSizedInterface;

class SizedDatabase {
public:
  explicit SizedDatabase(int64_t Count) {
    for (int64_t I = 0; I < Count; ++I) {
      EFI_HANDLE H = nullptr;
      InstallProtocolInterface(&H, &kSizedGuid, EFI_NATIVE_INTERFACE, &gSizedInterface);
      All.push_back(H);
    }
    for (size_t I = 0; I < 8; ++I)
      Picked[I] = All[(All.size() - 1) * I / 7];
    InstallProtocolInterface(&Agent, &kAgentGuid, EFI_NATIVE_INTERFACE, &gSizedInterface);
    // The picked interfaces are already open by someone else, as a
    // driver's would be: an open record is live beside the measured ones
    // (and the pool page that holds it is not given back after each close,
    // which would measure the page allocator instead).
    InstallProtocolInterface(&Holder, &kAgentGuid, EFI_NATIVE_INTERFACE, &gSizedInterface);
    for (EFI_HANDLE H : Picked) {
      VOID *Interface;
      OpenProtocol(H, &kSizedGuid, &Interface, Holder, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
    }
  }
  ~SizedDatabase() {
    for (EFI_HANDLE H : Picked)
      CloseProtocol(H, &kSizedGuid, Holder, nullptr);
    UninstallProtocolInterface(Holder, &kAgentGuid, &gSizedInterface);
    for (EFI_HANDLE H : All)
      UninstallProtocolInterface(H, &kSizedGuid, &gSizedInterface);
    UninstallProtocolInterface(Agent, &kAgentGuid, &gSizedInterface);
  }
  EFI_HANDLE Next() { return Picked[Turn++ & 7]; }

  EFI_HANDLE Agent = nullptr;

private:
  EFI_HANDLE Holder = nullptr;
  std::vector<EFI_HANDLE> All;
  EFI_HANDLE Picked[8] = {};
  unsigned Turn = 0;
};

void HandleProtocolAtSize(benchmark::State &State) {
  SizedDatabase Db(State.range(0));
  for (auto _ : State) {
    VOID *Interface;
    benchmark::DoNotOptimize(HandleProtocol(Db.Next(), &kSizedGuid, &Interface));
  }
}

void OpenCloseAtSize(benchmark::State &State) {
  SizedDatabase Db(State.range(0));
  for (auto _ : State) {
    EFI_HANDLE H = Db.Next();
    VOID *Interface;
    OpenProtocol(H, &kSizedGuid, &Interface, Db.Agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
    CloseProtocol(H, &kSizedGuid, Db.Agent, nullptr);
  }
}

// A value that is no handle: inside a live record, so that only
// membership tells it apart.
void BadHandleAtSize(benchmark::State &State) {
  SizedDatabase Db(State.range(0));
  for (auto _ : State) {
    VOID *Interface;
    benchmark::DoNotOptimize(HandleProtocol((UINT8 *)Db.Next() + 8, &kSizedGuid, &Interface) ==
                             EFI_INVALID_PARAMETER);
  }
}

void SignalCheckAtSize(benchmark::State &State) {
  std::vector<EFI_EVENT> Events((size_t)State.range(0));
  for (EFI_EVENT &E : Events)
    CreateEvent(0, 0, nullptr, nullptr, &E);
  EFI_EVENT Picked[8];
  for (size_t I = 0; I < 8; ++I)
    Picked[I] = Events[(Events.size() - 1) * I / 7];
  unsigned Turn = 0;
  for (auto _ : State) {
    EFI_EVENT E = Picked[Turn++ & 7];
    SignalEvent(E);
    benchmark::DoNotOptimize(CheckEvent(E));
  }
  for (EFI_EVENT E : Events)
    CloseEvent(E);
}

BENCHMARK(HandleProtocolAtSize)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(OpenCloseAtSize)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BadHandleAtSize)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(SignalCheckAtSize)->Arg(10)->Arg(10000);

// ---- LZMA: the core's decoder against liblzma called directly ------------------------
//
// Deterministic 1 MiB and 16 MiB payloads (text, random bytes, zeros),
// encoded once as the core's LZMA sections carry them: a .lzma header
// with the decoded size, then an LZMA1 stream.

enum Payload { Text, Random, Zeros };
const char *const kPayloadNames[] = {"text", "random", "zeros"};

std::vector<uint8_t> MakePayload(Payload Kind, size_t Size) {
  std::vector<uint8_t> Bytes(Size);
  uint64_t Seed = 0x9E3779B97F4A7C15ULL;
  static const char *const Words[] = {"volume ",   "section ", "image ", "handle ", "event ",
                                      "protocol ", "driver ",  "the ",   "of ",     "a ",
                                      "firmware ", "boot ",    "\n"};
  for (size_t I = 0; I < Size;) {
    Seed = Seed * 6364136223846793005ULL + 1442695040888963407ULL;
    if (Kind == Zeros) {
      Bytes[I++] = 0;
    } else if (Kind == Random) {
      for (int B = 0; B < 8 && I < Size; ++B)
        Bytes[I++] = (uint8_t)(Seed >> (8 * B));
    } else {
      for (const char *W = Words[(Seed >> 33) % 13]; *W != 0 && I < Size; ++W)
        Bytes[I++] = (uint8_t)*W;
    }
  }
  return Bytes;
}

std::vector<uint8_t> EncodeLzma(const std::vector<uint8_t> &Data) {
  lzma_options_lzma Options;
  lzma_lzma_preset(&Options, 6);
  lzma_filter Filters[] = {{LZMA_FILTER_LZMA1, &Options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::vector<uint8_t> Out(LZMA_HEADER_SIZE + Data.size() + Data.size() / 2 + 4096);
  size_t Position = LZMA_HEADER_SIZE;
  if (lzma_raw_buffer_encode(Filters, nullptr, Data.data(), Data.size(), Out.data(), &Position,
                             Out.size()) != LZMA_OK)
    abort();
  Out.resize(Position);
  Out[0] = (uint8_t)((Options.pb * 5 + Options.lp) * 9 + Options.lc);
  for (int I = 0; I < 4; ++I)
    Out[1 + I] = (uint8_t)(Options.dict_size >> (8 * I));
  for (int I = 0; I < 8; ++I)
    Out[5 + I] = (uint8_t)((uint64_t)Data.size() >> (8 * I));
  return Out;
}

// A payload (kind, MiB: the benchmark's two arguments) and its encoding,
// made once per kind of encoding.
struct EncodedCase {
  std::vector<uint8_t> Encoded;
  size_t Size;
};

enum Encoding { Lzma, Tiano };

const EncodedCase &CaseOf(const benchmark::State &State, Encoding How = Lzma) {
  static std::map<std::tuple<int, int64_t, int64_t>, EncodedCase> Cases;
  auto Key = std::make_tuple((int)How, State.range(0), State.range(1));
  auto It = Cases.find(Key);
  if (It == Cases.end()) {
    size_t Size = (size_t)State.range(1) << 20;
    std::vector<uint8_t> Data = MakePayload((Payload)State.range(0), Size);
    std::vector<uint8_t> Encoded =
        How == Lzma ? EncodeLzma(Data)
                    : tiano::Encode(Data.data(), Data.size(), TIANO_VERSION_TIANO);
    It = Cases.emplace(Key, EncodedCase{std::move(Encoded), Size}).first;
  }
  return It->second;
}

void LzmaCore(benchmark::State &State) {
  const EncodedCase &C = CaseOf(State);
  VOID *Destination = AllocateZeroPool(C.Size);
  VOID *Scratch = AllocateZeroPool(LZMA_SCRATCH_SIZE);
  for (auto _ : State) {
    if (LzmaDecodeBuffer(C.Encoded.data(), C.Encoded.size(), Destination, Scratch) != EFI_SUCCESS)
      State.SkipWithError("decode failed");
  }
  State.SetBytesProcessed((int64_t)(State.iterations() * C.Size));
  FreePool(Scratch);
  FreePool(Destination);
}

// Into the same kind of memory as the core's decode (the board's RAM): the
// figures then differ by the code alone.
void LzmaDirect(benchmark::State &State) {
  const EncodedCase &C = CaseOf(State);
  uint8_t *Destination = (uint8_t *)AllocateZeroPool(C.Size);
  for (auto _ : State) {
    lzma_stream Stream = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&Stream, UINT64_MAX) != LZMA_OK)
      State.SkipWithError("no decoder");
    Stream.next_in = C.Encoded.data();
    Stream.avail_in = C.Encoded.size();
    Stream.next_out = Destination;
    Stream.avail_out = C.Size;
    lzma_ret Result = lzma_code(&Stream, LZMA_FINISH);
    lzma_end(&Stream);
    if (Result != LZMA_STREAM_END || Stream.total_out != C.Size)
      State.SkipWithError("decode failed");
  }
  State.SetBytesProcessed((int64_t)(State.iterations() * C.Size));
  FreePool(Destination);
}

// The same stream as a GUID-defined LZMA section, extracted by the core's
// own extraction interface: the decoder's bounds checks, the output's pool
// and its release included.
void LzmaExtract(benchmark::State &State) {
  const EncodedCase &C = CaseOf(State);
  static std::map<const EncodedCase *, std::vector<uint8_t>> Sections;
  std::vector<uint8_t> &Section = Sections[&C];
  if (Section.empty()) {
    // The common header (with the 32-bit size when 24 bits cannot hold
    // it), the definition GUID, where the data starts, "processing needed".
    size_t Total = 4 + 20 + C.Encoded.size();
    bool Extended = Total >= FFS_EXTENDED_SIZE_MARK;
    Total += Extended ? 4 : 0;
    uint32_t Small = Extended ? FFS_EXTENDED_SIZE_MARK : (uint32_t)Total;
    Section = {(uint8_t)Small, (uint8_t)(Small >> 8), (uint8_t)(Small >> 16),
               EFI_SECTION_GUID_DEFINED};
    if (Extended)
      for (int I = 0; I < 4; ++I)
        Section.push_back((uint8_t)(Total >> (8 * I)));
    const uint8_t *Guid = (const uint8_t *)&gLzmaCustomDecompressGuid;
    Section.insert(Section.end(), Guid, Guid + sizeof(EFI_GUID));
    uint16_t DataOffset = (uint16_t)(Section.size() + 4);
    Section.insert(Section.end(), {(uint8_t)DataOffset, (uint8_t)(DataOffset >> 8),
                                   EFI_GUIDED_SECTION_PROCESSING_REQUIRED, 0});
    Section.insert(Section.end(), C.Encoded.begin(), C.Encoded.end());
  }
  for (auto _ : State) {
    VOID *Output = nullptr;
    UINTN Size = 0;
    UINT32 Authentication;
    if (gCoreSectionExtraction.ExtractSection(&gCoreSectionExtraction, Section.data(), &Output,
                                              &Size, &Authentication) != EFI_SUCCESS ||
        Size != C.Size) {
      State.SkipWithError("ExtractSection failed");
      break;
    }
    FreePool(Output);
  }
  State.SetBytesProcessed((int64_t)(State.iterations() * C.Size));
}

// xz as a process on the same stream, from a file.
void LzmaXzProcess(benchmark::State &State) {
  const EncodedCase &C = CaseOf(State);
  static std::map<const EncodedCase *, std::string> Files;
  std::string &File = Files[&C];
  if (File.empty())
    File = ScratchFile(C.Encoded.data(), C.Encoded.size());
  TimePeer(State, {"xz", "-dc", "--format=lzma", File.c_str()});
  State.SetBytesProcessed((int64_t)(State.iterations() * C.Size));
}

// The core's Tiano decoder (the Tiano form) on the same payloads, as the encoder
// tool writes them.
void CoreTianoDecode(benchmark::State &State) {
  const EncodedCase &C = CaseOf(State, Tiano);
  VOID *Destination = AllocateZeroPool(C.Size);
  VOID *Scratch = AllocateZeroPool(TIANO_SCRATCH_SIZE);
  for (auto _ : State) {
    if (C.Encoded.empty() || DecodeCompressedStream(C.Encoded.data(), Destination, Scratch,
                                                    TIANO_VERSION_TIANO) != EFI_SUCCESS)
      State.SkipWithError("decode failed");
  }
  State.SetBytesProcessed((int64_t)(State.iterations() * C.Size));
  FreePool(Scratch);
  FreePool(Destination);
}

void LzmaArgs(benchmark::internal::Benchmark *B) {
  for (int Kind : {Text, Random, Zeros})
    for (int MiB : {1, 16})
      B->Args({Kind, MiB});
  B->Unit(benchmark::kMillisecond);
}
BENCHMARK(LzmaCore)->Apply(LzmaArgs);
BENCHMARK(LzmaExtract)->Apply(LzmaArgs);
BENCHMARK(LzmaDirect)->Apply(LzmaArgs);
BENCHMARK(LzmaXzProcess)->Apply(LzmaArgs)->UseManualTime();
BENCHMARK(CoreTianoDecode)->Apply(LzmaArgs);

// ---- Image load: LoadImage from a buffer against copying its bytes -------------------

const std::vector<uint8_t> &BenchImage() {
  static std::vector<uint8_t> Bytes = [] {
    std::vector<uint8_t> File;
    if (FILE *In = fopen(BENCH_IMAGE_IMAGE, "rb")) {
      for (int C; (C = fgetc(In)) != EOF;)
        File.push_back((uint8_t)C);
      fclose(In);
    }
    return File;
  }();
  return Bytes;
}

// The checks, the copy into pages, the relocation and the records; then
// the unload that gives it all back.
void ImageLoad(benchmark::State &State) {
  std::vector<uint8_t> File = BenchImage();
  for (auto _ : State) {
    EFI_HANDLE Handle = nullptr;
    if (LoadImage(FALSE, gDxeCoreImageHandle, nullptr, File.data(), File.size(), &Handle) !=
        EFI_SUCCESS) {
      State.SkipWithError("LoadImage refused " BENCH_IMAGE_IMAGE);
      break;
    }
    UnloadImage(Handle);
  }
  State.SetBytesProcessed((int64_t)(State.iterations() * File.size()));
}
BENCHMARK(ImageLoad)->Unit(benchmark::kMicrosecond);

void ImageMemcpy(benchmark::State &State) {
  const std::vector<uint8_t> &File = BenchImage();
  std::vector<uint8_t> Copy(File.size());
  for (auto _ : State) {
    memcpy(Copy.data(), File.data(), File.size());
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed((int64_t)(State.iterations() * File.size()));
}
BENCHMARK(ImageMemcpy)->Unit(benchmark::kMicrosecond);

// ---- Hashing for verification: the hash service against openssl -------------------------

// 8 MiB of an image's bytes (what they are does not change a digest's cost).
const std::vector<uint8_t> &EightMiB() {
  static std::vector<uint8_t> Bytes = MakePayload(Random, 8u << 20);
  return Bytes;
}

// The digest the signature check takes: the core's request to the hash
// service (the OpenSSL-backed stand-in), a new digest over the whole image.
void HashImage(benchmark::State &State) {
  const std::vector<uint8_t> &Bytes = EightMiB();
  for (auto _ : State)
    if (HashSha256(Bytes.size(), Bytes.data(), FALSE) != EFI_SUCCESS) {
      State.SkipWithError("no hash service");
      break;
    }
  State.SetBytesProcessed((int64_t)(State.iterations() * Bytes.size()));
}
BENCHMARK(HashImage)->Unit(benchmark::kMillisecond);

void HashOpensslProcess(benchmark::State &State) {
  static std::string File = ScratchFile(EightMiB().data(), EightMiB().size());
  TimePeer(State, {"openssl", "dgst", "-sha256", File.c_str()});
  State.SetBytesProcessed((int64_t)(State.iterations() * EightMiB().size()));
}
BENCHMARK(HashOpensslProcess)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- A volume of 1,000 files -----------------------------------------------------------

constexpr int kVolumeFiles = 1000;

// The volume's bytes: 1,000 freeform files of one 64-byte RAW section each.
const fvbuild::Bytes &ThousandFileImage() {
  static fvbuild::Bytes Image = [] {
    fvbuild::Volume V;
    for (int I = 0; I < kVolumeFiles; ++I) {
      fvbuild::File F;
      F.Name = {0x7A000000u + (UINT32)I, 0x51c3, 0x4b0e, {0x8d, 0x2a, 1, 2, 3, 4, 5, 6}};
      F.Sections = {fvbuild::Leaf(EFI_SECTION_RAW, fvbuild::Bytes(64, (uint8_t)I))};
      V.Files.push_back(F);
    }
    fvbuild::Bytes Out;
    std::string Error;
    if (!fvbuild::BuildVolume(V, &Out, &Error))
      abort();
    return Out;
  }();
  return Image;
}

// A copy in fresh pages, produced as the core produces any volume in
// memory; its handle (NULL when refused).
EFI_HANDLE ProduceThousandFiles() {
  const fvbuild::Bytes &Image = ThousandFileImage();
  EFI_PHYSICAL_ADDRESS Address;
  if (AllocatePages(AllocateAnyPages, EfiBootServicesData, (Image.size() + 0xFFF) / 0x1000,
                    &Address) != EFI_SUCCESS)
    return nullptr;
  memcpy((void *)(UINTN)Address, Image.data(), Image.size());
  EFI_HANDLE Handle = nullptr;
  ProduceBufferFvb((const EFI_FIRMWARE_VOLUME_HEADER *)(UINTN)Address, Image.size(), nullptr, 0,
                   &Handle);
  return Handle;
}

template <typename Protocol> Protocol *ThousandFiles(const EFI_GUID &Guid) {
  static EFI_HANDLE Handle = ProduceThousandFiles();
  VOID *Interface = nullptr;
  HandleProtocol(Handle, &Guid, &Interface);
  return (Protocol *)Interface;
}

// Producing the volume: the header checks and the file protocol's walk of
// every file. 20 volumes, each new.
void VolumeOpen(benchmark::State &State) {
  for (auto _ : State) {
    EFI_HANDLE Handle = ProduceThousandFiles();
    VOID *Fv = nullptr;
    if (Handle == nullptr ||
        HandleProtocol(Handle, &gEfiFirmwareVolume2ProtocolGuid, &Fv) != EFI_SUCCESS)
      State.SkipWithError("volume refused");
  }
}
BENCHMARK(VolumeOpen)->Iterations(20)->Unit(benchmark::kMicrosecond);

// Every file listed and its RAW section read, in place.
void VolumeScan(benchmark::State &State) {
  auto *Fv = ThousandFiles<EFI_FIRMWARE_VOLUME2_PROTOCOL>(gEfiFirmwareVolume2ProtocolGuid);
  if (Fv == nullptr) {
    State.SkipWithError("volume refused");
    return;
  }
  for (auto _ : State) {
    UINTN Key = 0;
    int Files = 0;
    for (;;) {
      EFI_GUID Name;
      EFI_FV_FILETYPE Type = EFI_FV_FILETYPE_ALL;
      EFI_FV_FILE_ATTRIBUTES Attributes;
      UINTN Size;
      if (Fv->GetNextFile(Fv, &Key, &Type, &Name, &Attributes, &Size) != EFI_SUCCESS)
        break;
      VOID *Buffer = nullptr;
      UINTN BufferSize = 0;
      UINT32 Authentication;
      if (Fv->ReadSection(Fv, &Name, EFI_SECTION_RAW, 0, &Buffer, &BufferSize, &Authentication) ==
          EFI_SUCCESS)
        FreePool(Buffer);
      ++Files;
    }
    if (Files != kVolumeFiles)
      State.SkipWithError("files missing");
  }
  State.SetItemsProcessed(State.iterations() * kVolumeFiles);
}
BENCHMARK(VolumeScan)->Unit(benchmark::kMicrosecond);

// The same volume's bytes through its block protocol, block by block.
void VolumeFvbRead(benchmark::State &State) {
  auto *Fvb =
      ThousandFiles<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL>(gEfiFirmwareVolumeBlock2ProtocolGuid);
  if (Fvb == nullptr) {
    State.SkipWithError("no block protocol");
    return;
  }
  const UINTN BlockSize = 0x1000;
  const UINTN Blocks = ThousandFileImage().size() / BlockSize;
  std::vector<uint8_t> Buffer(BlockSize);
  for (auto _ : State) {
    for (UINTN Lba = 0; Lba < Blocks; ++Lba) {
      UINTN Size = BlockSize;
      if (Fvb->Read(Fvb, Lba, 0, &Size, Buffer.data()) != EFI_SUCCESS || Size != BlockSize)
        State.SkipWithError("read failed");
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(VolumeFvbRead)->Unit(benchmark::kMicrosecond);

// ---- The table ------------------------------------------------------------------------

// Keeps every run's processor time per iteration (ns) by name, and prints
// as usual. Processor time, not wall time: on a shared machine the wall
// clock also counts the time other processes held the processor.
class Collector : public benchmark::ConsoleReporter {
public:
  // With repetitions, the median of them stands for the figure.
  void ReportRuns(const std::vector<Run> &Runs) override {
    for (const Run &R : Runs) {
      if (R.error_occurred)
        continue;
      bool Median = R.run_type == Run::RT_Aggregate && R.aggregate_name == "median";
      if (Median || (R.run_type == Run::RT_Iteration && !Times.count(R.run_name.str())))
        Times[R.run_name.str()] =
            // A peer process's own processor time, given as the run's time.
            (R.run_name.str().find("manual_time") != std::string::npos ? R.GetAdjustedRealTime()
                                                                       : R.GetAdjustedCPUTime()) *
            Scale(R.time_unit);
    }
    ConsoleReporter::ReportRuns(Runs);
  }
  std::map<std::string, double> Times;

private:
  static double Scale(benchmark::TimeUnit Unit) {
    switch (Unit) {
    case benchmark::kMillisecond:
      return 1e6;
    case benchmark::kMicrosecond:
      return 1e3;
    case benchmark::kSecond:
      return 1e9;
    default:
      return 1;
    }
  }
};

std::string Nanoseconds(double Ns) {
  char Text[32];
  if (Ns >= 1e6)
    snprintf(Text, sizeof Text, "%.2f ms", Ns / 1e6);
  else if (Ns >= 1e3)
    snprintf(Text, sizeof Text, "%.2f us", Ns / 1e3);
  else
    snprintf(Text, sizeof Text, "%.1f ns", Ns);
  return Text;
}

// One line per figure: what, ours, the peer measured in the same run,
// their ratio and the goal it is held to. A figure whose runs were not
// selected (--benchmark_filter) is left out.
void PrintTable(const std::map<std::string, double> &Times) {
  printf("\n%-54s %12s %12s %8s  %s\n", "what", "ours", "peer", "ratio", "goal");
  auto Row = [&](const std::string &What, const std::string &Ours, const std::string &Peer,
                 bool CostRatio, double Goal) {
    auto O = Times.find(Ours), P = Times.find(Peer);
    if (O == Times.end() || P == Times.end())
      return;
    // A cost ratio is ours / peer (lower is better); a speed ratio is
    // peer / ours (the throughput ratio, higher is better).
    double Ratio = CostRatio ? O->second / P->second : P->second / O->second;
    bool Met = CostRatio ? Ratio <= Goal : Ratio >= Goal;
    if (Goal == 0) { // a figure to report, held to no goal
      printf("%-54s %12s %12s %8.2f  report\n", What.c_str(), Nanoseconds(O->second).c_str(),
             Nanoseconds(P->second).c_str(), Ratio);
      return;
    }
    printf("%-54s %12s %12s %8.2f  %s %.2f%s\n", What.c_str(), Nanoseconds(O->second).c_str(),
           Nanoseconds(P->second).c_str(), Ratio, CostRatio ? "<=" : ">=", Goal,
           Met ? "" : "  NOT MET");
  };
  // One row per payload: kind and size are the benchmarks' arguments.
  auto DecodeRows = [&](const char *What, const char *Ours, const char *Peer, const char *PeerWhat,
                        double Goal) {
    for (int Kind : {Text, Random, Zeros})
      for (int MiB : {1, 16}) {
        std::string Args = "/" + std::to_string(Kind) + "/" + std::to_string(MiB);
        Row(std::string(What) + ", " + kPayloadNames[Kind] + ", " + std::to_string(MiB) +
                " MiB (vs " + PeerWhat + ")",
            Ours + Args, Times.count(Peer + Args) ? Peer + Args : Peer + Args + "/manual_time",
            false, Goal);
      }
  };
  DecodeRows("LZMA ExtractSection", "LzmaExtract", "LzmaDirect", "liblzma direct", 0.95);
  DecodeRows("LZMA ExtractSection", "LzmaExtract", "LzmaXzProcess", "xz -dc as a process", 0);
  // A simpler code than LZMA's: it must not decode slower.
  DecodeRows("Tiano decode", "CoreTianoDecode", "LzmaCore", "the LZMA decode", 1.0);
  Row("LoadImage of a 1 MiB PE32+ image (vs memcpy)", "ImageLoad", "ImageMemcpy", true, 3.0);
  Row("SHA-256 for verification, 8 MiB (vs openssl dgst)", "HashImage",
      "HashOpensslProcess/manual_time", false, 0.9);
  Row("volume scan, 1,000 files (vs FVB Read of it all)", "VolumeScan", "VolumeFvbRead", true, 0);
  Row("volume open, 1,000 files (vs 1 ms)", "VolumeOpen/iterations:20", "OneMillisecond", true,
      1.0);
  const char *const Services[][2] = {{"HandleProtocolAtSize", "HandleProtocol"},
                                     {"OpenCloseAtSize", "OpenProtocol + CloseProtocol"},
                                     {"BadHandleAtSize", "a call with a bad handle"}};
  for (const auto &[Name, What] : Services)
    for (const char *Count : {"1000", "10000", "100000"})
      Row(std::string(What) + ", " + Count + " handles (vs 10)", std::string(Name) + "/" + Count,
          std::string(Name) + "/10", true, 1.5);
  Row("SignalEvent + CheckEvent, 10000 events (vs 10)", "SignalCheckAtSize/10000",
      "SignalCheckAtSize/10", true, 1.5);
}

} // namespace

int main(int Argc, char **Argv) {
  coretest::TestBoard Board;
  Board.RamSize = 512ULL << 20;
  coretest::PowerOn(Board);
  // Up to the volume services: a produced volume gets its file protocol.
  RunStartupSteps(coretest::BuildHobList(Board), STARTUP_STEP_SECTION_EXTRACTION);
  emu::standins::InstallHashStandIn(nullptr, gDxeCoreST);
  benchmark::Initialize(&Argc, Argv);
  Collector Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  benchmark::Shutdown();
  // The fixed figure a goal is measured against.
  Reporter.Times["OneMillisecond"] = 1e6;
  PrintTable(Reporter.Times);
  for (const std::string &File : gScratchFiles)
    unlink(File.c_str());
  return 0;
}
