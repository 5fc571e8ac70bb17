// glibc's memmove as glibc picks it when its hwcaps tunables leave it SSE2
// alone: the floor of the runtime copies, which may use SSE2 and string
// instructions only. glibc chooses its memmove once per process, so this
// process runs itself again with the tunables, learns where that choice lies
// in the shared C library, and calls it there; the choice must be seen to run
// no VEX instruction, or the benchmarks stop.
#pragma once
#include <cstddef>

using CopyFunction = void *(*)(void *, const void *, size_t);

// The argument on which the benchmark binary reports its own memmove instead.
constexpr const char kReportMemmoveArgument[] = "--report-memmove";

// Prints "<offset in hex> <library path>" for this process's memmove.
int ReportMemmove();

// The SSE2 floor, checked; exits with a message when it cannot be had.
CopyFunction Sse2FloorMemmove();
