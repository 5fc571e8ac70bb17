// Single-steps the calling thread with the trap flag through one call and
// counts what ran: a probe for instructions the driver must not execute in
// a given processor state.
#pragma once
#include <cstddef>
#include <functional>

struct InstructionCounts {
  // Instructions run in the test executable's code, which holds the driver's
  // host library; each iteration of a repeated string instruction counts.
  size_t Stepped = 0;
  // Of those, VEX- or EVEX-encoded ones (AVX and later).
  size_t Vex = 0;
  // Of those, CPUID and XGETBV: questions about the processor state.
  size_t StateQueries = 0;
  // Instructions run outside the executable, in the C library for instance:
  // the driver calls no code but its own.
  size_t Elsewhere = 0;
};

InstructionCounts TraceInstructions(const std::function<void()> &Body);
