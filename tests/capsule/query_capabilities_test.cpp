// QueryCapsuleCapabilities: refused calls, the fixed answers, and the
// capsule update protocol consulted for persistent sets at boot time.
#include "capsule_service_fixture.h"
#include "simfw/named_cases.h"

namespace capsule_tests {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the outputs hold before a call, so that a write shows (the reset
// type's sentinel is no valid reset type).
constexpr UINT64 kMaximumSentinel = 0xDEADBEEFCAFEF00DULL;
constexpr EFI_RESET_TYPE kResetSentinel = 0x5EEDu;

class QueryTest : public CapsuleServiceTest {
 protected:
  void SetUp() override { Boot(); }

  // Flags per capsule, each capsule Size bytes.
  void MakeSet(const std::vector<UINT32> &Flags, UINT32 Size = 64) {
    Capsules.clear();
    for (UINT32 Each : Flags) Capsules.push_back(MakeCapsule(kGuidA, Each, Size));
    Array = HeaderArray(Capsules);
  }

  EFI_STATUS QuerySet() { return Query(Array, &Maximum, &Reset); }

  void ExpectOutputsUntouched() const {
    EXPECT_EQ(Maximum, kMaximumSentinel);
    EXPECT_EQ(Reset, kResetSentinel);
  }

  std::vector<CapsuleBytes> Capsules;
  std::vector<EFI_CAPSULE_HEADER *> Array;
  UINT64 Maximum = kMaximumSentinel;
  EFI_RESET_TYPE Reset = kResetSentinel;
};

struct RefusedQuery {
  const char *Name;
  std::vector<UINT32> Flags;
  bool NullArray = false;
  bool CountZero = false;
  bool NullMaximum = false;
  bool NullReset = false;
  int NullEntry = -1;
};

PRINT_CASE_BY_NAME(RefusedQuery)

class QueryRefusedTest : public QueryTest, public ::testing::WithParamInterface<RefusedQuery> {};

TEST_P(QueryRefusedTest, RefusesWithOutputsUntouched) {
  const RefusedQuery &Case = GetParam();
  MakeSet(Case.Flags);
  if (Case.NullEntry >= 0) Array[Case.NullEntry] = nullptr;
  EFI_STATUS Status = fw.RuntimeServices()->QueryCapsuleCapabilities(
      Case.NullArray ? nullptr : Array.data(), Case.CountZero ? 0 : Array.size(),
      Case.NullMaximum ? nullptr : &Maximum, Case.NullReset ? nullptr : &Reset);
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
  ExpectOutputsUntouched();
  ExpectNothingDone();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, QueryRefusedTest,
    ::testing::Values(RefusedQuery{"CountZero", {P | S}, false, true},
                      RefusedQuery{"CountZeroNullArray", {}, true, true},
                      RefusedQuery{"NullArray", {0}, true},
                      RefusedQuery{"NullMaximum", {P | S}, false, false, true},
                      RefusedQuery{"NullResetType", {0}, false, false, false, true},
                      RefusedQuery{"NullEntry", {P, 0}, false, false, false, false, 1},
                      RefusedQuery{"PopulateWithoutPersist", {S}},
                      RefusedQuery{"ResetWithoutPersist", {R}},
                      RefusedQuery{"BreachAfterPersistent", {P | S | R, S}},
                      RefusedQuery{"BreachAfterPlain", {0, 0, S | R}}),
    simfw::CaseName());

class QueryPhaseTest : public QueryTest, public ::testing::WithParamInterface<bool> {
 protected:
  void EnterPhase() {
    if (GetParam()) GoToRuntime();
  }
};

// The same fixed answer at boot time and at runtime, without asking anyone,
// also for a capsule larger than the answer.
TEST_P(QueryPhaseTest, NonPersistentSetGetsTheImmediateAnswer) {
  EnterPhase();
  struct {
    std::vector<UINT32> Flags;
    UINT32 Size;
  } Sets[] = {{{0}, 64}, {{0, 0, 0}, 64}, {{0}, 0xA00001}};
  for (const auto &Set : Sets) {
    MakeSet(Set.Flags, Set.Size);
    Maximum = kMaximumSentinel;
    Reset = kResetSentinel;
    EXPECT_EQ(QuerySet(), EFI_SUCCESS);
    EXPECT_EQ(Maximum, 0xA00000u);
    EXPECT_EQ(Reset, EfiResetCold);
    EXPECT_THAT(fw.log.Names(), IsEmpty());
  }
}

// The query copies nothing, so it leaves the sizes to UpdateCapsule: a
// header shorter than its record, or longer than the capsule, gets the
// answer its flags give.
TEST_P(QueryPhaseTest, SizesAreLeftToUpdateCapsule) {
  EnterPhase();
  for (UINT32 HeaderSize : {0u, 27u, 65u}) {
    MakeSet({0});
    HeaderOf(Capsules[0])->HeaderSize = HeaderSize;
    Maximum = kMaximumSentinel;
    Reset = kResetSentinel;
    EXPECT_EQ(QuerySet(), EFI_SUCCESS) << HeaderSize;
    EXPECT_EQ(Maximum, 0xA00000u) << HeaderSize;
    EXPECT_EQ(Reset, EfiResetCold) << HeaderSize;
  }
}

INSTANTIATE_TEST_SUITE_P(Phases, QueryPhaseTest, ::testing::Bool(),
                         [](const auto &Info) { return Info.param ? "Runtime" : "BootTime"; });

// At runtime the update protocol cannot be asked: a fixed answer for any set
// with a persistent capsule anywhere in it.
TEST_F(QueryTest, PersistentSetAtRuntimeGetsTheFixedAnswer) {
  GoToRuntime();
  for (const std::vector<UINT32> &Flags :
       {std::vector<UINT32>{0, 0, P}, std::vector<UINT32>{P | S | R}, std::vector<UINT32>{P, 0}}) {
    MakeSet(Flags);
    Maximum = kMaximumSentinel;
    Reset = kResetSentinel;
    EXPECT_EQ(QuerySet(), EFI_SUCCESS);
    EXPECT_EQ(Maximum, 0x6400000u);
    EXPECT_EQ(Reset, EfiResetWarm);
    EXPECT_THAT(fw.log.Names(), IsEmpty());
  }
}

struct ReportedSize {
  UINT64 Reported;  // what QueryCapsules writes
  UINT64 Expected;  // what the caller gets
};

class QueryUpdateProtocolTest : public QueryTest, public ::testing::WithParamInterface<ReportedSize> {};

// Only the last capsule is persistent: that is enough to consult the update
// protocol, whose size comes back as 32 bits, zero-extended.
TEST_P(QueryUpdateProtocolTest, ConsultsTheUpdateProtocolAtBootTime) {
  Updates[0]->QuerySize = GetParam().Reported;
  Updates[0]->QuerySecond = 0x1111;
  MakeSet({0, 0, P});
  EXPECT_EQ(QuerySet(), EFI_SUCCESS);
  EXPECT_EQ(Maximum, GetParam().Expected);
  EXPECT_EQ(Reset, EfiResetWarm);

  std::vector<CallRecord> Sequence = Calls({"HandleProtocol", "CapsuleUpdate.Prepare", "CapsuleUpdate.SetStage",
                                            "CapsuleUpdate.QueryCapsules", "CapsuleUpdate.SubmitCapsules"});
  std::vector<std::string> Names;
  for (const CallRecord &Each : Sequence) Names.push_back(Each.Name);
  ASSERT_THAT(Names, ElementsAre("HandleProtocol", "CapsuleUpdate.Prepare", "CapsuleUpdate.SetStage",
                                 "CapsuleUpdate.SetStage", "CapsuleUpdate.QueryCapsules"));
  EXPECT_EQ(Sequence[2].Args[1], CAPSULE_UPDATE_STAGE_BEGIN);
  EXPECT_EQ(Sequence[3].Args[1], CAPSULE_UPDATE_STAGE_READY);
  // The caller's array and count, as given.
  EXPECT_EQ(Sequence[4].Args[1], AddressOf(Array.data()));
  EXPECT_EQ(Sequence[4].Args[2], 3u);
  EXPECT_TRUE(fw.resets.empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, QueryUpdateProtocolTest,
                         ::testing::Values(ReportedSize{0x2000, 0x2000}, ReportedSize{0xFFFFFFFF, 0xFFFFFFFF},
                                           ReportedSize{0x123456789ULL, 0x23456789},
                                           ReportedSize{0x100000000ULL, 0},
                                           ReportedSize{0xFFFFFFFF80000000ULL, 0x80000000}));

// The reported maximum is an answer, not a check.
TEST_F(QueryTest, SetLargerThanTheReportedMaximumStillSucceeds) {
  Updates[0]->QuerySize = 0x100;
  MakeSet({P | S}, 0x200);
  EXPECT_EQ(QuerySet(), EFI_SUCCESS);
  EXPECT_EQ(Maximum, 0x100u);
  EXPECT_EQ(Reset, EfiResetWarm);
}

struct NoAnswerCase {
  const char *Name;
  unsigned Instances;
  EFI_STATUS PrepareStatus;
  EFI_STATUS QueryStatus;
  size_t Stages;  // SetStage calls made in all
};

PRINT_CASE_BY_NAME(NoAnswerCase)

class QueryNoAnswerTest : public QueryTest, public ::testing::WithParamInterface<NoAnswerCase> {
 protected:
  void SetUp() override {
    Boot({true, GetParam().Instances, true});
    for (CapsuleUpdateInstance *Each : Updates) {
      Each->PrepareStatus = GetParam().PrepareStatus;
      Each->QueryStatus = GetParam().QueryStatus;
      Each->QuerySize = 0x4000;
    }
  }
};

TEST_P(QueryNoAnswerTest, PersistentSetAtBootTimeIsUnsupportedWithOutputsUntouched) {
  MakeSet({P | S | R});
  EXPECT_EQ(QuerySet(), EFI_UNSUPPORTED);
  ExpectOutputsUntouched();
  EXPECT_EQ(fw.log.Count("CapsuleUpdate.SetStage"), GetParam().Stages);
}

INSTANTIATE_TEST_SUITE_P(
    Instances, QueryNoAnswerTest,
    ::testing::Values(NoAnswerCase{"NoInstance", 0, EFI_SUCCESS, EFI_SUCCESS, 0},
                      NoAnswerCase{"PrepareFails", 1, EFI_DEVICE_ERROR, EFI_SUCCESS, 0},
                      NoAnswerCase{"QueryFailsOnBoth", 2, EFI_SUCCESS, EFI_NOT_STARTED, 4}),
    simfw::CaseName());

// The answer does not promise acceptance: at runtime the set to keep is
// larger than the persist buffer, and the query still says yes.
TEST_F(QueryTest, RuntimeSetTooLargeToKeepIsAnsweredButRefusedByUpdateCapsule) {
  GoToRuntime();
  Capsules = {MakeCapsule(kGuidA, P | S | R, 0x30000), MakeCapsule(kGuidB, P | S, 0x11001)};
  Array = HeaderArray(Capsules);

  EXPECT_EQ(QuerySet(), EFI_SUCCESS);
  EXPECT_EQ(Maximum, 0x6400000u);
  EXPECT_EQ(Reset, EfiResetWarm);

  EXPECT_EQ(Update(Array), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.log.Count("PlatformService.Invoke"), 0u);
  EXPECT_FALSE(Service->SavedBlock.has_value());
  EXPECT_TRUE(fw.resets.empty());
  EXPECT_THAT(fw.log.Names(), IsEmpty());
}

}  // namespace
}  // namespace capsule_tests
