// The data breakpoint helper: it counts every access to its field and only
// those, and rewrites the field right after the chosen one.
#include "field_watch.h"

#include <gtest/gtest.h>

#include <cstring>

namespace simfw {
namespace {

// The neighbours touch the watched field on both sides, so a breakpoint wider than 4 bytes would
// count them and be noticed.
struct alignas(8) Fields {
  volatile uint32_t Before = 1;
  volatile uint32_t Watched = 2;
  volatile uint32_t After = 3;
};

// GTEST_SKIP returns from the enclosing function, so this has to be used directly in the test
// body.
#define SKIP_UNLESS_ARMED(Watch) \
  if (!(Watch).Armed()) GTEST_SKIP() << "no hardware data breakpoint here: " << std::strerror((Watch).Error())

TEST(FieldWatchTest, CountsReadsAndWritesOfTheFieldOnly) {
  Fields Memory;
  FieldWatch Watch(const_cast<uint32_t *>(&Memory.Watched));
  SKIP_UNLESS_ARMED(Watch);
  uint32_t Sum = Memory.Before + Memory.After;
  EXPECT_EQ(Watch.Accesses(), 0u);
  // Sum goes from 1 + 3 = 4 to 6, which is stored, then to 6 + 6 = 12; read, write and read make
  // three accesses.
  Sum += Memory.Watched;
  Memory.Watched = Sum;
  Sum += Memory.Watched;
  EXPECT_EQ(Watch.Accesses(), 3u);
  EXPECT_EQ(Sum, 12u);
}

TEST(FieldWatchTest, RewritesRightAfterTheChosenAccess) {
  Fields Memory;
  FieldWatch Watch(const_cast<uint32_t *>(&Memory.Watched), 2, 0xBAD);
  SKIP_UNLESS_ARMED(Watch);
  uint32_t First = Memory.Watched;
  uint32_t Second = Memory.Watched;
  uint32_t Third = Memory.Watched;
  EXPECT_EQ(First, 2u);
  // The trap comes after the second load has finished, so that load still sees 2.
  EXPECT_EQ(Second, 2u);
  EXPECT_EQ(Third, 0xBADu);
  EXPECT_EQ(Watch.Accesses(), 3u);
}

TEST(FieldWatchTest, CopiesThatSpanTheFieldCountToo) {
  Fields Memory;
  FieldWatch Watch(const_cast<uint32_t *>(&Memory.Watched), 1, 0xBAD);
  SKIP_UNLESS_ARMED(Watch);
  Fields Copy;
  std::memcpy(const_cast<uint32_t *>(&Copy.Before), const_cast<uint32_t *>(&Memory.Before), sizeof(Fields));
  // Only a lower bound, as memcpy is free to choose how many instructions touch the field.
  EXPECT_GE(Watch.Accesses(), 1u);
  EXPECT_EQ(Copy.Before, 1u);
  EXPECT_EQ(Memory.Watched, 0xBADu);
}

}  // namespace
}  // namespace simfw
