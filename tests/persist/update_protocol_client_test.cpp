// The capsule update protocol client: the call sequence on each instance,
// which instance wins, what comes back, and the handle list's lifetime.
#include <gmock/gmock.h>

#include <functional>
#include <map>
#include <string>

#include "guids.h"
#include "persist_test_support.h"
#include "simfw/named_cases.h"

namespace persist_test {
namespace {

using simfw::CallRecord;
using simfw::CapsuleUpdateInstance;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Simulated update protocol instances are added in the order the driver will meet them, with their
// answers set through the returned reference. The tests then call submit or query, directly or
// through the runtime services, and compare the logged calls with an expected sequence. Sequence
// turns the log into short lines and FullSubmit gives the lines of one complete submission, so
// failure cases are built by cutting that list short. Answers must be set before the driver is
// called. The value here has no error bit, so the driver has to treat it as completion and pass it
// on unchanged.
constexpr EFI_STATUS kWarning = 0x4;
const uint8_t A = 0xA0, B = 0xB0;

class UpdateProtocolTest : public LoadedDriverTest {
 protected:
  // No platform service: every persistent set ends up here.
  void SetUp() override { Load(false); }

  CapsuleUpdateInstance &AddInstance() {
    CapsuleUpdateInstance &Instance = fw.InstallCapsuleUpdate();
    // The driver's calls carry raw handles; this map lets Sequence print the instance number
    // instead.
    HandleIds[reinterpret_cast<uint64_t>(Instance.Handle)] = Instance.Id;
    return Instance;
  }

  // The calls that make up the sequences, one line each, instances by Id.
  std::vector<std::string> Sequence() const {
    std::vector<std::string> Lines;
    for (const CallRecord &Each : fw.log.All()) {
      const std::string &Name = Each.Name;
      // Calls outside the names tested here are dropped, so unrelated firmware traffic does not
      // disturb the comparison.
      if (Name == "LocateHandleBuffer" || Name == "FreePool") {
        Lines.push_back(Name);
      } else if (Name == "HandleProtocol") {
        auto Found = HandleIds.find(Each.Args[0]);
        // A handle that AddInstance did not create is printed as 0.
        Lines.push_back("HandleProtocol " + std::to_string(Found == HandleIds.end() ? 0 : Found->second));
      } else if (Name == "CapsuleUpdate.SetStage") {
        Lines.push_back("SetStage " + std::to_string(Each.Args[0]) + " " + std::to_string(Each.Args[1]));
      } else if (Name.rfind("CapsuleUpdate.", 0) == 0) {
        Lines.push_back(Name.substr(14) + " " + std::to_string(Each.Args[0]));
      }
    }
    return Lines;
  }

  std::vector<std::string> FullSubmit(unsigned Id) const {
    const std::string N = std::to_string(Id);
    return {"HandleProtocol " + N, "Prepare " + N,        "SetStage " + N + " 0",
            "SetStage " + N + " 3", "SubmitCapsules " + N, "SetStage " + N + " 9"};
  }

  std::vector<Bytes> Capsules = {CapsuleImage(MakeGuid(A), P, 0x40, 1), CapsuleImage(MakeGuid(B), P | S, 0x44, 2),
                                 CapsuleImage(MakeGuid(A), 0, 0x30, 3)};
  std::map<uint64_t, unsigned> HandleIds;
};

TEST_F(UpdateProtocolTest, SubmitRunsTheSequenceWithTheArrayAsUpdateCapsuleGotIt) {
  CapsuleUpdateInstance &Instance = AddInstance();
  std::vector<EFI_CAPSULE_HEADER *> Array = Headers(Capsules);
  EXPECT_EQ(fw.RuntimeServices()->UpdateCapsule(Array.data(), Array.size(), kScatterGather), EFI_SUCCESS);

  std::vector<std::string> Expected = {"LocateHandleBuffer"};
  for (const std::string &Line : FullSubmit(1)) Expected.push_back(Line);
  Expected.push_back("FreePool");
  EXPECT_THAT(Sequence(), ElementsAreArray(Expected));

  std::vector<CallRecord> Locate = fw.log.Named("LocateHandleBuffer");
  ASSERT_EQ(Locate.size(), 1u);
  EXPECT_EQ(Locate[0].Args[0], static_cast<uint64_t>(ByProtocol));
  EXPECT_EQ(Locate[0].GuidArg(1), CAPSULE_UPDATE_PROTOCOL_GUID);
  EXPECT_EQ(Locate[0].Args[2], 0u);
  std::vector<CallRecord> Handle = fw.log.Named("HandleProtocol");
  ASSERT_EQ(Handle.size(), 1u);
  EXPECT_EQ(Handle[0].GuidArg(1), CAPSULE_UPDATE_PROTOCOL_GUID);
  std::vector<CallRecord> Submit = fw.log.Named("CapsuleUpdate.SubmitCapsules");
  ASSERT_EQ(Submit.size(), 1u);
  EXPECT_EQ(Submit[0].Args[1], reinterpret_cast<uint64_t>(Array.data()));
  EXPECT_EQ(Submit[0].Args[2], Array.size());
  ASSERT_EQ(Instance.Submissions.size(), 1u);
  EXPECT_EQ(Instance.Submissions[0], Array);
}

struct FailCase {
  const char *Name;
  size_t FailingStep;  // index into the six-call sequence
  EFI_STATUS LastStage;  // the second instance's stage-9 answer
  // Step 0 only: the failing HandleProtocol still writes the interface.
  bool InterfaceWritten = false;
};
PRINT_CASE_BY_NAME(FailCase)

class SubmitFailoverTest : public UpdateProtocolTest, public ::testing::WithParamInterface<FailCase> {};

// The first instance fails at one step: it gets nothing more, the second gets
// the same capsules and its stage-9 status comes back.
TEST_P(SubmitFailoverTest, NextInstanceGetsTheSameCapsules) {
  CapsuleUpdateInstance &First = AddInstance();
  CapsuleUpdateInstance &Second = AddInstance();
  switch (GetParam().FailingStep) {
    case 0:
      if (GetParam().InterfaceWritten) {
        fw.AnswerCall("HandleProtocol", 1, EFI_UNSUPPORTED);
      } else {
        fw.FailCall("HandleProtocol", 1, EFI_UNSUPPORTED);
      }
      break;
    case 1: First.PrepareStatus = EFI_DEVICE_ERROR; break;
    case 2: First.StageStatus[CAPSULE_UPDATE_STAGE_BEGIN] = EFI_DEVICE_ERROR; break;
    case 3: First.StageStatus[CAPSULE_UPDATE_STAGE_READY] = EFI_DEVICE_ERROR; break;
    case 4: First.SubmitStatus = EFI_DEVICE_ERROR; break;
    case 5: First.StageStatus[CAPSULE_UPDATE_STAGE_DONE] = EFI_DEVICE_ERROR; break;
  }
  Second.StageStatus[CAPSULE_UPDATE_STAGE_DONE] = GetParam().LastStage;
  std::vector<EFI_CAPSULE_HEADER *> Array = Headers(Capsules);
  EXPECT_EQ(SubmitCapsulesToUpdateProtocol(Array.data(), Array.size()), GetParam().LastStage);

  std::vector<std::string> Expected = {"LocateHandleBuffer"};
  std::vector<std::string> FirstCalls = FullSubmit(1);
  Expected.insert(Expected.end(), FirstCalls.begin(), FirstCalls.begin() + GetParam().FailingStep + 1);
  for (const std::string &Line : FullSubmit(2)) Expected.push_back(Line);
  Expected.push_back("FreePool");
  EXPECT_THAT(Sequence(), ElementsAreArray(Expected));
  ASSERT_EQ(Second.Submissions.size(), 1u);
  EXPECT_EQ(Second.Submissions[0], Array);
  if (GetParam().FailingStep >= 4) EXPECT_EQ(First.Submissions, Second.Submissions);
}

INSTANTIATE_TEST_SUITE_P(Steps, SubmitFailoverTest,
                         ::testing::Values(FailCase{"HandleProtocol", 0, EFI_SUCCESS},
                                           FailCase{"HandleProtocol_failing_with_an_interface", 0, EFI_SUCCESS, true},
                                           FailCase{"Prepare", 1, EFI_SUCCESS},
                                           FailCase{"Prepare_then_warning", 1, kWarning},
                                           FailCase{"Stage0", 2, EFI_SUCCESS}, FailCase{"Stage3", 3, EFI_SUCCESS},
                                           FailCase{"Submit", 4, EFI_SUCCESS},
                                           FailCase{"Stage9_after_submit", 5, EFI_SUCCESS},
                                           FailCase{"Stage9_then_warning", 5, kWarning}),
                         simfw::CaseName());

TEST_F(UpdateProtocolTest, FirstCompletingInstanceWinsAndLaterOnesAreNotAsked) {
  AddInstance().StageStatus[CAPSULE_UPDATE_STAGE_DONE] = kWarning;
  CapsuleUpdateInstance &Second = AddInstance();
  EXPECT_EQ(SubmitCapsulesToUpdateProtocol(Headers(Capsules).data(), Capsules.size()), kWarning);
  EXPECT_TRUE(Second.Submissions.empty());
  EXPECT_EQ(fw.log.Count("CapsuleUpdate.Prepare"), 1u);
}

TEST_F(UpdateProtocolTest, EveryInstanceFailingReturnsTheLastFailure) {
  AddInstance().PrepareStatus = EFI_DEVICE_ERROR;
  AddInstance().StageStatus[CAPSULE_UPDATE_STAGE_DONE] = EFI_NOT_STARTED;
  CapsuleUpdateInstance &Third = AddInstance();
  Third.SubmitStatus = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(SubmitCapsulesToUpdateProtocol(Headers(Capsules).data(), Capsules.size()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.log.Count("CapsuleUpdate.Prepare"), 3u);
}

TEST_F(UpdateProtocolTest, NoInstanceIsNotFoundForSubmitAndUnsupportedForQuery) {
  Capsules[0] = CapsuleImage(MakeGuid(A), P | R, 0x40, 1);
  EXPECT_EQ(SubmitCapsulesToUpdateProtocol(Headers(Capsules).data(), Capsules.size()), EFI_NOT_FOUND);
  UINT32 Size = 0x5A5A5A5A;
  EXPECT_EQ(QueryUpdateProtocolCapacity(Headers(Capsules).data(), Capsules.size(), &Size), EFI_UNSUPPORTED);
  EXPECT_EQ(Size, 0x5A5A5A5Au);
  EXPECT_EQ(CallUpdateCapsule(Headers(Capsules), kScatterGather), EFI_NOT_FOUND);
  EXPECT_TRUE(fw.resets.empty());
}

TEST_F(UpdateProtocolTest, HandleSearchErrorIsReturnedBySubmit) {
  AddInstance();
  fw.FailEveryCall("LocateHandleBuffer", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(SubmitCapsulesToUpdateProtocol(Headers(Capsules).data(), Capsules.size()), EFI_OUT_OF_RESOURCES);
  UINT32 Size = 0;
  EXPECT_EQ(QueryUpdateProtocolCapacity(Headers(Capsules).data(), Capsules.size(), &Size), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.log.Count("CapsuleUpdate.Prepare"), 0u);
}

TEST_F(UpdateProtocolTest, SuccessWithNoHandlesCountsAsNoInstance) {
  AddInstance();
  fw.protocols.ForceEmptyHandleBuffer(true);
  const size_t PoolBefore = BootPoolCount();
  Capsules[0] = CapsuleImage(MakeGuid(A), P | R, 0x40, 1);
  EXPECT_EQ(SubmitCapsulesToUpdateProtocol(Headers(Capsules).data(), Capsules.size()), EFI_NOT_FOUND);
  EXPECT_EQ(CallUpdateCapsule(Headers(Capsules), kScatterGather), EFI_NOT_FOUND);
  EXPECT_TRUE(fw.resets.empty());
  UINT32 Size = 0;
  EXPECT_EQ(QueryUpdateProtocolCapacity(Headers(Capsules).data(), Capsules.size(), &Size), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.log.Count("HandleProtocol"), 0u);
  EXPECT_EQ(BootPoolCount(), PoolBefore);
}

TEST_F(UpdateProtocolTest, AtRuntimeSubmitRefusesWithoutAnyBootService) {
  AddInstance();
  Capsules[0] = CapsuleImage(MakeGuid(A), P | R, 0x40, 1);
  fw.ExitBootServices();
  fw.log.Clear();
  EXPECT_EQ(SubmitCapsulesToUpdateProtocol(Headers(Capsules).data(), Capsules.size()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CallUpdateCapsule(Headers(Capsules), kScatterGather), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(fw.log.All().empty()) << fw.log.All().front().Name;
  EXPECT_TRUE(fw.resets.empty());
}

TEST_F(UpdateProtocolTest, QueryRunsTheSequenceWithoutStage9) {
  CapsuleUpdateInstance &Instance = AddInstance();
  Instance.QuerySize = 0x12345;
  std::vector<EFI_CAPSULE_HEADER *> Array = Headers(Capsules);
  UINT32 Size = 0;
  EXPECT_EQ(QueryUpdateProtocolCapacity(Array.data(), Array.size(), &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 0x12345u);
  EXPECT_THAT(Sequence(), ElementsAre("LocateHandleBuffer", "HandleProtocol 1", "Prepare 1", "SetStage 1 0",
                                      "SetStage 1 3", "QueryCapsules 1", "FreePool"));
  std::vector<CallRecord> Query = fw.log.Named("CapsuleUpdate.QueryCapsules");
  ASSERT_EQ(Query.size(), 1u);
  EXPECT_EQ(Query[0].Args[1], reinterpret_cast<uint64_t>(Array.data()));
  EXPECT_EQ(Query[0].Args[2], Array.size());
  EXPECT_NE(Query[0].Args[3], 0u);
  EXPECT_NE(Query[0].Args[4], 0u);
}

// Only the low 32 bits of the reported size count.
TEST_F(UpdateProtocolTest, QuerySizeIsReportedModulo2To32) {
  CapsuleUpdateInstance &Instance = AddInstance();
  const std::vector<std::pair<UINT64, UINT64>> Cases = {
      {0x123456789ULL, 0x23456789}, {0x100000000ULL, 0}, {0xFFFFFFFFULL, 0xFFFFFFFF}, {~0ULL, 0xFFFFFFFF}};
  for (const auto &[Reported, Expected] : Cases) {
    SCOPED_TRACE(Reported);
    Instance.QuerySize = Reported;
    UINT64 Maximum = 0;
    EFI_RESET_TYPE Reset = EfiResetCold;
    EXPECT_EQ(CallQueryCapsuleCapabilities(Headers(Capsules), &Maximum, &Reset), EFI_SUCCESS);
    EXPECT_EQ(Maximum, Expected);
    EXPECT_EQ(Reset, EfiResetWarm);
  }
}

TEST_F(UpdateProtocolTest, QueryMovesOnUntilAnInstanceAnswers) {
  AddInstance().QueryStatus = EFI_DEVICE_ERROR;
  AddInstance().StageStatus[CAPSULE_UPDATE_STAGE_BEGIN] = EFI_DEVICE_ERROR;
  CapsuleUpdateInstance &Third = AddInstance();
  Third.QuerySize = 0x777;
  UINT32 Size = 0;
  EXPECT_EQ(QueryUpdateProtocolCapacity(Headers(Capsules).data(), Capsules.size(), &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 0x777u);
  EXPECT_EQ(fw.log.Count("CapsuleUpdate.QueryCapsules"), 2u);
}

// An instance that answers without writing the size reports 0, not the size
// an earlier, failing instance left in the output.
TEST_F(UpdateProtocolTest, QueryReportsNoSizeOfAnEarlierInstance) {
  CapsuleUpdateInstance &First = AddInstance();
  First.QueryStatus = EFI_DEVICE_ERROR;
  First.QuerySize = 0x5000;
  AddInstance().QuerySize = std::nullopt;
  UINT32 Size = 0x5A5A5A5A;
  EXPECT_EQ(QueryUpdateProtocolCapacity(Headers(Capsules).data(), Capsules.size(), &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 0u);
  EXPECT_EQ(fw.log.Count("CapsuleUpdate.QueryCapsules"), 2u);
}

// A handle whose HandleProtocol succeeds with a null interface is a failed
// instance: alone it is no instance at all, before another the next handle
// gets the set.
TEST_F(UpdateProtocolTest, NullInterfaceCountsAsAFailedInstance) {
  EFI_HANDLE Empty = nullptr;
  ASSERT_EQ(fw.protocols.Install(&Empty, &CAPSULE_UPDATE_PROTOCOL_GUID, nullptr), EFI_SUCCESS);
  std::vector<EFI_CAPSULE_HEADER *> Array = Headers(Capsules);
  UINT32 Size = 0x5A5A5A5A;
  EXPECT_EQ(SubmitCapsulesToUpdateProtocol(Array.data(), Array.size()), EFI_NOT_FOUND);
  EXPECT_EQ(QueryUpdateProtocolCapacity(Array.data(), Array.size(), &Size), EFI_UNSUPPORTED);
  EXPECT_EQ(Size, 0x5A5A5A5Au);

  CapsuleUpdateInstance &Instance = AddInstance();
  Instance.QuerySize = 0x4321;
  fw.log.Clear();
  EXPECT_EQ(SubmitCapsulesToUpdateProtocol(Array.data(), Array.size()), EFI_SUCCESS);
  std::vector<std::string> Expected = {"LocateHandleBuffer", "HandleProtocol 0"};
  for (const std::string &Line : FullSubmit(1)) Expected.push_back(Line);
  Expected.push_back("FreePool");
  EXPECT_THAT(Sequence(), ElementsAreArray(Expected));
  ASSERT_EQ(Instance.Submissions.size(), 1u);
  EXPECT_EQ(Instance.Submissions[0], Array);
  EXPECT_EQ(QueryUpdateProtocolCapacity(Array.data(), Array.size(), &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 0x4321u);
}

TEST_F(UpdateProtocolTest, QueryFailingOnEveryInstanceIsUnsupported) {
  AddInstance().QueryStatus = EFI_DEVICE_ERROR;
  AddInstance().PrepareStatus = EFI_NOT_STARTED;
  UINT32 Size = 0x5A5A5A5A;
  EXPECT_EQ(QueryUpdateProtocolCapacity(Headers(Capsules).data(), Capsules.size(), &Size), EFI_UNSUPPORTED);
  EXPECT_EQ(Size, 0x5A5A5A5Au);
  UINT64 Maximum = 0;
  EFI_RESET_TYPE Reset = EfiResetCold;
  EXPECT_EQ(CallQueryCapsuleCapabilities(Headers(Capsules), &Maximum, &Reset), EFI_UNSUPPORTED);
}

struct PoolCase {
  const char *Name;
  std::function<void(CapsuleUpdateInstance &)> Configure;
  bool Query;
};
PRINT_CASE_BY_NAME(PoolCase)

class HandleBufferTest : public UpdateProtocolTest, public ::testing::WithParamInterface<PoolCase> {};

TEST_P(HandleBufferTest, HandleListIsFreedAfterEveryCall) {
  GetParam().Configure(AddInstance());
  GetParam().Configure(AddInstance());
  const size_t Before = BootPoolCount();
  UINT32 Size = 0;
  if (GetParam().Query) {
    QueryUpdateProtocolCapacity(Headers(Capsules).data(), Capsules.size(), &Size);
  } else {
    SubmitCapsulesToUpdateProtocol(Headers(Capsules).data(), Capsules.size());
  }
  EXPECT_EQ(BootPoolCount(), Before);
  EXPECT_EQ(fw.log.Count("FreePool"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, HandleBufferTest,
    ::testing::Values(PoolCase{"submit_accepted", [](CapsuleUpdateInstance &) {}, false},
                      PoolCase{"submit_refused", [](CapsuleUpdateInstance &I) { I.SubmitStatus = EFI_DEVICE_ERROR; },
                               false},
                      PoolCase{"query_answered", [](CapsuleUpdateInstance &) {}, true},
                      PoolCase{"query_refused", [](CapsuleUpdateInstance &I) { I.QueryStatus = EFI_DEVICE_ERROR; },
                               true}),
    simfw::CaseName());

}  // namespace
}  // namespace persist_test
