// The save path: which capsules go into the persisted block, in what order,
// and the limits on its size and count.
#include <gmock/gmock.h>

#include "persist_test_support.h"
#include "simfw/named_cases.h"

namespace persist_test {
namespace {

using simfw::CallRecord;
using simfw::CapsuleUpdateInstance;

// One capsule of a case: a GUID tag and flags; sizes and fills differ per
// position so that any misplaced or truncated capsule shows.
struct Entry {
  uint8_t Guid;
  uint32_t Flags;
};

struct GroupCase {
  const char *Name;
  std::vector<Entry> Given;
  std::vector<size_t> Stored;  // positions in Given, in block order
};
PRINT_CASE_BY_NAME(GroupCase)

class PersistBlockTest : public LoadedDriverTest, public ::testing::WithParamInterface<GroupCase> {
 protected:
  void SetUp() override { Load(true); }
};

TEST_P(PersistBlockTest, BlockHoldsTheSelectedCapsulesGroupedByGuid) {
  std::vector<Bytes> Capsules;
  for (size_t Index = 0; Index < GetParam().Given.size(); Index++) {
    const Entry &Each = GetParam().Given[Index];
    Capsules.push_back(CapsuleImage(MakeGuid(Each.Guid), Each.Flags, static_cast<uint32_t>(0x30 + 5 * Index),
                                    static_cast<uint8_t>(0x40 * Index + 1)));
  }
  Bytes Expected;
  for (size_t Position : GetParam().Stored) Append(Expected, Capsules[Position]);
  const std::vector<Bytes> Before = Capsules;

  ASSERT_EQ(CallUpdateCapsule(Headers(Capsules), kScatterGather), EFI_SUCCESS);
  ASSERT_TRUE(Service->SavedBlock.has_value());
  EXPECT_EQ(*Service->SavedBlock, Expected);
  EXPECT_EQ(ReadBytes(reinterpret_cast<uint64_t>(PersistBuffer()), Expected.size()), Expected);
  std::vector<CallRecord> Invokes = fw.log.Named("PlatformService.Invoke");
  ASSERT_EQ(Invokes.size(), 1u);
  Bytes Size;
  PutLe32(Size, static_cast<uint32_t>(Expected.size()));
  EXPECT_EQ(Bytes(Invokes[0].Bytes.begin(), Invokes[0].Bytes.begin() + 4), Size);
  // The caller's capsules are read, never reordered or written.
  EXPECT_EQ(Capsules, Before);
}

const uint8_t A = 0xA0, B = 0xB0, C = 0xC0;

// The grouping rule written out plainly, as the oracle for long sets: each
// position, when its GUID differs from the one before, swaps places with the
// next later capsule of that previous GUID.
std::vector<size_t> GroupedOrder(const std::vector<Entry> &Given) {
  std::vector<size_t> Order;
  for (size_t Index = 0; Index < Given.size(); Index++) Order.push_back(Index);
  for (size_t Position = 1; Position < Order.size(); Position++) {
    uint8_t Previous = Given[Order[Position - 1]].Guid;
    if (Given[Order[Position]].Guid == Previous) continue;
    for (size_t Later = Position + 1; Later < Order.size(); Later++) {
      if (Given[Order[Later]].Guid == Previous) {
        std::swap(Order[Position], Order[Later]);
        break;
      }
    }
  }
  return Order;
}

// Fifty capsules, all selected, GUID tags from GuidAt: moves reach places
// past the 32nd.
GroupCase FiftyCapsules(const char *Name, uint8_t (*GuidAt)(size_t)) {
  GroupCase Case{Name, {}, {}};
  for (size_t Index = 0; Index < 50; Index++) Case.Given.push_back({GuidAt(Index), P | S});
  Case.Stored = GroupedOrder(Case.Given);
  return Case;
}

INSTANTIATE_TEST_SUITE_P(
    Sets, PersistBlockTest,
    ::testing::Values(
        GroupCase{"single", {{A, P | S}}, {0}},
        GroupCase{"A1_B1_A2_B2", {{A, P | S}, {B, P | S}, {A, P | S}, {B, P | S}}, {0, 2, 1, 3}},
        // Capsules moved out of the way do not keep their order.
        GroupCase{"A1_B1_C1_A2", {{A, P | S}, {B, P | S}, {C, P | S}, {A, P | S}}, {0, 3, 2, 1}},
        GroupCase{"A1_B1_A2_C1_B2", {{A, P | S}, {B, P | S}, {A, P | S}, {C, P | S}, {B, P | S}}, {0, 2, 1, 4, 3}},
        GroupCase{"already_grouped", {{A, P | S}, {A, P | S}, {B, P | S}, {C, P | S}}, {0, 1, 2, 3}},
        GroupCase{"only_second_selected", {{A, P}, {B, P | S}}, {1}},
        GroupCase{"unselected_left_out",
                  {{A, P | S | R}, {B, P}, {A, 0}, {C, P | S}, {A, P | S}, {B, P | R}},
                  {0, 4, 3}},
        // Grouping runs over the selection only: the unselected A between
        // does not stop A1 and A2 meeting.
        GroupCase{"grouping_skips_unselected", {{A, P | S}, {B, P | S}, {A, P}, {A, P | S}}, {0, 3, 1}},
        FiftyCapsules("fifty_two_guids_alternating", [](size_t Index) { return Index % 2 == 0 ? A : B; }),
        FiftyCapsules("fifty_five_guids_by_threes",
                      [](size_t Index) { return static_cast<uint8_t>(0x10 + (Index * 3) % 5); }),
        FiftyCapsules("fifty_last_joins_the_first",
                      [](size_t Index) { return Index == 0 || Index == 49 ? A : static_cast<uint8_t>(Index); }),
        FiftyCapsules("fifty_distinct", [](size_t Index) { return static_cast<uint8_t>(Index); }),
        FiftyCapsules("fifty_runs_of_seven", [](size_t Index) { return static_cast<uint8_t>(0x40 + (Index / 7) % 3); })),
    simfw::CaseName());

class PersistLimitsTest : public LoadedDriverTest {
 protected:
  void SetUp() override { Load(true); }
};

TEST_F(PersistLimitsTest, NothingSelectedIsNotFoundAndLeavesTheBufferAlone) {
  FillPersistBuffer(0xE7);
  std::vector<Bytes> Capsules = {CapsuleImage(MakeGuid(A), P, 0x40, 1),
                                 CapsuleImage(MakeGuid(B), P | R, 0x40, 2),
                                 CapsuleImage(MakeGuid(C), 0, 0x40, 3)};
  EXPECT_EQ(Persist(Headers(Capsules)), EFI_NOT_FOUND);
  EXPECT_EQ(Persist({}), EFI_NOT_FOUND);
  EXPECT_TRUE(PersistBufferIsAll(0xE7));
  EXPECT_EQ(fw.log.Count("PlatformService.Invoke"), 0u);
}

struct SizeCase {
  const char *Name;
  std::vector<uint32_t> Sizes;  // all selected
  EFI_STATUS Expected;
};
PRINT_CASE_BY_NAME(SizeCase)

class PersistSizeTest : public PersistLimitsTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(PersistSizeTest, TotalUpTo0x41000IsStoredAboveIsRefusedUntouched) {
  FillPersistBuffer(0xE7);
  std::vector<Bytes> Capsules;
  Bytes Expected;
  for (size_t Index = 0; Index < GetParam().Sizes.size(); Index++) {
    Capsules.push_back(CapsuleImage(MakeGuid(static_cast<uint8_t>(Index)), P | S, GetParam().Sizes[Index],
                                    static_cast<uint8_t>(Index * 7)));
    Append(Expected, Capsules.back());
  }
  ASSERT_EQ(Persist(Headers(Capsules)), GetParam().Expected);
  if (GetParam().Expected == EFI_SUCCESS) {
    ASSERT_EQ(Expected.size(), kPersistBufferSize);
    ASSERT_TRUE(Service->SavedBlock.has_value());
    EXPECT_TRUE(*Service->SavedBlock == Expected);
  } else {
    EXPECT_TRUE(PersistBufferIsAll(0xE7));
    EXPECT_EQ(fw.log.Count("PlatformService.Invoke"), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Totals, PersistSizeTest,
                         ::testing::Values(SizeCase{"one_exactly_full", {0x41000}, EFI_SUCCESS},
                                           SizeCase{"two_exactly_full", {0x20800, 0x20800}, EFI_SUCCESS},
                                           SizeCase{"one_byte_over", {0x41001}, EFI_OUT_OF_RESOURCES},
                                           SizeCase{"two_one_byte_over", {0x20800, 0x20801}, EFI_OUT_OF_RESOURCES}),
                         simfw::CaseName());

// Sizes whose 32-bit sum wraps to something small. Only the headers exist,
// each right before a guard page: a copy would fault at once.
TEST_F(PersistLimitsTest, SumWrapping32BitsIsOutOfResourcesAndNothingIsRead) {
  const std::vector<std::vector<uint32_t>> Cases = {{0x80000010, 0x80000010}, {0x80000000, 0x80000000, 0x100}};
  for (const std::vector<uint32_t> &Sizes : Cases) {
    SCOPED_TRACE(Sizes.size());
    FillPersistBuffer(0xE7);
    std::vector<std::unique_ptr<GuardedBytes>> Guarded;
    std::vector<EFI_CAPSULE_HEADER *> Array;
    for (uint32_t Size : Sizes) {
      Guarded.push_back(std::make_unique<GuardedBytes>(CapsuleImage(MakeGuid(A), P | S, 28, 0, Size)));
      Array.push_back(reinterpret_cast<EFI_CAPSULE_HEADER *>(Guarded.back()->Data()));
    }
    EXPECT_EQ(Persist(Array), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(PersistBufferIsAll(0xE7));
    EXPECT_EQ(fw.log.Count("PlatformService.Invoke"), 0u);
  }
}

// UpdateCapsule lets such sizes through; the update protocol then gets them.
TEST_F(PersistLimitsTest, SumWrappingThroughUpdateCapsuleFallsBackToTheUpdateProtocol) {
  CapsuleUpdateInstance &Update = fw.InstallCapsuleUpdate();
  GuardedBytes First(CapsuleImage(MakeGuid(A), P | S, 28, 0, 0x80000010));
  GuardedBytes Second(CapsuleImage(MakeGuid(A), P | S, 28, 0, 0x80000010));
  std::vector<EFI_CAPSULE_HEADER *> Array = {reinterpret_cast<EFI_CAPSULE_HEADER *>(First.Data()),
                                             reinterpret_cast<EFI_CAPSULE_HEADER *>(Second.Data())};
  EXPECT_EQ(CallUpdateCapsule(Array, kScatterGather), EFI_SUCCESS);
  EXPECT_EQ(fw.log.Count("PlatformService.Invoke"), 0u);
  ASSERT_EQ(Update.Submissions.size(), 1u);
  EXPECT_EQ(Update.Submissions[0], Array);
}

struct CountCase {
  const char *Name;
  size_t Selected;
  size_t Unselected;  // persist only, interleaved after the selected
  bool Saved;
};
PRINT_CASE_BY_NAME(CountCase)

class PersistCountTest : public PersistLimitsTest, public ::testing::WithParamInterface<CountCase> {
 protected:
  // The case's set, and the block it is kept as when it is kept.
  void BuildSet(std::vector<Bytes> &Capsules, Bytes &Expected) const {
    for (size_t Index = 0; Index < GetParam().Selected; Index++) {
      Capsules.push_back(
          CapsuleImage(MakeGuid(A), P | S, static_cast<uint32_t>(28 + Index), static_cast<uint8_t>(Index)));
      Append(Expected, Capsules.back());
      if (Index < GetParam().Unselected) Capsules.push_back(CapsuleImage(MakeGuid(B), P, 40, 0xEE));
    }
  }
};

TEST_P(PersistCountTest, FiftySelectedAreKeptMoreGoToTheUpdateProtocol) {
  CapsuleUpdateInstance &Update = fw.InstallCapsuleUpdate();
  std::vector<Bytes> Capsules;
  Bytes Expected;
  BuildSet(Capsules, Expected);
  FillPersistBuffer(0xE7);
  std::vector<EFI_CAPSULE_HEADER *> Array = Headers(Capsules);
  EXPECT_EQ(CallUpdateCapsule(Array, kScatterGather), EFI_SUCCESS);
  if (GetParam().Saved) {
    ASSERT_TRUE(Service->SavedBlock.has_value());
    EXPECT_EQ(*Service->SavedBlock, Expected);
    EXPECT_TRUE(Update.Submissions.empty());
  } else {
    EXPECT_EQ(fw.log.Count("PlatformService.Invoke"), 0u);
    EXPECT_TRUE(PersistBufferIsAll(0xE7));
    ASSERT_EQ(Update.Submissions.size(), 1u);
    EXPECT_EQ(Update.Submissions[0], Array);
  }
}

// The selection against a guard page: a 51st entry written, or an entry
// past the fiftieth read, faults.
TEST_P(PersistCountTest, NothingPastTheFiftyEntrySelectionIsWrittenOrRead) {
  std::vector<Bytes> Capsules;
  Bytes Expected;
  BuildSet(Capsules, Expected);
  FillPersistBuffer(0xE7);
  if (GetParam().Saved) {
    ASSERT_EQ(Persist(Headers(Capsules)), EFI_SUCCESS);
    ASSERT_TRUE(Service->SavedBlock.has_value());
    EXPECT_EQ(*Service->SavedBlock, Expected);
  } else {
    EXPECT_EQ(Persist(Headers(Capsules)), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(PersistBufferIsAll(0xE7));
    EXPECT_EQ(fw.log.Count("PlatformService.Invoke"), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, PersistCountTest,
                         ::testing::Values(CountCase{"fifty", 50, 0, true},
                                           CountCase{"fifty_among_many", 50, 20, true},
                                           CountCase{"fifty_one", 51, 0, false},
                                           CountCase{"fifty_one_among_many", 51, 20, false}),
                         simfw::CaseName());

// A second, shorter call finds the first call's entries past its count; an
// A among them must not join the second call's A.
TEST_F(PersistLimitsTest, GroupingStopsAtTheCountWhateverAnEarlierCallLeftBeyond) {
  std::vector<Bytes> First = {CapsuleImage(MakeGuid(C), P | S, 0x30, 1), CapsuleImage(MakeGuid(B), P | S, 0x34, 2),
                              CapsuleImage(MakeGuid(A), P | S, 0x38, 3)};
  std::vector<Bytes> Second = {CapsuleImage(MakeGuid(A), P | S, 0x3C, 4), CapsuleImage(MakeGuid(B), P | S, 0x40, 5)};
  GuardedSelection Selection;
  ASSERT_EQ(Persist(Headers(First), Selection), EFI_SUCCESS);

  ASSERT_EQ(Persist(Headers(Second), Selection), EFI_SUCCESS);
  Bytes Expected = Second[0];
  Append(Expected, Second[1]);
  ASSERT_TRUE(Service->SavedBlock.has_value());
  EXPECT_EQ(*Service->SavedBlock, Expected);
}

// A capsule lying in the persist buffer a little below its own place there:
// its body moves up over itself, and its header, taken from the one read of
// it, lands last, so the block holds it whole. The first capsule's copy
// covers the start of the second's header, read before anything moved, but
// never its body (up to 28 bytes below).
struct OverlapCase {
  const char *Name;
  uint32_t Below;  // bytes between the capsule and its place
  uint32_t Size;
};
PRINT_CASE_BY_NAME(OverlapCase)

class PersistOverlapTest : public PersistLimitsTest, public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(PersistOverlapTest, CapsuleJustBelowItsPlaceInTheBufferIsKeptWhole) {
  std::vector<Bytes> Capsules = {CapsuleImage(MakeGuid(A), P | S, 0x40, 1),
                                 CapsuleImage(MakeGuid(B), P | S, GetParam().Size, 0x80)};
  Bytes Expected = Capsules[0];
  Append(Expected, Capsules[1]);
  uint8_t *Inside = PersistBuffer() + Capsules[0].size() - GetParam().Below;
  std::memcpy(Inside, Capsules[1].data(), Capsules[1].size());
  std::vector<EFI_CAPSULE_HEADER *> Array = {HeaderOf(Capsules[0]), reinterpret_cast<EFI_CAPSULE_HEADER *>(Inside)};

  ASSERT_EQ(Persist(Array), EFI_SUCCESS);
  ASSERT_TRUE(Service->SavedBlock.has_value());
  EXPECT_EQ(*Service->SavedBlock, Expected);
}

INSTANTIATE_TEST_SUITE_P(Distances, PersistOverlapTest,
                         ::testing::Values(OverlapCase{"one_byte_below_short_body", 1, 0x30},
                                           OverlapCase{"twelve_below", 12, 0x60},
                                           OverlapCase{"twenty_seven_below", 27, 0x200},
                                           OverlapCase{"header_size_below_long_body", 28, 0x1800}),
                         simfw::CaseName());

class PersistWithoutServiceTest : public LoadedDriverTest {
 protected:
  void SetUp() override { Load(false); }
};

TEST_F(PersistWithoutServiceTest, UnsupportedButTheBlockIsWritten) {
  FillPersistBuffer(0xE7);
  std::vector<Bytes> Capsules = {CapsuleImage(MakeGuid(A), P | S, 0x31, 1), CapsuleImage(MakeGuid(B), P | S, 0x45, 2),
                                 CapsuleImage(MakeGuid(A), P | S, 0x29, 3)};
  Bytes Expected = Capsules[0];
  Append(Expected, Capsules[2]);
  Append(Expected, Capsules[1]);
  EXPECT_EQ(Persist(Headers(Capsules)), EFI_UNSUPPORTED);
  EXPECT_EQ(ReadBytes(reinterpret_cast<uint64_t>(PersistBuffer()), Expected.size()), Expected);
  EXPECT_EQ(ReadBytes(reinterpret_cast<uint64_t>(PersistBuffer()) + Expected.size(), 16), Bytes(16, 0xE7));
}

TEST_F(PersistLimitsTest, AtRuntimeAfterTheSwitchTheSaveNamesTheVirtualBuffer) {
  const uint64_t Pool = PersistPoolAddress();
  fw.ExitBootServices();
  ASSERT_EQ(fw.SetVirtualAddressMap(), EFI_SUCCESS);
  fw.log.Clear();

  std::vector<Bytes> Capsules = {CapsuleImage(MakeGuid(A), P | S, 0x50, 9), CapsuleImage(MakeGuid(B), P | S, 0x33, 4),
                                 CapsuleImage(MakeGuid(A), P | S, 0x2C, 5)};
  Bytes Block = Capsules[0];
  Append(Block, Capsules[2]);
  Append(Block, Capsules[1]);
  ASSERT_EQ(CallUpdateCapsule(Headers(Capsules), kScatterGather), EFI_SUCCESS);

  std::vector<CallRecord> Invokes = fw.log.Named("PlatformService.Invoke");
  ASSERT_EQ(Invokes.size(), 1u);
  Bytes Expected;
  PutLe32(Expected, static_cast<uint32_t>(Block.size()));
  PutLe32(Expected, 0);
  PutLe64(Expected, Pool + simfw::RuntimeArena::kVirtualOffset);
  PutLe64(Expected, Pool);
  PutLe64(Expected, 0);
  EXPECT_EQ(Invokes[0].Bytes, Expected);
  EXPECT_EQ(Invokes[0].Args[0], 0x30001u);
  EXPECT_EQ(Invokes[0].Args[3], 32u);
  ASSERT_TRUE(Service->SavedBlock.has_value());
  EXPECT_EQ(*Service->SavedBlock, Block);
}

}  // namespace
}  // namespace persist_test
