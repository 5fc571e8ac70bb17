// The capsule routes beside their floors: UpdateCapsule on the persistent
// route and ready-to-boot republication of the same full block, each beside
// one memmove of as many bytes (the physical floor) and beside glibc's
// memmove over the route's own chunks (what a good copy can do with that
// set); QueryCapsuleCapabilities at runtime and the
// flag-rule pass beside a bare read of the 50 flag words.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_firmware.h"
#include "capsule_bench.h"
#include "capsule/capsule_services.h"
#include "core/copy_choices.h"
#include "core/memory.h"
#include "driver_globals.h"
#include "persist/persistence.h"

namespace {

constexpr uint32_t kCapsuleCount = MAX_PERSISTED_CAPSULES;
constexpr uint32_t kBlockBytes = PERSIST_BUFFER_SIZE;
constexpr uint32_t kGuidCount = 5;
// Any non-zero value: the persistent route only checks that one was given.
constexpr EFI_PHYSICAL_ADDRESS kScatterGatherList = 0x1000;

uint8_t *MapPages(size_t Bytes) {
  void *Memory = mmap(nullptr, Bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Memory == MAP_FAILED) {
    abort();
  }
  memset(Memory, 0, Bytes);
  return static_cast<uint8_t *>(Memory);
}

// 50 capsules back to back, sizes spread around the mean so that they sum to
// exactly one full block, five GUIDs interleaved so that grouping has work.
struct CapsuleSet {
  uint8_t *Source = MapPages(kBlockBytes);
  uint8_t *PersistBuffer = MapPages(kBlockBytes);
  uint8_t *KeptBlock = MapPages(kBlockBytes);
  std::vector<EFI_CAPSULE_HEADER *> Headers;

  CapsuleSet() {
    uint32_t Mean = kBlockBytes / kCapsuleCount;
    uint32_t Offset = 0;
    for (uint32_t Index = 0; Index < kCapsuleCount; Index++) {
      uint32_t Spread = (Index * 977u) % 3000u;
      uint32_t Size = Index % 2 == 0 ? Mean + Spread : Mean - ((Index - 1) * 977u) % 3000u;
      if (Index == kCapsuleCount - 1) {
        Size = kBlockBytes - Offset;
      }
      EFI_CAPSULE_HEADER *Header = reinterpret_cast<EFI_CAPSULE_HEADER *>(Source + Offset);
      memset(Source + Offset, static_cast<int>(Index), Size);
      Header->CapsuleGuid = {0x6B1D5C3Au + (Index * 3u) % kGuidCount, 0x1F2E, 0x4A7B, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
      Header->HeaderSize = sizeof(EFI_CAPSULE_HEADER);
      Header->Flags = CAPSULE_FLAGS_PERSIST_AND_POPULATE;
      Header->CapsuleImageSize = Size;
      Headers.push_back(Header);
      Offset += Size;
    }
  }
};

CapsuleSet &Capsules() {
  static CapsuleSet Set;
  return Set;
}

// The stand-in firmware with the persist buffer in place, and the choice the
// driver's entry makes.
void InstallFirmware(CapsuleSet &Set) {
  bench_firmware::Install();
  ChooseCopiesAtEntry();
  DriverGlobals.PersistBuffer = Set.PersistBuffer;
  DriverGlobals.PersistBufferPhysical = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Set.PersistBuffer);
  DriverGlobals.MaxPersistCapsuleSize = kBlockBytes;
}

// At boot time and, as the OS calls it, at runtime: the copies into the
// persist buffer use AVX only at boot time.
void PersistentRoute(benchmark::State &State, BOOLEAN AtRuntime) {
  CapsuleSet &Set = Capsules();
  InstallFirmware(Set);
  DriverGlobals.AtRuntime = AtRuntime;
  if (UpdateCapsule(Set.Headers.data(), kCapsuleCount, kScatterGatherList) != EFI_SUCCESS ||
      bench_firmware::SavedSize() != kBlockBytes) {
    State.SkipWithError("the persistent route did not save the full block");
    return;
  }
  for (auto _ : State) {
    benchmark::DoNotOptimize(UpdateCapsule(Set.Headers.data(), kCapsuleCount, kScatterGatherList));
    benchmark::ClobberMemory();
  }
  DriverGlobals.AtRuntime = FALSE;
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * kBlockBytes);
}

void PersistentRouteFloor(benchmark::State &State) {
  CapsuleSet &Set = Capsules();
  for (auto _ : State) {
    benchmark::DoNotOptimize(memmove(Set.PersistBuffer, Set.Source, kBlockBytes));
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * kBlockBytes);
}

// One copy the route makes: the floor over the same chunks repeats them
// with glibc's memmove.
struct Chunk {
  uint8_t *Destination;
  const uint8_t *Source;
  size_t Length;
};


void *OursCopy(void *Destination, const void *Source, size_t Length) {
  return CopyMemory(Destination, Source, Length);
}

void CopyChunks(benchmark::State &State, const std::vector<Chunk> &Chunks, CopyFunction Copy = memmove) {
  for (auto _ : State) {
    for (const Chunk &Piece : Chunks) {
      benchmark::DoNotOptimize(Copy(Piece.Destination, Piece.Source, Piece.Length));
    }
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * kBlockBytes);
}

// The saved block, walked: each capsule's body bytes hold its index in the
// set, which names its source. The route copies the body, then the header.
std::vector<Chunk> PersistentRouteChunks(CapsuleSet &Set) {
  std::vector<Chunk> Chunks;
  for (uint32_t Offset = 0; Offset < kBlockBytes;) {
    uint8_t *Saved = Set.PersistBuffer + Offset;
    const uint8_t *Source = reinterpret_cast<const uint8_t *>(Set.Headers[Saved[sizeof(EFI_CAPSULE_HEADER)]]);
    uint32_t Size = reinterpret_cast<EFI_CAPSULE_HEADER *>(Saved)->CapsuleImageSize;
    Chunks.push_back({Saved + sizeof(EFI_CAPSULE_HEADER), Source + sizeof(EFI_CAPSULE_HEADER),
                      Size - sizeof(EFI_CAPSULE_HEADER)});
    Chunks.push_back({Saved, Source, sizeof(EFI_CAPSULE_HEADER)});
    Offset += Size;
  }
  return Chunks;
}

void PersistentRouteChunkFloor(benchmark::State &State, CopyFunction Copy = memmove) {
  CapsuleSet &Set = Capsules();
  InstallFirmware(Set);
  if (UpdateCapsule(Set.Headers.data(), kCapsuleCount, kScatterGatherList) != EFI_SUCCESS) {
    State.SkipWithError("the persistent route did not save the block");
    return;
  }
  CopyChunks(State, PersistentRouteChunks(Set), Copy);
}

// The route's copies alone, CopyMemory and glibc over the same chunks: the
// copy strategy without the route's checks, selection and grouping.
void RouteChunks(benchmark::State &State, CopyFunction Copy, BOOLEAN AtRuntime) {
  CapsuleSet &Set = Capsules();
  InstallFirmware(Set);
  if (UpdateCapsule(Set.Headers.data(), kCapsuleCount, kScatterGatherList) != EFI_SUCCESS) {
    State.SkipWithError("the persistent route did not save the block");
    return;
  }
  DriverGlobals.AtRuntime = AtRuntime;
  CopyChunks(State, PersistentRouteChunks(Set), Copy);
  DriverGlobals.AtRuntime = FALSE;
}

// The block the persistent route saved, kept by the platform across the
// reset and fetched at ready-to-boot.
void PrepareKeptBlock(CapsuleSet &Set) {
  InstallFirmware(Set);
  UpdateCapsule(Set.Headers.data(), kCapsuleCount, kScatterGatherList);
  memcpy(Set.KeptBlock, bench_firmware::SavedBuffer(), bench_firmware::SavedSize());
  bench_firmware::KeepBlock(Set.KeptBlock, bench_firmware::SavedSize());
}

// Every capsule published once, in one table per GUID.
bool RepublishedEverything() {
  uint32_t Published = 0;
  for (size_t Index = 0; Index < bench_firmware::InstalledTableCount(); Index++) {
    Published += bench_firmware::InstalledTable(Index)->CapsuleNumber;
  }
  return bench_firmware::InstalledTableCount() == kGuidCount && Published == kCapsuleCount;
}

// The tables are never freed by design; the page pool is reset instead, a
// single store per iteration.
void Republication(benchmark::State &State) {
  CapsuleSet &Set = Capsules();
  PrepareKeptBlock(Set);
  OnReadyToBoot(nullptr, nullptr);
  if (!RepublishedEverything()) {
    State.SkipWithError("republication did not publish every capsule");
    return;
  }
  for (auto _ : State) {
    bench_firmware::ResetPagePool();
    OnReadyToBoot(nullptr, nullptr);
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * kBlockBytes);
}

void RepublicationFloor(benchmark::State &State) {
  CapsuleSet &Set = Capsules();
  PrepareKeptBlock(Set);
  uint8_t *Tables = bench_firmware::PagePoolStart();
  for (auto _ : State) {
    benchmark::DoNotOptimize(memmove(Tables, Set.KeptBlock, kBlockBytes));
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * kBlockBytes);
}

// Each capsule of the kept block moved up behind the 12-byte header of its
// group's table; a capsule whose GUID differs from its group's first opens
// a table.
std::vector<Chunk> RepublicationChunks(CapsuleSet &Set) {
  std::vector<Chunk> Chunks;
  uint8_t *Destination = bench_firmware::PagePoolStart() + sizeof(CAPSULE_GROUP_TABLE);
  // A capsule header starts with its GUID.
  const uint8_t *GroupFirst = Set.KeptBlock;
  for (uint32_t Offset = 0; Offset < kBlockBytes;) {
    EFI_CAPSULE_HEADER *Header = reinterpret_cast<EFI_CAPSULE_HEADER *>(Set.KeptBlock + Offset);
    if (memcmp(Set.KeptBlock + Offset, GroupFirst, sizeof(EFI_GUID)) != 0) {
      GroupFirst = Set.KeptBlock + Offset;
      Destination += sizeof(CAPSULE_GROUP_TABLE);
    }
    Chunks.push_back({Destination, Set.KeptBlock + Offset, Header->CapsuleImageSize});
    Destination += Header->CapsuleImageSize;
    Offset += Header->CapsuleImageSize;
  }
  return Chunks;
}

void RepublicationChunkFloor(benchmark::State &State) {
  CapsuleSet &Set = Capsules();
  PrepareKeptBlock(Set);
  CopyChunks(State, RepublicationChunks(Set));
}

void QueryAtRuntime(benchmark::State &State) {
  CapsuleSet &Set = Capsules();
  InstallFirmware(Set);
  DriverGlobals.AtRuntime = TRUE;
  UINT64 MaximumSize = 0;
  EFI_RESET_TYPE ResetType = EfiResetCold;
  for (auto _ : State) {
    benchmark::DoNotOptimize(QueryCapsuleCapabilities(Set.Headers.data(), kCapsuleCount, &MaximumSize, &ResetType));
    benchmark::ClobberMemory();
  }
  DriverGlobals.AtRuntime = FALSE;
  if (MaximumSize != kBlockBytes || ResetType != EfiResetWarm) {
    State.SkipWithError("QueryCapsuleCapabilities did not answer from the runtime values");
  }
}

void FlagRules(benchmark::State &State) {
  CapsuleSet &Set = Capsules();
  UINT32 FlagsSeen = 0;
  for (auto _ : State) {
    benchmark::DoNotOptimize(CapsulesPresentWithValidFlags(Set.Headers.data(), kCapsuleCount, &FlagsSeen));
    benchmark::ClobberMemory();
  }
}

// The least any pass over the set can do: read each capsule's flags once.
void FlagWordsRead(benchmark::State &State) {
  CapsuleSet &Set = Capsules();
  for (auto _ : State) {
    UINT32 Any = 0;
    for (EFI_CAPSULE_HEADER *Header : Set.Headers) {
      benchmark::DoNotOptimize(Header);
      Any |= Header->Flags;
    }
    benchmark::DoNotOptimize(Any);
    benchmark::ClobberMemory();
  }
}

BENCHMARK_CAPTURE(PersistentRoute, boot, FALSE)->Name("PersistentRoute/ours/266240");
BENCHMARK(PersistentRouteFloor)->Name("PersistentRoute/memmove/266240");
BENCHMARK_CAPTURE(PersistentRouteChunkFloor, glibc, memmove)->Name("PersistentRoute/chunks/266240");
BENCHMARK_CAPTURE(PersistentRoute, runtime, TRUE)->Name("PersistentRouteAtRuntime/ours/266240");
BENCHMARK(PersistentRouteFloor)->Name("PersistentRouteAtRuntime/memmove/266240");
BENCHMARK_CAPTURE(PersistentRouteChunkFloor, glibc, memmove)->Name("PersistentRouteAtRuntime/chunks/266240");
BENCHMARK_CAPTURE(RouteChunks, boot, OursCopy, FALSE)->Name("RouteChunks/ours/266240");
BENCHMARK_CAPTURE(RouteChunks, boot, memmove, FALSE)->Name("RouteChunks/glibc/266240");
BENCHMARK_CAPTURE(RouteChunks, runtime, OursCopy, TRUE)->Name("RouteChunksAtRuntime/ours/266240");
BENCHMARK_CAPTURE(RouteChunks, runtime, memmove, TRUE)->Name("RouteChunksAtRuntime/glibc/266240");
BENCHMARK(Republication)->Name("Republication/ours/266240");
BENCHMARK(RepublicationFloor)->Name("Republication/memmove/266240");
BENCHMARK(RepublicationChunkFloor)->Name("Republication/chunks/266240");
BENCHMARK(QueryAtRuntime)->Name("QueryAtRuntime/ours/50");
BENCHMARK(FlagWordsRead)->Name("QueryAtRuntime/flagread/50");
BENCHMARK(FlagRules)->Name("FlagRules/ours/50");
BENCHMARK(FlagWordsRead)->Name("FlagRules/flagread/50");

}  // namespace

// The runtime route may copy with SSE2 and string instructions only: its
// chunks copied by glibc limited to SSE2 as well.
void RegisterCapsuleBenchmarks(CopyFunction Sse2Floor) {
  benchmark::RegisterBenchmark("PersistentRouteAtRuntime/sse2chunks/266240", PersistentRouteChunkFloor, Sse2Floor);
}
