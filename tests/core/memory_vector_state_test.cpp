// Which vector instructions CopyMemory and ZeroMemory execute in each phase,
// seen by single-stepping them. At runtime the OS calls in whatever
// processor state it keeps, which may lack AVX (a kernel booted without
// XSAVE, a kexec'd one) and promises only x87 and SSE: no VEX-encoded
// instruction may run then, nor may the copies ask the processor about its
// state. At boot time AVX may be used where the firmware enabled it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/copy_choices.h"
#include "core/memory.h"
#include "driver_globals.h"
#include "host_processor.h"
#include "instruction_trace.h"

namespace {

// AddressSanitizer turns the copies' fixed-size moves into calls of its
// __asan_memcpy, which calls the C library's memcpy: code outside the driver
// that the image never runs.
#if __has_feature(address_sanitizer)
constexpr bool kSanitizerCallsOut = true;
#else
constexpr bool kSanitizerCallsOut = false;
#endif

// One copy down each way CopyMemory can go; Distance is Destination minus
// Source. Lengths stay small: every instruction traps, and so does every
// iteration of a string instruction.
struct CopyPath {
  const char *Name;
  long Distance;
  size_t Length;
};

const CopyPath kCopyPaths[] = {
    {"short backward", 3, 20},
    {"backward, vectors", 12, 300},
    {"short forward", -100, 40},
    {"forward", -1000, 300},
    {"forward, Destination 12 bytes past Source modulo 4 KiB", 4096 + 12, 300},
    {"forward, 2 KiB", -3000, 2048},
};

class VectorState : public ::testing::Test {
 protected:
  void SetUp() override { memset(&DriverGlobals, 0, sizeof(DriverGlobals)); }
  void TearDown() override { memset(&DriverGlobals, 0, sizeof(DriverGlobals)); }

  InstructionCounts TraceCopy(const CopyPath &Path) {
    uint8_t *Source = Memory.data() + 2 * 4096;
    return TraceInstructions([&] { CopyMemory(Source + Path.Distance, Source, Path.Length); });
  }

  std::vector<uint8_t> Memory = std::vector<uint8_t>(4 * 4096, 0x5A);
};

void ExpectSseAtMost(const InstructionCounts &Counts, const char *What) {
  EXPECT_GT(Counts.Stepped, 0u) << What << ": the probe saw nothing";
  EXPECT_EQ(Counts.Vex, 0u) << What;
  EXPECT_EQ(Counts.StateQueries, 0u) << What;
  if (!kSanitizerCallsOut) {
    EXPECT_EQ(Counts.Elsewhere, 0u) << What << ": called code outside the driver";
  }
}

TEST_F(VectorState, RuntimeCopiesAndClearsUseNeitherAvxNorCpuid) {
  DriverGlobals.AtRuntime = TRUE;
  for (const CopyPath &Path : kCopyPaths) {
    ExpectSseAtMost(TraceCopy(Path), Path.Name);
  }
  ExpectSseAtMost(TraceInstructions([&] { ZeroMemory(Memory.data() + 5, 300); }), "ZeroMemory");
}

// The choice made at the entry (here on the host's processor, which may
// have AVX) is kept for runtime, but the width is not: still no VEX and no
// CPUID once the OS calls.
TEST_F(VectorState, RuntimeCopiesAfterTheEntrysChoiceUseNeitherAvxNorCpuid) {
  ChooseCopiesAtEntry();
  ASSERT_NE(DriverGlobals.BootVectorBytes, 0u) << "the entry's call made no choice";
  DriverGlobals.AtRuntime = TRUE;
  for (const CopyPath &Path : kCopyPaths) {
    ExpectSseAtMost(TraceCopy(Path), Path.Name);
  }
}

// Shows the probe sees VEX when it runs and sees the questions: the entry's
// call asks the processor, and no boot-time copy asks again.
TEST_F(VectorState, BootTimeCopiesUseAvxWhereEnabledAndOnlyTheEntryAsks) {
  if (!HostHasAvx()) {
    GTEST_SKIP() << "no AVX on this host";
  }
  EXPECT_GT(TraceInstructions([] { ChooseCopiesAtEntry(); }).StateQueries, 0u);
  for (const CopyPath &Path : kCopyPaths) {
    EXPECT_EQ(TraceCopy(Path).StateQueries, 0u) << Path.Name << ": asked the processor at boot time";
  }
  EXPECT_GT(TraceCopy(kCopyPaths[1]).Vex, 0u);
}

// Services called without the entry (the host library's tests and fuzzers)
// get the conservative choice: no VEX and no question at boot time either.
TEST_F(VectorState, BootTimeCopiesWithoutTheEntryUseNeitherAvxNorCpuid) {
  for (const CopyPath &Path : kCopyPaths) {
    ExpectSseAtMost(TraceCopy(Path), Path.Name);
  }
}

}  // namespace
