// CopyMemory and ZeroMemory beside glibc's memmove and memset on the same
// buffers. Each pair is named Kind/ours/Size and Kind/glibc/Size; the
// summary script divides the medians. Copies run at boot time, where AVX is
// used when enabled, and at runtime (kinds ending in AtRuntime), where it
// never is: those have a third twin, Kind/sse2/Size, glibc's memmove limited
// to SSE2, their floor. Clearing is the same in both phases.
#include "memory_bench.h"

#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/copy_choices.h"
#include "core/memory.h"
#include "driver_globals.h"

namespace {

constexpr size_t kSizes[] = {4096, 0x41000, 64u << 20};
// The largest long-mode page-table area: 513 x 512 + 1 pages.
constexpr size_t kPageTableBytes = (513u * 512u + 1u) * 4096u;
// Backward copies move the data up by this many bytes: one group-table
// header, the distance the in-place case of the republication would use.
constexpr size_t kBackwardDistances[] = {12, 1000};

// One prefaulted, page-aligned arena per size, shared by ours and glibc so
// that both see the same addresses and the same cache state.
uint8_t *Arena(size_t Bytes) {
  static std::map<size_t, uint8_t *> Arenas;
  auto Found = Arenas.find(Bytes);
  if (Found != Arenas.end()) {
    return Found->second;
  }
  void *Memory = mmap(nullptr, Bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Memory == MAP_FAILED) {
    abort();
  }
  memset(Memory, 0x5A, Bytes);
  Arenas[Bytes] = static_cast<uint8_t *>(Memory);
  return static_cast<uint8_t *>(Memory);
}

void *OursCopy(void *Destination, const void *Source, size_t Length) {
  return CopyMemory(Destination, Source, Length);
}
void *OursZero(void *Buffer, size_t Length) { return ZeroMemory(Buffer, Length); }
void *GlibcZero(void *Buffer, size_t Length) { return memset(Buffer, 0, Length); }

using ZeroFunction = void *(*)(void *, size_t);

// The driver's phase for one benchmark's run, after the choice the driver's
// entry makes.
class Phase {
 public:
  explicit Phase(BOOLEAN AtRuntime) {
    ChooseCopiesAtEntry();
    DriverGlobals.AtRuntime = AtRuntime;
  }
  ~Phase() { DriverGlobals.AtRuntime = FALSE; }
};

// Source and destination in separate page-aligned halves of one arena.
void CopyForward(benchmark::State &State, CopyFunction Copy, BOOLEAN AtRuntime) {
  Phase Running(AtRuntime);
  size_t Length = static_cast<size_t>(State.range(0));
  uint8_t *Base = Arena(2 * Length + 4096);
  uint8_t *Source = Base;
  uint8_t *Destination = Base + Length + 4096;
  for (auto _ : State) {
    benchmark::DoNotOptimize(Copy(Destination, Source, Length));
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(Length));
}

// Destination inside (Source, Source + Length): the copy must run backward.
void CopyBackward(benchmark::State &State, CopyFunction Copy, BOOLEAN AtRuntime) {
  Phase Running(AtRuntime);
  size_t Length = static_cast<size_t>(State.range(0));
  size_t Distance = static_cast<size_t>(State.range(1));
  uint8_t *Source = Arena(Length + 4096);
  uint8_t *Destination = Source + Distance;
  for (auto _ : State) {
    benchmark::DoNotOptimize(Copy(Destination, Source, Length));
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(Length));
}

void Zero(benchmark::State &State, ZeroFunction Clear, BOOLEAN) {
  size_t Length = static_cast<size_t>(State.range(0));
  uint8_t *Buffer = Arena(Length);
  for (auto _ : State) {
    benchmark::DoNotOptimize(Clear(Buffer, Length));
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(Length));
}

using ArgumentList = std::vector<std::vector<int64_t>>;

// Ours and glibc registered next to each other for every argument set.
template <typename Function>
void RegisterPair(const char *Kind, void (*Body)(benchmark::State &, Function, BOOLEAN), Function Ours,
                  Function Glibc, const ArgumentList &Arguments, BOOLEAN AtRuntime = FALSE) {
  for (const std::vector<int64_t> &Args : Arguments) {
    benchmark::RegisterBenchmark((std::string(Kind) + "/ours").c_str(), Body, Ours, AtRuntime)->Args(Args);
    benchmark::RegisterBenchmark((std::string(Kind) + "/glibc").c_str(), Body, Glibc, AtRuntime)->Args(Args);
  }
}

ArgumentList SizeArguments() {
  ArgumentList List;
  for (size_t Size : kSizes) {
    List.push_back({static_cast<int64_t>(Size)});
  }
  return List;
}

ArgumentList BackwardArguments() {
  ArgumentList List;
  for (size_t Size : kSizes) {
    for (size_t Distance : kBackwardDistances) {
      List.push_back({static_cast<int64_t>(Size), static_cast<int64_t>(Distance)});
    }
  }
  return List;
}

// The runtime copies' floor beside each pair.
void RegisterFloor(const char *Kind, void (*Body)(benchmark::State &, CopyFunction, BOOLEAN), CopyFunction Floor,
                   const ArgumentList &Arguments) {
  for (const std::vector<int64_t> &Args : Arguments) {
    benchmark::RegisterBenchmark((std::string(Kind) + "/sse2").c_str(), Body, Floor, TRUE)->Args(Args);
  }
}

}  // namespace

void RegisterMemoryBenchmarks(CopyFunction Sse2Floor) {
  RegisterPair<CopyFunction>("CopyForward", CopyForward, OursCopy, memmove, SizeArguments());
  RegisterPair<CopyFunction>("CopyBackward", CopyBackward, OursCopy, memmove, BackwardArguments());
  RegisterPair<CopyFunction>("CopyForwardAtRuntime", CopyForward, OursCopy, memmove, SizeArguments(), TRUE);
  RegisterFloor("CopyForwardAtRuntime", CopyForward, Sse2Floor, SizeArguments());
  RegisterPair<CopyFunction>("CopyBackwardAtRuntime", CopyBackward, OursCopy, memmove, BackwardArguments(), TRUE);
  RegisterFloor("CopyBackwardAtRuntime", CopyBackward, Sse2Floor, BackwardArguments());
  RegisterPair<ZeroFunction>("Zero", Zero, OursZero, GlibcZero, SizeArguments());
  RegisterPair<ZeroFunction>("ZeroPageTables", Zero, OursZero, GlibcZero, {{static_cast<int64_t>(kPageTableBytes)}});
}
