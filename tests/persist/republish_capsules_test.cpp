// Ready-to-boot: the fetched block becomes one group table per run of equal
// capsule GUIDs, in runtime pages, installed as configuration tables.
#include <gmock/gmock.h>

#include "persist_test_support.h"
#include "simfw/named_cases.h"

namespace persist_test {
namespace {

using simfw::Allocation;
using simfw::CallRecord;

// Each test hands the simulated service a block, signals ready-to-boot and checks the pages
// allocated, the tables installed and the bytes in memory. PublishOnce finds the new allocation,
// Table builds the bytes expected at an address, and Installs reads the install calls in order.
// The block must be set before the signal, because the driver fetches it then. Later fixtures
// replace the service with one that can hand out malformed blocks, and check that nothing is
// allocated or installed for them. These three values are GUID tags for MakeGuid; the distance
// between them keeps the GUIDs distinct.
const uint8_t A = 0xA0, B = 0xB0, C = 0xC0;

class RepublishTest : public LoadedDriverTest {
 protected:
  void SetUp() override { Load(true); }

  // Pools are left out, because the persist buffer is also runtime data and would otherwise be
  // listed as a published allocation.
  std::vector<Allocation> RuntimePages() const {
    std::vector<Allocation> Result;
    for (const Allocation &Each : fw.memory.Allocations()) {
      if (!Each.IsPool && Each.Type == EfiRuntimeServicesData) Result.push_back(Each);
    }
    return Result;
  }

  // Runs ready-to-boot and returns the one runtime page allocation it made.
  Allocation PublishOnce() {
    // Pages from an earlier run stay allocated, so the new allocation is recognised by an address
    // that was not there before the signal.
    std::vector<Allocation> Before = RuntimePages();
    // The log keeps earlier runs, so the check is for one call more than before and not for a
    // total of one.
    const size_t AllocationsBefore = fw.log.Count("AllocatePages");
    fw.SignalReadyToBoot();
    EXPECT_EQ(fw.log.Count("AllocatePages"), AllocationsBefore + 1);
    for (const Allocation &Each : RuntimePages()) {
      bool Fresh = true;
      for (const Allocation &Old : Before) Fresh = Fresh && Old.Address != Each.Address;
      if (Fresh) return Each;
    }
    // The function returns a value, so GoogleTest's fatal assertions cannot be used here. The
    // failure is recorded and an empty Allocation goes back to the caller.
    ADD_FAILURE() << "no runtime pages allocated";
    return {};
  }

  // A table's expected bytes written out: CapsuleNumber, CapsuleStart =
  // its address + 12, then its capsules.
  static Bytes Table(uint64_t Address, const std::vector<const Bytes *> &Capsules) {
    // The header is 4 + 8 = 12 bytes with no padding, so the capsules follow directly. A table at
    // 0x1000 with capsules of 0x35 and 0x47 bytes holds 2, then 0x100C, and is 12 + 53 + 71 = 136
    // bytes long. The address is part of the content, so the expected bytes can only be built once
    // the allocation is known.
    Bytes Out;
    PutLe32(Out, static_cast<uint32_t>(Capsules.size()));
    PutLe64(Out, Address + 12);
    for (const Bytes *Each : Capsules) Append(Out, *Each);
    return Out;
  }

  // The installs of the last ready-to-boot run as (GUID, table address).
  std::vector<std::pair<EFI_GUID, uint64_t>> Installs() const {
    std::vector<std::pair<EFI_GUID, uint64_t>> Result;
    // This walks the whole log since it was last cleared, so after two ready-to-boot signals it
    // holds the installs of both, in call order. Refused installs are in it as well.
    for (const CallRecord &Each : fw.log.Named("InstallConfigurationTable")) {
      Result.emplace_back(Each.GuidArg(0), Each.Args[1]);
    }
    return Result;
  }

  // The counts run from the last clearing of the log, so this only holds in a test that has
  // published nothing earlier. The table lookups cover the three tags used in this file.
  void ExpectNothingPublished() {
    EXPECT_EQ(fw.log.Count("AllocatePages"), 0u);
    EXPECT_EQ(fw.log.Count("InstallConfigurationTable"), 0u);
    for (uint8_t Tag : {A, B, C}) EXPECT_EQ(fw.tables.Find(AsEfiGuid(MakeGuid(Tag))), nullptr);
  }
};

using Install = std::pair<EFI_GUID, uint64_t>;

TEST_F(RepublishTest, TwoGuidsGiveTwoTablesBackToBack) {
  // The sizes are odd on purpose of the layout check: A2 starts at offset 12 + 53 = 65, so any
  // rounding of capsule positions would show up in the comparison. The different fill bytes reveal
  // a copy taken from the wrong place in the block.
  const Bytes A1 = CapsuleImage(MakeGuid(A), P | S, 0x35, 0x10);
  const Bytes A2 = CapsuleImage(MakeGuid(A), P | S, 0x47, 0x60);
  const Bytes B1 = CapsuleImage(MakeGuid(B), P | S, 0x2D, 0xB0);
  Bytes Block = A1;
  Append(Block, A2);
  Append(Block, B1);
  Service->SetFetchBlock(Block);

  const Allocation Pages = PublishOnce();
  const uint64_t TableA = Pages.Address;
  // The second table starts right after the last byte of the first, at 12 + 53 + 71 = 136 bytes
  // from the start of the pages.
  const uint64_t TableB = TableA + 12 + A1.size() + A2.size();
  EXPECT_EQ(Installs(), (std::vector<Install>{{AsEfiGuid(MakeGuid(A)), TableA}, {AsEfiGuid(MakeGuid(B)), TableB}}));
  const Bytes ExpectedA = Table(TableA, {&A1, &A2});
  const Bytes ExpectedB = Table(TableB, {&B1});
  EXPECT_EQ(ReadBytes(TableA, ExpectedA.size()), ExpectedA);
  EXPECT_EQ(ReadBytes(TableB, ExpectedB.size()), ExpectedB);
  EXPECT_EQ(fw.tables.Find(AsEfiGuid(MakeGuid(A))), reinterpret_cast<VOID *>(TableA));
  EXPECT_EQ(fw.tables.Find(AsEfiGuid(MakeGuid(B))), reinterpret_cast<VOID *>(TableB));
}

TEST_F(RepublishTest, SingleCapsuleGivesOneTable) {
  const Bytes A1 = CapsuleImage(MakeGuid(A), P | S, 0x40, 0x22);
  Service->SetFetchBlock(A1);
  const Allocation Pages = PublishOnce();
  EXPECT_EQ(Installs(), (std::vector<Install>{{AsEfiGuid(MakeGuid(A)), Pages.Address}}));
  const Bytes Expected = Table(Pages.Address, {&A1});
  EXPECT_EQ(ReadBytes(Pages.Address, Expected.size()), Expected);
}

// The block the save path wrote is what ready-to-boot publishes after the
// reset.
TEST_F(RepublishTest, SavedBlockIsRepublishedAfterAWarmReset) {
  // The two B capsules are separated by an A capsule. The expected tables below have them side by
  // side, because the save path groups the set by GUID in order of first appearance, giving B, B,
  // A.
  std::vector<Bytes> Capsules = {CapsuleImage(MakeGuid(B), P | S | R, 0x30, 1),
                                 CapsuleImage(MakeGuid(A), P | S, 0x31, 2), CapsuleImage(MakeGuid(B), P | S, 0x32, 3)};
  ASSERT_EQ(CallUpdateCapsule(Headers(Capsules), kScatterGather), EFI_SUCCESS);
  ASSERT_EQ(fw.resets.size(), 1u);
  // The block is copied out before the reboot, because Load then points Service at the provider it
  // installs.
  const Bytes Kept = *Service->SavedBlock;
  Reboot();
  Load(true);
  Service->SetFetchBlock(Kept);

  const Allocation Pages = PublishOnce();
  const uint64_t TableB = Pages.Address;
  // Table B holds capsules 0 and 2, so table A follows at 12 + 48 + 50 = 110 bytes. Without the
  // grouping there would be three tables here.
  const uint64_t TableA = TableB + 12 + Capsules[0].size() + Capsules[2].size();
  EXPECT_EQ(Installs(), (std::vector<Install>{{AsEfiGuid(MakeGuid(B)), TableB}, {AsEfiGuid(MakeGuid(A)), TableA}}));
  const Bytes ExpectedB = Table(TableB, {&Capsules[0], &Capsules[2]});
  const Bytes ExpectedA = Table(TableA, {&Capsules[1]});
  EXPECT_EQ(ReadBytes(TableB, ExpectedB.size()), ExpectedB);
  EXPECT_EQ(ReadBytes(TableA, ExpectedA.size()), ExpectedA);
}

struct PagesCase {
  const char *Name;
  std::vector<std::pair<uint8_t, uint32_t>> Capsules;  // GUID tag, size
  uint64_t Pages;
};
PRINT_CASE_BY_NAME(PagesCase)

class RepublishPagesTest : public RepublishTest, public ::testing::WithParamInterface<PagesCase> {};

// Size + 12 per capsule, rounded up, whatever the number of tables.
TEST_P(RepublishPagesTest, AllocatesRuntimeDataPagesForSizePlus12PerCapsule) {
  Bytes Block;
  // The tag doubles as the fill byte; the contents do not matter here, only the sizes and the
  // number of capsules.
  for (const auto &[Tag, Size] : GetParam().Capsules) Append(Block, CapsuleImage(MakeGuid(Tag), P | S, Size, Tag));
  Service->SetFetchBlock(Block);
  fw.SignalReadyToBoot();
  std::vector<CallRecord> Calls = fw.log.Named("AllocatePages");
  ASSERT_EQ(Calls.size(), 1u);
  EXPECT_EQ(Calls[0].Args[0], static_cast<uint64_t>(AllocateAnyPages));
  EXPECT_EQ(Calls[0].Args[1], static_cast<uint64_t>(EfiRuntimeServicesData));
  EXPECT_EQ(Calls[0].Args[2], GetParam().Pages);
}

// The limits are tested on both sides of a page: 4084 + 12 = 4096 fits in one, 4085 + 12 = 4097
// needs two. Two capsules of 2042 bytes with one GUID share a table and would fit with one 12-byte
// header, but the driver counts 2 * 2054 = 4108 and takes two pages. Three capsules adding up to
// 4060 bytes plus 36 fill one page exactly, and one byte more spills. 0x41000 bytes are 65 full
// pages, so the extra 12 make it 66.
INSTANTIATE_TEST_SUITE_P(
    Counts, RepublishPagesTest,
    ::testing::Values(PagesCase{"one_fits_a_page", {{A, 4084}}, 1}, PagesCase{"one_spills", {{A, 4085}}, 2},
                      PagesCase{"one_guid_two_capsules_count_twice", {{A, 2042}, {A, 2042}}, 2},
                      PagesCase{"three_fit", {{A, 1353}, {B, 1353}, {A, 1354}}, 1},
                      PagesCase{"three_spill", {{A, 1353}, {B, 1354}, {A, 1354}}, 2},
                      PagesCase{"large", {{A, 0x41000}}, 66},
                      // 28 bytes: a capsule that is its header alone.
                      PagesCase{"header_only_capsule_last", {{A, 0x40}, {B, 28}}, 1}),
    simfw::CaseName());

TEST_F(RepublishTest, EmptyFetchPublishesNothing) {
  fw.SignalReadyToBoot();  // nothing saved yet
  // The service was asked once, so the absence of tables comes from its empty answer and not from
  // a fetch that never ran.
  EXPECT_EQ(fw.log.Count("PlatformService.Invoke"), 1u);
  ExpectNothingPublished();
}

// Status is not consulted: a block comes with an error status and is still
// published.
TEST_F(RepublishTest, FetchStatusIsNotConsulted) {
  Service->FetchStatus = EFI_DEVICE_ERROR;
  Service->SetFetchBlock(CapsuleImage(MakeGuid(A), P | S, 0x40, 1));
  fw.SignalReadyToBoot();
  EXPECT_EQ(fw.log.Count("InstallConfigurationTable"), 1u);
  EXPECT_NE(fw.tables.Find(AsEfiGuid(MakeGuid(A))), nullptr);
}

// Invoke's own answer: an error means no block, whatever the context holds;
// a warning still delivers it.
TEST_F(RepublishTest, FetchRefusedByInvokeIsNotPublishedAWarningIs) {
  Service->SetFetchBlock(CapsuleImage(MakeGuid(A), P | S, 0x40, 1));
  Service->InvokeStatus = 0x8000000000000007ULL;  // EFI_DEVICE_ERROR
  fw.SignalReadyToBoot();
  EXPECT_EQ(fw.log.Count("AllocatePages"), 0u);
  EXPECT_EQ(fw.log.Count("InstallConfigurationTable"), 0u);

  Service->InvokeStatus = 0x4;  // EFI_WARN_BUFFER_TOO_SMALL
  fw.SignalReadyToBoot();
  EXPECT_EQ(fw.log.Count("InstallConfigurationTable"), 1u);
  EXPECT_NE(fw.tables.Find(AsEfiGuid(MakeGuid(A))), nullptr);
}

TEST_F(RepublishTest, EveryReadyToBootPublishesAgainInFreshPages) {
  const Bytes A1 = CapsuleImage(MakeGuid(A), P | S, 0x40, 1);
  const Bytes B1 = CapsuleImage(MakeGuid(B), P | S, 0x50, 2);
  Bytes Block = A1;
  Append(Block, B1);
  Service->SetFetchBlock(Block);

  // Neither the block nor the log is reset between the two runs, so the driver fetches the same
  // block twice and the install list grows to four entries.
  const Allocation First = PublishOnce();
  const Allocation Second = PublishOnce();
  // Fatal, because the checks below tell the two generations of tables apart by address.
  ASSERT_NE(First.Address, Second.Address);
  EXPECT_EQ(fw.log.Count("PlatformService.Invoke"), 2u);
  const uint64_t SecondB = Second.Address + 12 + A1.size();
  EXPECT_EQ(Installs(), (std::vector<Install>{{AsEfiGuid(MakeGuid(A)), First.Address},
                                              {AsEfiGuid(MakeGuid(B)), First.Address + 12 + A1.size()},
                                              {AsEfiGuid(MakeGuid(A)), Second.Address},
                                              {AsEfiGuid(MakeGuid(B)), SecondB}}));
  // Installing a table under a GUID that already has one replaces the pointer, so lookups now lead
  // to the second run's pages.
  EXPECT_EQ(fw.tables.Find(AsEfiGuid(MakeGuid(A))), reinterpret_cast<VOID *>(Second.Address));
  EXPECT_EQ(fw.tables.Find(AsEfiGuid(MakeGuid(B))), reinterpret_cast<VOID *>(SecondB));
  // The first pages are never given back and still hold their tables.
  const Bytes FirstA = Table(First.Address, {&A1});
  EXPECT_EQ(ReadBytes(First.Address, FirstA.size()), FirstA);
  EXPECT_EQ(fw.log.Count("FreePages"), 0u);
}

TEST_F(RepublishTest, GuidInTwoRunsGetsTwoTablesTheLaterReplacing) {
  // The middle capsule splits the A capsules into two runs. Only neighbouring capsules with equal
  // GUIDs share a table; the driver does not regroup a fetched block.
  const Bytes A1 = CapsuleImage(MakeGuid(A), P | S, 0x30, 1);
  const Bytes B1 = CapsuleImage(MakeGuid(B), P | S, 0x38, 2);
  const Bytes A2 = CapsuleImage(MakeGuid(A), P | S, 0x3F, 3);
  Bytes Block = A1;
  Append(Block, B1);
  Append(Block, A2);
  Service->SetFetchBlock(Block);

  const Allocation Pages = PublishOnce();
  const uint64_t First = Pages.Address;
  // The three tables start at offsets 0, 12 + 48 = 60 and 60 + 12 + 56 = 128.
  const uint64_t Second = First + 12 + A1.size();
  const uint64_t Third = Second + 12 + B1.size();
  EXPECT_EQ(Installs(), (std::vector<Install>{{AsEfiGuid(MakeGuid(A)), First},
                                              {AsEfiGuid(MakeGuid(B)), Second},
                                              {AsEfiGuid(MakeGuid(A)), Third}}));
  // The tables are compared as one stretch of 203 bytes, so a gap or an overlap between them would
  // fail as well as a wrong table.
  Bytes Expected = Table(First, {&A1});
  Append(Expected, Table(Second, {&B1}));
  Append(Expected, Table(Third, {&A2}));
  EXPECT_EQ(ReadBytes(First, Expected.size()), Expected);
  // Both A tables are in memory, but the configuration table has one entry per GUID, so the first
  // one is no longer reachable through it.
  EXPECT_EQ(fw.tables.Find(AsEfiGuid(MakeGuid(A))), reinterpret_cast<VOID *>(Third));
}

TEST_F(RepublishTest, InstallFailingOnTheSecondTableKeepsTheFirstAndStops) {
  const Bytes A1 = CapsuleImage(MakeGuid(A), P | S, 0x30, 1);
  const Bytes B1 = CapsuleImage(MakeGuid(B), P | S, 0x38, 2);
  const Bytes C1 = CapsuleImage(MakeGuid(C), P | S, 0x3F, 3);
  Bytes Block = A1;
  Append(Block, B1);
  Append(Block, C1);
  Service->SetFetchBlock(Block);
  // The second install is refused. The first table is already in use by then, so its pages have to
  // stay allocated, and the driver must not go on to the third.
  fw.FailCall("InstallConfigurationTable", 2, EFI_OUT_OF_RESOURCES);

  const Allocation Pages = PublishOnce();
  const uint64_t Second = Pages.Address + 12 + A1.size();
  // The refused call is logged too, so two entries mean that B was tried and C was not.
  EXPECT_EQ(Installs(), (std::vector<Install>{{AsEfiGuid(MakeGuid(A)), Pages.Address},
                                              {AsEfiGuid(MakeGuid(B)), Second}}));
  const Bytes ExpectedA = Table(Pages.Address, {&A1});
  EXPECT_EQ(ReadBytes(Pages.Address, ExpectedA.size()), ExpectedA);
  EXPECT_EQ(fw.tables.Find(AsEfiGuid(MakeGuid(A))), reinterpret_cast<VOID *>(Pages.Address));
  EXPECT_EQ(fw.tables.Find(AsEfiGuid(MakeGuid(B))), nullptr);
  EXPECT_EQ(fw.tables.Find(AsEfiGuid(MakeGuid(C))), nullptr);
  // The refused table's capsule is not copied: its place still holds what
  // the firmware handed out.
  EXPECT_EQ(ReadBytes(Second + 12, B1.size()), Bytes(B1.size(), simfw::kFreshMemoryByte));
}

// No table holds the pages yet, so they go back to the firmware.
TEST_F(RepublishTest, InstallFailingOnTheFirstTableFreesThePages) {
  Bytes Block = CapsuleImage(MakeGuid(A), P | S, 0x30, 1);
  Append(Block, CapsuleImage(MakeGuid(B), P | S, 0x38, 2));
  Service->SetFetchBlock(Block);
  fw.FailCall("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
  // Taken after the block is set and before the signal, so that the comparison below shows the
  // effect of ready-to-boot alone.
  const std::vector<Allocation> Before = fw.memory.Allocations();

  fw.SignalReadyToBoot();
  std::vector<CallRecord> Allocations = fw.log.Named("AllocatePages");
  ASSERT_EQ(Allocations.size(), 1u);
  EXPECT_EQ(fw.log.Count("InstallConfigurationTable"), 1u);
  std::vector<CallRecord> Frees = fw.log.Named("FreePages");
  ASSERT_EQ(Frees.size(), 1u);
  // The page count is the third argument of AllocatePages and the second of FreePages. The two
  // must agree, or part of the range would stay allocated or foreign pages would be freed.
  EXPECT_EQ(Frees[0].Args[1], Allocations[0].Args[2]) << "the page count allocated";
  EXPECT_EQ(Frees[0].Status, EFI_SUCCESS);
  simfw::AllocationChange Change = simfw::CompareAllocations(Before, fw.memory.Allocations());
  // Nothing added means no leak, and nothing gone means the driver freed no memory other than its
  // own new pages.
  EXPECT_TRUE(Change.Added.empty());
  EXPECT_TRUE(Change.Gone.empty());
  EXPECT_EQ(fw.tables.Find(AsEfiGuid(MakeGuid(A))), nullptr);
}

// A firmware may leave an address in the output of a failed allocation.
TEST_F(RepublishTest, AllocationFailureLeavingAnAddressPublishesNothing) {
  Service->SetFetchBlock(CapsuleImage(MakeGuid(A), P | S, 0x40, 1));
  // The output address is then non-zero although the call failed, so a driver that tested the
  // address instead of the status would write to memory it does not own.
  fw.memory.WriteOnFailedPages(0x5C71B000);
  fw.FailEveryCall("AllocatePages", EFI_OUT_OF_RESOURCES);
  fw.SignalReadyToBoot();
  EXPECT_EQ(fw.log.Count("InstallConfigurationTable"), 0u);
  EXPECT_EQ(fw.tables.Find(AsEfiGuid(MakeGuid(A))), nullptr);
}

TEST_F(RepublishTest, AllocationFailurePublishesNothing) {
  Service->SetFetchBlock(CapsuleImage(MakeGuid(A), P | S, 0x40, 1));
  fw.FailEveryCall("AllocatePages", EFI_OUT_OF_RESOURCES);
  fw.SignalReadyToBoot();
  // One call only: the driver does not retry a failed allocation.
  EXPECT_EQ(fw.log.Count("AllocatePages"), 1u);
  EXPECT_EQ(fw.log.Count("InstallConfigurationTable"), 0u);
  EXPECT_EQ(fw.tables.Find(AsEfiGuid(MakeGuid(A))), nullptr);
}

class RepublishWithoutServiceTest : public RepublishTest {
 protected:
  // The inherited helpers still work, but Service is null, so no block can be set on this fixture.
  void SetUp() override { Load(false); }
};

TEST_F(RepublishWithoutServiceTest, NothingIsFetchedOrPublished) {
  fw.SignalReadyToBoot();
  ExpectNothingPublished();
}

// A platform service that answers the fetch with any Buffer and Size, for
// blocks a well-behaved provider would never hand out.
struct RawFetch {
  // Invoke is a plain function pointer without an object behind it, so its answer has to be in
  // static members. They outlive a test; each test sets both before it signals ready-to-boot.
  static uint64_t Buffer;
  static uint32_t Size;
  static EFI_STATUS EFIAPI Invoke(UINTN FunctionCode, PLATFORM_SERVICE_FALLBACK, VOID *Context, UINTN) {
    // Other function codes return success with their context untouched.
    if (FunctionCode == PLATFORM_SERVICE_FETCH_CAPSULES) {
      auto *Fetch = static_cast<FETCH_CAPSULES_CONTEXT *>(Context);
      Fetch->Size = Size;
      Fetch->Buffer = Buffer;
    }
    return EFI_SUCCESS;
  }
};
uint64_t RawFetch::Buffer = 0;
uint32_t RawFetch::Size = 0;

struct MalformedCase {
  const char *Name;
  Bytes Block;
};
PRINT_CASE_BY_NAME(MalformedCase)

Bytes Concat(std::vector<Bytes> Parts) {
  Bytes Out;
  for (const Bytes &Part : Parts) Append(Out, Part);
  return Out;
}

// Length must not exceed the size of Whole, since the range is built without a check.
Bytes Prefix(const Bytes &Whole, size_t Length) { return Bytes(Whole.begin(), Whole.begin() + Length); }

class RawFetchTest : public RepublishTest {
 protected:
  void SetUp() override {
    Interface.Invoke = RawFetch::Invoke;
    fw.protocols.InstallOnNewHandle(PLATFORM_SERVICE_PROTOCOL_GUID, &Interface);
    Load(false);
    if (InternalsVisible()) ASSERT_EQ(DriverGlobals.PlatformService, &Interface);
  }
  PLATFORM_SERVICE_PROTOCOL Interface = {};
};

class MalformedBlockTest : public RawFetchTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedBlockTest, PublishesNothingAndReadsNothingPastTheBlock) {
  // The copy ends where an inaccessible page begins, so reading even one byte beyond the declared
  // block faults at once.
  GuardedBytes Block(GetParam().Block);
  RawFetch::Buffer = Block.Address();
  RawFetch::Size = static_cast<uint32_t>(GetParam().Block.size());
  fw.SignalReadyToBoot();
  // No allocation is allowed even where the first capsule is good, so the whole block has to be
  // checked before any page is requested.
  ExpectNothingPublished();
}

// A size below the 28-byte header must be refused: 0 would keep the walk in place, and 27 would
// put the next header inside this one. In the overlapping case the block is 27 + 28 = 55 bytes.
// The cut removes the top byte of the first size field, and the next capsule's GUID must start
// with 0x00 to supply it, so that the size still reads 27. Other cases overrun by a single byte,
// by a lot, or by enough to wrap a 32-bit sum. Leftovers of 27 bytes cannot hold a header.
INSTANTIATE_TEST_SUITE_P(
    Blocks, MalformedBlockTest,
    ::testing::Values(
        MalformedCase{"image_size_0", CapsuleImage(MakeGuid(A), P | S, 28, 0, 0)},
        MalformedCase{"image_size_27", CapsuleImage(MakeGuid(A), P | S, 28, 0, 27)},
        // 27 declared, and a whole capsule starting at byte 27: the walk
        // would end exactly at the block's end.
        MalformedCase{"image_size_27_overlapping_a_capsule",
                      Concat({Prefix(CapsuleImage(MakeGuid(A), P | S, 28, 0, 27), 27),
                              CapsuleImage(MakeGuid(0x00), P | S, 28, 0)})},
        MalformedCase{"good_then_image_size_0",
                      Concat({CapsuleImage(MakeGuid(A), P | S, 0x40, 1), CapsuleImage(MakeGuid(B), P | S, 28, 0, 0)})},
        MalformedCase{"runs_past_the_end", CapsuleImage(MakeGuid(A), P | S, 0x40, 1, 0x41)},
        MalformedCase{"second_runs_past_the_end", Concat({CapsuleImage(MakeGuid(A), P | S, 0x40, 1),
                                                          CapsuleImage(MakeGuid(A), P | S, 0x40, 1, 0x1000)})},
        MalformedCase{"declares_4_GiB_less_one", CapsuleImage(MakeGuid(A), P | S, 0x40, 1, 0xFFFFFFFF)},
        MalformedCase{"shorter_than_a_header", Bytes(27, 0x30)},
        MalformedCase{"trailing_bytes_shorter_than_a_header",
                      Concat({CapsuleImage(MakeGuid(A), P | S, 0x40, 1), Bytes(27, 0x30)})}),
    simfw::CaseName());

TEST_F(RawFetchTest, NullBufferOrWrappingBlockPublishesNothing) {
  // The second block would end at 0x1000 and the third at 0 after 64-bit wrap-around, so a check
  // that merely compares end addresses can be fooled. None of these addresses may be read.
  const std::vector<std::pair<uint64_t, uint32_t>> Cases = {
      {0, 0x40}, {0xFFFFFFFFFFFFF000ULL, 0x2000}, {0xFFFFFFFFFFFFFFFFULL, 1}};
  for (const auto &[Buffer, Size] : Cases) {
    SCOPED_TRACE(Buffer);
    RawFetch::Buffer = Buffer;
    RawFetch::Size = Size;
    fw.SignalReadyToBoot();
    // The log is not cleared between rounds, so the counts must stay zero over all of them.
    ExpectNothingPublished();
  }
}

}  // namespace
}  // namespace persist_test
