// The capsule route benchmarks registered once the SSE2 floor is known; the
// rest register themselves.
#pragma once
#include "sse2_floor.h"

void RegisterCapsuleBenchmarks(CopyFunction Sse2Floor);
