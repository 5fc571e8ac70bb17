// Sizing of the fresh long-mode page-table area from the CPU HOB.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "driver_globals.h"
#include "longmode/long_mode.h"
#include "simfw/named_cases.h"

namespace {

// A HOB list built from (type, length, address width) triples, the width at
// offset 8 of CPU HOBs. Each HOB takes its length, but at least room for its
// header, and a CPU HOB room for its width however short its length.
std::vector<uint8_t> HobList(const std::vector<std::array<uint16_t, 3>> &Hobs) {
  std::vector<uint8_t> Bytes;
  for (const auto &Hob : Hobs) {
    size_t Start = Bytes.size();
    bool Cpu = Hob[0] == EFI_HOB_TYPE_CPU;
    Bytes.resize(Start + std::max<size_t>(Hob[1], Cpu ? 16 : 8));
    memcpy(&Bytes[Start], &Hob[0], 2);
    memcpy(&Bytes[Start + 2], &Hob[1], 2);
    if (Cpu) {
      Bytes[Start + 8] = static_cast<uint8_t>(Hob[2]);
    }
  }
  uint16_t End[4] = {EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0, 0};
  Bytes.insert(Bytes.end(), reinterpret_cast<uint8_t *>(End), reinterpret_cast<uint8_t *>(End) + 8);
  return Bytes;
}

struct WidthCase {
  const char *Name;
  std::vector<std::array<uint16_t, 3>> Hobs;
  uint32_t ExpectedBits;
};

class AddressWidth : public ::testing::TestWithParam<WidthCase> {
 protected:
  void SetUp() override { memset(&DriverGlobals, 0, sizeof(DriverGlobals)); }
};

TEST_P(AddressWidth, ComesFromTheFirstCpuHob) {
  std::vector<uint8_t> Hobs = HobList(GetParam().Hobs);
  DriverGlobals.HobList = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Hobs.data());
  EXPECT_EQ(GetPhysicalAddressBits(), GetParam().ExpectedBits);
}

constexpr uint16_t kCpu = EFI_HOB_TYPE_CPU;
constexpr uint16_t kOther = 3;

INSTANTIATE_TEST_SUITE_P(
    Hobs, AddressWidth,
    ::testing::Values(WidthCase{"NoCpuHob", {{kOther, 24, 0}, {kOther, 32, 0}}, 36},
                      WidthCase{"CpuHobAfterOthers", {{kOther, 24, 0}, {kCpu, 16, 40}}, 40},
                      WidthCase{"FirstCpuHobWins", {{kCpu, 16, 39}, {kCpu, 16, 44}}, 39},
                      WidthCase{"CappedAt48", {{kCpu, 16, 52}}, 48},
                      WidthCase{"Exactly48", {{kCpu, 16, 48}}, 48},
                      WidthCase{"Smallest30", {{kCpu, 16, 30}}, 30},
                      WidthCase{"Below30CountsAsMissing", {{kCpu, 16, 29}}, 36},
                      WidthCase{"ZeroCountsAsMissing", {{kCpu, 16, 0}}, 36},
                      // A HOB too short to step over ends the walk instead of looping.
                      WidthCase{"ZeroLengthHobEndsTheWalk", {{kOther, 0, 0}, {kCpu, 16, 40}}, 36},
                      // A HOB of its header alone is whole: the walk steps over it.
                      WidthCase{"HeaderOnlyHobIsSteppedOver", {{kOther, 8, 0}, {kCpu, 16, 40}}, 40},
                      WidthCase{"TruncatedCpuHobIsIgnored", {{kCpu, 8, 40}}, 36}),
    simfw::CaseName());

TEST(AddressWidthWithoutHobList, FallsBackTo36Bits) {
  memset(&DriverGlobals, 0, sizeof(DriverGlobals));
  EXPECT_EQ(GetPhysicalAddressBits(), 36u);
}

TEST(PageTablePages, CoverTheWholeAddressSpace) {
  struct {
    uint32_t Bits;
    uint64_t Pages;
  } Cases[] = {{30, 3}, {31, 4}, {36, 66}, {39, 514}, {40, 513 * 2 + 1}, {47, 513 * 256 + 1}, {48, 513 * 512 + 1}};
  for (const auto &Case : Cases) {
    EXPECT_EQ(LongModePageTablePages(Case.Bits), Case.Pages) << Case.Bits << " bits";
  }
}

}  // namespace
