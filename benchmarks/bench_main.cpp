// The benchmarks' entry: the copy benchmarks need the SSE2 floor, found by
// running this binary again under glibc's tunables before anything is timed.
#include <benchmark/benchmark.h>

#include <cstring>

#include "capsule_bench.h"
#include "memory_bench.h"
#include "sse2_floor.h"

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], kReportMemmoveArgument) == 0) {
    return ReportMemmove();
  }
  const CopyFunction Sse2Floor = Sse2FloorMemmove();
  RegisterMemoryBenchmarks(Sse2Floor);
  RegisterCapsuleBenchmarks(Sse2Floor);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
