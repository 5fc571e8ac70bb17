// The copy and clear benchmarks, registered once the SSE2 floor is known.
#pragma once
#include "sse2_floor.h"

void RegisterMemoryBenchmarks(CopyFunction Sse2Floor);
