// The restore requests RestoreLockBox sends over SMM communication, checked
// byte for byte as the lock box receives them.
#include <gtest/gtest.h>

#include <vector>

#include "longmode/long_mode.h"
#include "message_bytes.h"
#include "simfw/fixture.h"
#include "simfw/named_cases.h"

using namespace simfw;

namespace {

using namespace longmode_test;

// C68ED8E2-9DC6-4CBD-9D94-DB65ACC5C332
const EFI_GUID kSmmCommunicationGuid =
    GuidFrom({0xE2, 0xD8, 0x8E, 0xC6, 0xC6, 0x9D, 0xBD, 0x4C, 0x9D, 0x94, 0xDB, 0x65, 0xAC, 0xC5, 0xC3, 0x32});
// Any entry: the client passes the GUID through unchanged.
const GuidBytes kEntryBytes = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                               0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
const EFI_GUID kEntry = GuidFrom(kEntryBytes);

constexpr uint64_t kSaved = 0x8877665544332211ULL;
constexpr EFI_STATUS kUntouched = ~0ULL;
constexpr EFI_STATUS kAccessDenied = 0x800000000000000FULL;

class LockBoxClient : public DriverTest {
 protected:
  // RestoreLockBox needs nothing of the entry but the boot services.
  void SetUp() override { DriverGlobals.BootServices = fw.BootServices(); }

  // The single request sent, with the size and interface it went with.
  CallRecord OnlyRequest() {
    std::vector<CallRecord> Sent = fw.log.Named("SmmCommunication.Communicate");
    EXPECT_EQ(Sent.size(), 1u);
    return Sent.empty() ? CallRecord{} : Sent[0];
  }
};

struct AnswerCase {
  const char *Name;
  bool Saved;  // whether the lock box holds the entry
  LockBoxAnswer Answer;
  EFI_STATUS Expected;
  UINT64 ExpectedLength;      // into a buffer: what comes back in *Length
  uint64_t ExpectedContents;  // into the buffer, or back at home in place
};

PRINT_CASE_BY_NAME(AnswerCase)

class LockBoxClientAnswers : public LockBoxClient, public ::testing::WithParamInterface<AnswerCase> {
 protected:
  void SetUp() override {
    LockBoxClient::SetUp();
    LockBoxProvider &LockBox = fw.InstallSmmCommunication();
    if (GetParam().Saved) LockBox.Save(kEntry, &Home, sizeof(Home));
    Home = 0;
    LockBox.DefaultAnswer = GetParam().Answer;
    fw.log.Clear();
  }

  uint64_t Home = kSaved;
};

TEST_P(LockBoxClientAnswers, IntoAnEightByteBuffer) {
  uint64_t Target = 0;
  UINT64 Length = sizeof(Target);
  EXPECT_EQ(RestoreLockBox(&kEntry, &Target, &Length), GetParam().Expected);
  EXPECT_EQ(Length, GetParam().ExpectedLength);
  EXPECT_EQ(Target, GetParam().ExpectedContents);

  CallRecord Sent = OnlyRequest();
  ASSERT_EQ(Sent.Args.size(), 4u);
  EXPECT_EQ(Sent.Args[0], reinterpret_cast<uint64_t>(&fw.SmmCommunication()->Protocol));
  EXPECT_EQ(Sent.Args[3], 72u);
  EXPECT_EQ(Sent.Bytes, RestoreMessage(kEntryBytes, reinterpret_cast<uint64_t>(&Target), 8));
}

TEST_P(LockBoxClientAnswers, InPlace) {
  EXPECT_EQ(RestoreLockBox(&kEntry, nullptr, nullptr), GetParam().Expected);
  // Only a served, saved entry comes back home; a fixed answer has no buffer.
  bool Restored = GetParam().Saved && GetParam().Answer.How == LockBoxAnswer::Serve;
  EXPECT_EQ(Home, Restored ? kSaved : 0u);

  CallRecord Sent = OnlyRequest();
  ASSERT_EQ(Sent.Args.size(), 4u);
  EXPECT_EQ(Sent.Args[3], 72u);
  EXPECT_EQ(Sent.Bytes, RestoreMessage(kEntryBytes, 0, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LockBoxClientAnswers,
    ::testing::Values(AnswerCase{"Served", true, {}, EFI_SUCCESS, 8, kSaved},
                      // The length comes from the lock box, not from the request.
                      AnswerCase{"ShorterLengthReported", false, LockBoxAnswer::Answering(5, {0x11, 0x22}), EFI_SUCCESS,
                                 5, 0x2211},
                      AnswerCase{"Missing", false, {}, EFI_NOT_FOUND, 8, 0},
                      AnswerCase{"Refused", true, LockBoxAnswer::Refusing(kAccessDenied), kAccessDenied, 8, 0},
                      // Communicate returns without touching the message.
                      AnswerCase{"Unanswered", true, LockBoxAnswer::Ignoring(), kUntouched, 8, 0}),
    simfw::CaseName());

TEST_F(LockBoxClient, HalfGivenDestinationIsRefusedWithNothingSent) {
  LockBoxProvider &LockBox = fw.InstallSmmCommunication();
  uint64_t Home = kSaved;
  LockBox.Save(kEntry, &Home, sizeof(Home));
  uint64_t Target = 0;
  UINT64 Length = sizeof(Target);
  fw.log.Clear();

  EXPECT_EQ(RestoreLockBox(&kEntry, &Target, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RestoreLockBox(&kEntry, nullptr, &Length), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.log.Count("SmmCommunication.Communicate"), 0u);
  EXPECT_EQ(Length, sizeof(Target));
  EXPECT_EQ(Target, 0u);
}

TEST_F(LockBoxClient, WithoutSmmCommunicationNothingIsSent) {
  uint64_t Target = 0;
  UINT64 Length = sizeof(Target);
  EXPECT_EQ(RestoreLockBox(&kEntry, &Target, &Length), EFI_NOT_STARTED);
  EXPECT_EQ(RestoreLockBox(&kEntry, nullptr, nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(Length, sizeof(Target));

  std::vector<CallRecord> Lookups = fw.log.Named("LocateProtocol");
  ASSERT_EQ(Lookups.size(), 2u);
  for (const CallRecord &Lookup : Lookups) {
    EXPECT_EQ(Lookup.GuidArg(0), kSmmCommunicationGuid);
    EXPECT_EQ(Lookup.Args[1], 0u);
  }
}

}  // namespace
