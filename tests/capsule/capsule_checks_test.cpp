// The checks every capsule array passes before a service acts on it.
#include <gtest/gtest.h>

#include <vector>

#include "capsule/capsule_services.h"
#include "simfw/capsule_builder.h"

namespace {

using simfw::P;
using simfw::R;
using simfw::S;

// The defaults describe a consistent capsule, a bare 28-byte header record and 36 body bytes, so
// the flag tests vary nothing but the flags.
EFI_CAPSULE_HEADER Header(uint32_t Flags, uint32_t HeaderSize = 28, uint32_t ImageSize = 64) {
  EFI_CAPSULE_HEADER H{};
  H.Flags = Flags;
  H.HeaderSize = HeaderSize;
  H.CapsuleImageSize = ImageSize;
  return H;
}

struct FlagCase {
  std::vector<uint32_t> Flags;
  bool Valid;
};

TEST(CapsuleFlagRule, AppliesToEveryCapsule) {
  // Each case gives one flags value per capsule. A set is valid when no capsule has S or R without
  // P; {P | S, 0, S} fails only through its third capsule, so a check that stopped at the first
  // would show.
  const FlagCase Cases[] = {
      {{0}, true},
      {{P}, true},
      {{P | S}, true},
      {{P | R}, true},
      {{P | S | R}, true},
      {{S}, false},
      {{R}, false},
      {{S | R}, false},
      // Bits outside the three are not the rule's business.
      {{0xFFFF}, true},
      {{P | S, 0, S}, false},
      {{0, R}, false},
      {{P, P | S | R, 0}, true},
  };
  for (const FlagCase &Case : Cases) {
    std::vector<EFI_CAPSULE_HEADER> Headers;
    for (uint32_t Flags : Case.Flags) {
      Headers.push_back(Header(Flags));
    }
    // Pointers are taken only once Headers is complete, since a growing vector may move its
    // elements.
    std::vector<EFI_CAPSULE_HEADER *> Array;
    for (EFI_CAPSULE_HEADER &H : Headers) {
      Array.push_back(&H);
    }
    uint32_t Seen = 0;
    EXPECT_EQ(CapsulesPresentWithValidFlags(Array.data(), Array.size(), &Seen), Case.Valid)
        << "flags of first capsule " << std::hex << Case.Flags[0] << ", count " << Case.Flags.size();
  }
}

TEST(CapsuleFlagRule, RefusesMissingCapsules) {
  EFI_CAPSULE_HEADER H = Header(0);
  EFI_CAPSULE_HEADER *WithNull[] = {&H, nullptr};
  uint32_t Seen = 0;
  EXPECT_FALSE(CapsulesPresentWithValidFlags(nullptr, 1, &Seen));
  EXPECT_FALSE(CapsulesPresentWithValidFlags(WithNull, 2, &Seen));
  // With a count of 1 the null entry lies outside the array and must not be judged.
  EXPECT_TRUE(CapsulesPresentWithValidFlags(WithNull, 1, &Seen));
}

TEST(CapsuleSizes, MustHoldTheirHeaders) {
  struct {
    uint32_t HeaderSize;
    uint32_t ImageSize;
    bool Valid;
  } Cases[] = {
      {28, 28, true},        // header only
      {28, 29, true},        // one body byte
      {64, 64, true},        // a larger header
      {29, 28, false},       // HeaderSize beyond the capsule
      {0xFFFFFFFF, 100, false},
      {0, 27, false},        // shorter than the header record
      {0, 0, false},
      // A header shorter than its record, in a capsule that holds one.
      {0, 64, false},
      {27, 64, false},
      {28, 64, true},
  };
  for (const auto &Case : Cases) {
    EFI_CAPSULE_HEADER H = Header(0, Case.HeaderSize, Case.ImageSize);
    EXPECT_EQ(CapsuleSizesAreValid(&H), Case.Valid) << Case.HeaderSize << "/" << Case.ImageSize;
  }
}

}  // namespace
