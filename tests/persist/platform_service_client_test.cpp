// The two requests the driver makes of the platform service: what it passes,
// and how it reads the answer.
#include <gmock/gmock.h>

#include <cctype>
#include <string>

#include "persist_test_support.h"
#include "simfw/named_cases.h"

namespace persist_test {
namespace {

using simfw::CallRecord;
using simfw::PlatformAnswer;

// Save requests are triggered through UpdateCapsule or the Persist helper and fetch requests
// through the ready-to-boot signal, and the tests then read the simulated service's log. Load
// clears that log once the driver entry has run, so counts start at the test's own calls. The
// answers are knobs on Service and must be set before the request is triggered. Both fallbacks are
// also called directly on a patterned context to show which bytes they touch. The last fixture
// loads the driver with no service, where save must still give a status.
constexpr EFI_STATUS kWarning = 0x4;  // a warning counts as success

class PlatformServiceClientTest : public LoadedDriverTest {
 protected:
  void SetUp() override { Load(true); }
};

TEST_F(PlatformServiceClientTest, SaveRequestCarriesTheBlockInA32ByteContext) {
  std::vector<Bytes> Capsules = {CapsuleImage(MakeGuid(0xA0), P | S, 0x40, 0x10)};
  ASSERT_EQ(CallUpdateCapsule(Headers(Capsules), kScatterGather), EFI_SUCCESS);

  std::vector<CallRecord> Invokes = fw.log.Named("PlatformService.Invoke");
  ASSERT_EQ(Invokes.size(), 1u);
  const uint64_t Pool = PersistPoolAddress();
  // The context is 4 + 4 + 8 + 8 + 8 = 32 bytes, little-endian and without padding, so one byte
  // comparison covers offsets, reserved field and initial Status together.
  Bytes Expected;
  // With a single capsule the saved block is that capsule alone, so Size is its 0x40 bytes.
  PutLe32(Expected, 0x40);  // Size
  PutLe32(Expected, 0);     // reserved
  PutLe64(Expected, Pool);  // Buffer, at boot time the physical address
  PutLe64(Expected, Pool);  // PhysicalBuffer
  PutLe64(Expected, 0);     // Status
  EXPECT_EQ(Invokes[0].Bytes, Expected);
  ASSERT_EQ(Invokes[0].Args.size(), 4u);
  EXPECT_EQ(Invokes[0].Args[0], 0x30001u);
  EXPECT_EQ(Invokes[0].Args[1], reinterpret_cast<uint64_t>(&SaveCapsulesFallback));
  EXPECT_EQ(Invokes[0].Args[3], 32u);
}

TEST_F(PlatformServiceClientTest, SaveFallbackReportsUnsupportedAndWritesOnlyStatus) {
  Service->SaveAnswer = PlatformAnswer::CallFallback;
  std::vector<Bytes> Capsules = {CapsuleImage(MakeGuid(0xA0), P | S, 0x40, 0x10)};
  EXPECT_EQ(Persist(Headers(Capsules)), EFI_UNSUPPORTED);

  // The fallback itself: Status only, and success as its own result.
  Bytes Context(32, 0xCC);
  EXPECT_EQ(SaveCapsulesFallback(Context.data()), EFI_SUCCESS);
  // Status is the last eight bytes, at offset 24. The 0xCC pattern in front of it must survive,
  // which shows that the fallback leaves Size and both addresses alone.
  Bytes Expected(24, 0xCC);
  PutLe64(Expected, 0x8000000000000003ULL);
  EXPECT_EQ(Context, Expected);
}

struct SaveStatusCase {
  const char *Name;
  PlatformAnswer How;
  EFI_STATUS ContextStatus;  // what the service writes when it answers
  EFI_STATUS InvokeStatus;   // what Invoke returns
  EFI_STATUS Expected;
};
PRINT_CASE_BY_NAME(SaveStatusCase)

class SaveStatusTest : public PlatformServiceClientTest, public ::testing::WithParamInterface<SaveStatusCase> {};

// An error from Invoke refuses the save whatever the context holds (a
// provider may refuse a request without touching it); otherwise the
// context's status decides, a warning from Invoke counting as done.
TEST_P(SaveStatusTest, InvokeErrorRefusesOtherwiseTheContextStatusDecides) {
  Service->SaveAnswer = GetParam().How;
  Service->SaveStatus = GetParam().ContextStatus;
  Service->InvokeStatus = GetParam().InvokeStatus;
  std::vector<Bytes> Capsules = {CapsuleImage(MakeGuid(0xA0), P | S, 0x40, 0x10)};
  EXPECT_EQ(Persist(Headers(Capsules)), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SaveStatusTest,
    ::testing::Values(
        SaveStatusCase{"success", PlatformAnswer::Answer, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS},
        SaveStatusCase{"error in context, Invoke fine", PlatformAnswer::Answer, EFI_NOT_STARTED, EFI_SUCCESS,
                       EFI_NOT_STARTED},
        SaveStatusCase{"success in context, Invoke failing", PlatformAnswer::Answer, EFI_SUCCESS, EFI_DEVICE_ERROR,
                       EFI_DEVICE_ERROR},
        SaveStatusCase{"success in context, Invoke warning", PlatformAnswer::Answer, EFI_SUCCESS, kWarning,
                       EFI_SUCCESS},
        SaveStatusCase{"warning in context", PlatformAnswer::Answer, kWarning, EFI_SUCCESS, kWarning},
        SaveStatusCase{"status never written, Invoke failing", PlatformAnswer::LeaveUntouched, EFI_NOT_STARTED,
                       EFI_UNSUPPORTED, EFI_UNSUPPORTED},
        SaveStatusCase{"status never written, Invoke fine", PlatformAnswer::LeaveUntouched, EFI_NOT_STARTED,
                       EFI_SUCCESS, EFI_SUCCESS},
        SaveStatusCase{"fallback, Invoke failing", PlatformAnswer::CallFallback, EFI_SUCCESS, EFI_DEVICE_ERROR,
                       EFI_DEVICE_ERROR}),
    [](const auto &Info) {
      std::string Name;
      for (const char *C = Info.param.Name; *C != 0; C++) Name += std::isalnum(*C) ? *C : '_';
      return Name;
    });

TEST_F(PlatformServiceClientTest, FetchRequestIsA24ByteZeroedContext) {
  fw.SignalReadyToBoot();
  std::vector<CallRecord> Invokes = fw.log.Named("PlatformService.Invoke");
  ASSERT_EQ(Invokes.size(), 1u);
  // Size, Buffer and Status all start as zero, so an answer that writes nothing reads as an empty
  // block.
  EXPECT_EQ(Invokes[0].Bytes, Bytes(24, 0));
  ASSERT_EQ(Invokes[0].Args.size(), 4u);
  EXPECT_EQ(Invokes[0].Args[0], 0x30002u);
  EXPECT_EQ(Invokes[0].Args[1], reinterpret_cast<uint64_t>(&FetchCapsulesFallback));
  EXPECT_EQ(Invokes[0].Args[3], 24u);
}

TEST_F(PlatformServiceClientTest, FetchFallbackReportsNotFoundAndNothingIsPublished) {
  Service->FetchAnswer = PlatformAnswer::CallFallback;
  // A block is on offer, so the missing pages and tables below come from the fallback answer and
  // not from a service with nothing saved.
  Service->SetFetchBlock(CapsuleImage(MakeGuid(0xA0), P | S, 0x40, 0x10));
  fw.SignalReadyToBoot();
  EXPECT_EQ(fw.log.Count("PlatformService.Invoke"), 1u);
  EXPECT_EQ(fw.log.Count("AllocatePages"), 0u);
  EXPECT_EQ(fw.log.Count("InstallConfigurationTable"), 0u);

  Bytes Context(24, 0xCC);
  EXPECT_EQ(FetchCapsulesFallback(Context.data()), EFI_SUCCESS);
  // In this shorter context Status sits at offset 16, after 16 bytes the fallback must not change.
  Bytes Expected(16, 0xCC);
  PutLe64(Expected, 0x800000000000000EULL);
  EXPECT_EQ(Context, Expected);
}

class NoPlatformServiceTest : public LoadedDriverTest {
 protected:
  // Service stays null here, so tests on this fixture must not set answers through it.
  void SetUp() override { Load(false); }
};

TEST_F(NoPlatformServiceTest, SaveAnswersUnsupportedAndFetchDoesNothing) {
  std::vector<Bytes> Capsules = {CapsuleImage(MakeGuid(0xA0), P | S, 0x40, 0x10)};
  EXPECT_EQ(Persist(Headers(Capsules)), EFI_UNSUPPORTED);
  fw.SignalReadyToBoot();
  // The zero covers both the save and the fetch above, since the log is not cleared between them.
  EXPECT_EQ(fw.log.Count("PlatformService.Invoke"), 0u);
  EXPECT_EQ(fw.log.Count("AllocatePages"), 0u);
  EXPECT_EQ(fw.log.Count("InstallConfigurationTable"), 0u);
}

}  // namespace
}  // namespace persist_test
