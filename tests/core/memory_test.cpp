// CopyMemory and ZeroMemory against the C library's memmove and memset: every
// byte of a guarded arena must come out the same, at boot time (32-byte
// vectors where the host enabled AVX) and at runtime (16-byte vectors), with
// forward string copies from 2 KiB up and without, with the processor choice
// made and without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/copy_choices.h"
#include "core/memory.h"
#include "driver_globals.h"
#include "host_processor.h"

namespace {

// The phase, and the processor choice in force: the host's own (made as the
// entry makes it), none (services called without the entry, as the host
// library's tests and fuzzers do), or given, so that every path runs
// whatever the host's processor.
struct Phase {
  const char *Name;
  bool AtRuntime;
  bool ChosenAsAtEntry;
  unsigned BootVectorBytes;  // 0: not chosen
  bool ForwardStringCopies;
  bool AlignBackwardLoads;
};

const Phase kPhases[] = {
    {"BootTime", false, true, 0, false, false},
    {"BootTimeWithoutTheEntry", false, false, 0, false, false},
    {"Runtime", true, false, 0, false, false},
    {"RuntimeAfterTheEntry", true, true, 0, false, false},
    {"RuntimeWithStringCopies", true, false, 16, true, false},
    {"RuntimeAligningBackwardLoads", true, false, 16, false, true},
    {"BootTimeNarrowLoops", false, false, 16, false, false},
    {"BootTimeNarrowWithStringCopies", false, false, 16, true, false},
    {"BootTimeWideLoops", false, false, 32, false, false},
    {"BootTimeWideAligningBackwardLoads", false, false, 32, true, true},
};

// A patterned arena and its reference twin; guards of kGuard bytes on both
// sides of every range any case touches.
constexpr size_t kGuard = 64;

class Arena {
 public:
  explicit Arena(size_t Bytes) : Ours(Bytes), Reference(Bytes), Pattern(Bytes) {
    uint32_t State = 0x9E3779B9u;
    for (uint8_t &Byte : Pattern) {
      State = State * 1664525u + 1013904223u;
      Byte = static_cast<uint8_t>(State >> 24);
    }
  }

  // Copies Length bytes from SourceOffset to DestinationOffset in both
  // arenas; returns "" when they agree, else where they first differ. Only
  // the touched range and its guards are reset and compared.
  std::string Copy(size_t SourceOffset, size_t DestinationOffset, size_t Length) {
    Window(std::min(SourceOffset, DestinationOffset), std::max(SourceOffset, DestinationOffset) + Length);
    memmove(&Reference[DestinationOffset], &Reference[SourceOffset], Length);
    VOID *Returned = CopyMemory(&Ours[DestinationOffset], &Ours[SourceOffset], Length);
    if (Returned != &Ours[DestinationOffset]) {
      return "returned another pointer than Destination";
    }
    return Difference();
  }

  std::string Zero(size_t Offset, size_t Length) {
    Window(Offset, Offset + Length);
    memset(&Reference[Offset], 0, Length);
    VOID *Returned = ZeroMemory(&Ours[Offset], Length);
    if (Returned != &Ours[Offset]) {
      return "returned another pointer than Buffer";
    }
    return Difference();
  }

 private:
  void Window(size_t Low, size_t High) {
    Start = Low - kGuard;
    End = High + kGuard;
    memcpy(&Ours[Start], &Pattern[Start], End - Start);
    memcpy(&Reference[Start], &Pattern[Start], End - Start);
  }

  std::string Difference() const {
    if (memcmp(&Ours[Start], &Reference[Start], End - Start) == 0) {
      return "";
    }
    size_t Index = Start;
    while (Ours[Index] == Reference[Index]) {
      Index++;
    }
    return "first difference at arena offset " + std::to_string(Index);
  }

  size_t Start = 0;
  size_t End = 0;
  std::vector<uint8_t> Ours;
  std::vector<uint8_t> Reference;
  std::vector<uint8_t> Pattern;
};

// Signed distance from Source to Destination. Only a positive distance below
// the length (Destination inside the source range) copies backward.
struct CopyCase {
  size_t SourceOffset;
  long Distance;
  size_t Length;
};

std::string Describe(const CopyCase &Case) {
  return "source offset " + std::to_string(Case.SourceOffset) + ", distance " + std::to_string(Case.Distance) +
         ", length " + std::to_string(Case.Length);
}

// Runs every case; reports the first few failures, not a flood.
void ExpectCopiesMatchMemmove(const std::vector<CopyCase> &Cases) {
  size_t Largest = 0;
  long MostNegative = 0;
  for (const CopyCase &Case : Cases) {
    Largest = std::max(Largest, Case.SourceOffset + Case.Length + static_cast<size_t>(std::labs(Case.Distance)));
    MostNegative = std::min(MostNegative, Case.Distance);
  }
  size_t Base = kGuard + static_cast<size_t>(-MostNegative);
  Arena Memory(Base + Largest + kGuard);
  int Failures = 0;
  for (const CopyCase &Case : Cases) {
    size_t Source = Base + Case.SourceOffset;
    size_t Destination = static_cast<size_t>(static_cast<long>(Source) + Case.Distance);
    std::string Result = Memory.Copy(Source, Destination, Case.Length);
    if (!Result.empty()) {
      ADD_FAILURE() << Describe(Case) << ": " << Result;
      if (++Failures == 5) {
        return;
      }
    }
  }
}

class CopyMemoryPaths : public ::testing::TestWithParam<Phase> {
 protected:
  void SetUp() override {
    memset(&DriverGlobals, 0, sizeof(DriverGlobals));
    const Phase &Running = GetParam();
    if (Running.BootVectorBytes == 32 && !HostHasAvx()) {
      GTEST_SKIP() << "no AVX on this host";
    }
    DriverGlobals.BootVectorBytes = static_cast<UINT8>(Running.BootVectorBytes);
    DriverGlobals.ForwardStringCopies = Running.ForwardStringCopies;
    DriverGlobals.AlignBackwardLoads = Running.AlignBackwardLoads;
    if (Running.ChosenAsAtEntry) {
      ChooseCopiesAtEntry();
    }
    DriverGlobals.AtRuntime = Running.AtRuntime;
  }
  void TearDown() override { memset(&DriverGlobals, 0, sizeof(DriverGlobals)); }
};

// Every distance up to 70 in both directions, every length up to 300, and
// source offsets covering every alignment within 32 bytes.
TEST_P(CopyMemoryPaths, MatchesMemmoveForShortOverlaps) {
  std::vector<CopyCase> Cases;
  for (size_t Offset = 0; Offset < 32; Offset++) {
    for (long Distance = 1; Distance <= 70; Distance++) {
      for (size_t Length = 0; Length <= 300; Length++) {
        Cases.push_back({Offset, Distance, Length});
        Cases.push_back({Offset, -Distance, Length});
      }
    }
  }
  ExpectCopiesMatchMemmove(Cases);
}

// Ranges apart, touching, and the same range.
TEST_P(CopyMemoryPaths, MatchesMemmoveWithoutOverlap) {
  std::vector<CopyCase> Cases;
  for (size_t Offset = 0; Offset < 32; Offset++) {
    for (size_t Length = 0; Length <= 300; Length++) {
      long Apart = static_cast<long>(Length) + static_cast<long>(Offset % 7);
      Cases.push_back({Offset, Apart, Length});
      Cases.push_back({Offset, -Apart, Length});
      Cases.push_back({Offset, 0, Length});
    }
  }
  ExpectCopiesMatchMemmove(Cases);
}

// Lengths past the vector loops' unrolling, either side of where large
// backward copies may align their loads, the persist block size and a
// megabyte, at distances around one and two vectors and beyond a page.
TEST_P(CopyMemoryPaths, MatchesMemmoveForLargeOverlaps) {
  const size_t Lengths[] = {4095, 4096, 4097, 0xFFFF, 0x10000, 0x41000, 0x41000 + 13, (1u << 20) + 3};
  const long Distances[] = {1, 12, 15, 16, 17, 31, 32, 33, 64, 1000, 4096, 4099};
  std::vector<CopyCase> Cases;
  for (size_t Length : Lengths) {
    for (long Distance : Distances) {
      for (size_t Offset : {0, 5}) {
        Cases.push_back({Offset, Distance, Length});
        Cases.push_back({Offset, -Distance, Length});
      }
    }
  }
  ExpectCopiesMatchMemmove(Cases);
}

// Destination 0 to 64 bytes past Source modulo 4 KiB, where the stores alias
// the next loads: apart, and overlapping with Destination below.
TEST_P(CopyMemoryPaths, MatchesMemmoveAtPageAliasedDistances) {
  std::vector<size_t> Lengths;
  for (size_t Length = 0; Length <= 300; Length++) {
    Lengths.push_back(Length);
  }
  for (size_t Length : {4032, 4033, 4095, 4096, 4097, 8191, 0x41000 + 13}) {
    Lengths.push_back(Length);
  }
  std::vector<CopyCase> Cases;
  for (long Skew = 0; Skew <= 64; Skew++) {
    for (size_t Length : Lengths) {
      Cases.push_back({static_cast<size_t>(Skew % 5), 4096 + Skew, Length});
      Cases.push_back({static_cast<size_t>(Skew % 5), Skew - 4096, Length});
    }
  }
  ExpectCopiesMatchMemmove(Cases);
}

INSTANTIATE_TEST_SUITE_P(Phases, CopyMemoryPaths, ::testing::ValuesIn(kPhases),
                         [](const ::testing::TestParamInfo<Phase> &Info) { return std::string(Info.param.Name); });

TEST(CopyMemory, ZeroLengthTouchesNothing) {
  EXPECT_EQ(CopyMemory(nullptr, nullptr, 0), nullptr);
  uint8_t Byte = 0xA5;
  EXPECT_EQ(CopyMemory(&Byte, &Byte + 1, 0), &Byte);
  EXPECT_EQ(Byte, 0xA5);
}

TEST(ZeroMemory, MatchesMemset) {
  const size_t Large[] = {4095, 4096, 0x41000 + 7, (1u << 20) + 3};
  std::vector<std::pair<size_t, size_t>> Cases;  // offset, length
  for (size_t Offset = 0; Offset < 64; Offset++) {
    for (size_t Length = 0; Length <= 300; Length++) {
      Cases.push_back({Offset, Length});
    }
  }
  for (size_t Length : Large) {
    Cases.push_back({0, Length});
    Cases.push_back({3, Length});
  }
  Arena Memory(kGuard + 64 + ((1u << 20) + 3) + kGuard);
  int Failures = 0;
  for (const auto &Case : Cases) {
    std::string Result = Memory.Zero(kGuard + Case.first, Case.second);
    if (!Result.empty()) {
      ADD_FAILURE() << "offset " << Case.first << ", length " << Case.second << ": " << Result;
      if (++Failures == 5) {
        return;
      }
    }
  }
}

}  // namespace
