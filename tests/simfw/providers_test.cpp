// The providers' answers, which driver tests take on trust.
#include <cstring>

#include "guids.h"
#include "simfw/fixture.h"
#include "simfw/named_cases.h"

namespace simfw {
namespace {

// Checks the simulated platform service, lock box and capsule update instances by calling their
// protocols directly, without the driver. Each test sets the knobs, sends a request, and compares
// the reply fields with the knobs and the call with the log. Most replies carry two results, the
// call's return value and a status inside the message, so the tests give them different values
// where they could be confused.
constexpr EFI_GUID kEntry = {0xB0, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
// Placed in status fields beforehand, so that a provider leaving the field alone can be told from
// one that wrote a result.
constexpr EFI_STATUS kUnset = 0x1234;

// Leaves a mark that shows the fallback ran. It casts to the save context, so it suits save
// requests and not fetches.
EFI_STATUS EFIAPI MarkFallback(VOID *Context) {
  static_cast<SAVE_CAPSULES_CONTEXT *>(Context)->Status = EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

struct SaveCase {
  const char *Name;
  PlatformAnswer How;
  EFI_STATUS Expected;  // Context->Status afterwards
  bool Keeps;           // the block is kept and fetched back
};

PRINT_CASE_BY_NAME(SaveCase)

class PlatformSaveTest : public DriverTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(PlatformSaveTest, SaveAnswersAsConfiguredAndFetchReturnsAProviderCopy) {
  PlatformServiceProvider &Service = fw.InstallPlatformService();
  Service.SaveAnswer = GetParam().How;
  // Differs from InvokeStatus, so the Status check cannot pass on the wrong knob.
  Service.SaveStatus = EFI_NOT_STARTED;
  Service.InvokeStatus = EFI_DEVICE_ERROR;
  std::vector<uint8_t> Block = {1, 2, 3, 4, 5};
  SAVE_CAPSULES_CONTEXT Save = {5, 0, reinterpret_cast<UINT64>(Block.data()), 0, kUnset};
  EXPECT_EQ(Service.Interface()->Invoke(PLATFORM_SERVICE_SAVE_CAPSULES, MarkFallback, &Save, sizeof(Save)),
            EFI_DEVICE_ERROR);
  EXPECT_EQ(Save.Status, GetParam().Expected);
  EXPECT_EQ(fw.log.Named("PlatformService.Invoke")[0].Bytes.size(), sizeof(Save));

  FETCH_CAPSULES_CONTEXT Fetch = {};
  // No fallback is needed, as FetchAnswer is still Answer. The return value is ignored because
  // InvokeStatus still makes it an error.
  Service.Interface()->Invoke(PLATFORM_SERVICE_FETCH_CAPSULES, nullptr, &Fetch, sizeof(Fetch));
  // When the fallback handled the save, the provider did not take the block, so there is nothing
  // to fetch.
  ASSERT_EQ(Fetch.Size, GetParam().Keeps ? Block.size() : 0u);
  EXPECT_EQ(Fetch.Status, GetParam().Keeps ? EFI_SUCCESS : EFI_NOT_FOUND);
  if (GetParam().Keeps) {
    // The address must differ from the test's buffer: the provider answers from its own copy.
    EXPECT_NE(Fetch.Buffer, reinterpret_cast<UINT64>(Block.data()));
    EXPECT_EQ(std::memcmp(reinterpret_cast<void *>(Fetch.Buffer), Block.data(), Block.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, PlatformSaveTest,
                         ::testing::Values(SaveCase{"answer", PlatformAnswer::Answer, EFI_NOT_STARTED, true},
                                           SaveCase{"fallback", PlatformAnswer::CallFallback, EFI_DEVICE_ERROR, false},
                                           SaveCase{"untouched", PlatformAnswer::LeaveUntouched, kUnset, true}));

// One restore request and its expected reply. Length is the size offered, ExpectedLength what the
// message holds afterwards.
struct RestoreCase {
  const char *Name;
  LockBoxAnswer Answer;
  bool InPlace;
  UINT64 Length;  // offered
  EFI_STATUS Expected;
  UINT64 ExpectedLength;
  uint64_t ExpectedValue;  // in the buffer, or at the saved address in place
};

constexpr uint64_t kSaved = 0x1122334455667788ULL;

PRINT_CASE_BY_NAME(RestoreCase)

class LockBoxRestoreTest : public DriverTest, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(LockBoxRestoreTest, AnswersARestoreMessage) {
  LockBoxProvider &LockBox = fw.InstallSmmCommunication();
  uint64_t Home = kSaved;
  LockBox.Save(kEntry, &Home, sizeof(Home));
  // Cleared after the save, so the value can reappear here just by being restored in place. Target
  // starts at zero for the same reason.
  Home = 0;
  LockBox.DefaultAnswer = GetParam().Answer;
  uint64_t Target = 0;
  // Filled by position: the status starts as kUnset, and a zero buffer address asks for a restore
  // to where the data was saved from.
  LOCK_BOX_RESTORE_MESSAGE Message = {LOCK_BOX_COMMUNICATION_GUID,
                                      LOCK_BOX_RESTORE_PARAMETER_SIZE,
                                      LOCK_BOX_COMMAND_RESTORE,
                                      LOCK_BOX_RESTORE_PARAMETER_SIZE,
                                      kUnset,
                                      kEntry,
                                      GetParam().InPlace ? 0 : reinterpret_cast<UINT64>(&Target),
                                      GetParam().Length};
  UINTN Size = sizeof(Message);
  // The call itself succeeds in every case, even a refused one; the outcome is in ReturnStatus.
  EXPECT_EQ(LockBox.Protocol.Communicate(&LockBox.Protocol, &Message, &Size), EFI_SUCCESS);
  EXPECT_EQ(Message.ReturnStatus, GetParam().Expected);
  EXPECT_EQ(Message.Length, GetParam().ExpectedLength);
  EXPECT_EQ(GetParam().InPlace ? Home : Target, GetParam().ExpectedValue);
  ASSERT_EQ(fw.log.Count("SmmCommunication.Communicate"), 1u);
  // Argument 3 is expected to hold the message size itself and not the pointer to it.
  EXPECT_EQ(fw.log.All().back().Args[3], sizeof(Message));
  EXPECT_EQ(fw.log.All().back().Bytes.size(), sizeof(Message));
}

// With 4 bytes offered for 8, nothing is copied and the length becomes the 8 required. The fixed
// answer reports length 3 but supplies two bytes: 0x88 then 0x77 in a zeroed little-endian integer
// read as 0x7788. An ignored message keeps its status and length.
INSTANTIATE_TEST_SUITE_P(
    Answers, LockBoxRestoreTest,
    ::testing::Values(RestoreCase{"into buffer", {}, false, 8, EFI_SUCCESS, 8, kSaved},
                      RestoreCase{"buffer too small", {}, false, 4, EFI_BUFFER_TOO_SMALL, 8, 0},
                      RestoreCase{"in place", {}, true, 0, EFI_SUCCESS, 0, kSaved},
                      RestoreCase{"refused", LockBoxAnswer::Refusing(EFI_NOT_STARTED), false, 8, EFI_NOT_STARTED, 8, 0},
                      RestoreCase{"fixed", LockBoxAnswer::Answering(3, {0x88, 0x77}), false, 8, EFI_SUCCESS, 3, 0x7788},
                      RestoreCase{"ignored", LockBoxAnswer::Ignoring(), false, 8, kUnset, 8, 0}));

// Nothing is saved beforehand, so the entry is unknown to the lock box.
TEST_F(DriverTest, LockBoxWithoutTheEntryAnswersNotFound) {
  LockBoxProvider &LockBox = fw.InstallSmmCommunication();
  LOCK_BOX_RESTORE_MESSAGE Message = {LOCK_BOX_COMMUNICATION_GUID,
                                      LOCK_BOX_RESTORE_PARAMETER_SIZE,
                                      LOCK_BOX_COMMAND_RESTORE,
                                      LOCK_BOX_RESTORE_PARAMETER_SIZE,
                                      kUnset,
                                      kEntry,
                                      0,
                                      0};
  UINTN Size = sizeof(Message);
  LockBox.Protocol.Communicate(&LockBox.Protocol, &Message, &Size);
  EXPECT_EQ(Message.ReturnStatus, EFI_NOT_FOUND);
}

TEST_F(DriverTest, CapsuleUpdateInstancesAnswerTheirOwnKnobsAndAreLoggedById) {
  CapsuleUpdateInstance &First = fw.InstallCapsuleUpdate();
  CapsuleUpdateInstance &Second = fw.InstallCapsuleUpdate();
  Second.StageStatus[CAPSULE_UPDATE_STAGE_READY] = EFI_DEVICE_ERROR;
  // One more than 32 bits can hold, so a size cut to 32 bits would show up as 0.
  Second.QuerySize = 0x100000000ULL;
  Second.QuerySecond = 7;
  UINT64 Size = 0, Other = 0;
  EXPECT_EQ(First.Protocol.SetStage(&First.Protocol, CAPSULE_UPDATE_STAGE_READY), EFI_SUCCESS);
  EXPECT_EQ(Second.Protocol.SetStage(&Second.Protocol, CAPSULE_UPDATE_STAGE_READY), EFI_DEVICE_ERROR);
  // A stage the instance refuses. The call is still logged, which is why three records are
  // expected below.
  EXPECT_EQ(Second.Protocol.SetStage(&Second.Protocol, 5), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Second.Protocol.QueryCapsules(&Second.Protocol, nullptr, 0, &Size, &Other), EFI_SUCCESS);
  EXPECT_EQ(Size, 0x100000000ULL);
  EXPECT_EQ(Other, 7u);
  std::vector<CallRecord> Stages = fw.log.Named("CapsuleUpdate.SetStage");
  ASSERT_EQ(Stages.size(), 3u);
  // The first argument is the instance's id, counted from 1 in order of installation, and not its
  // This pointer.
  EXPECT_EQ(Stages[0].Args, (std::vector<uint64_t>{1, CAPSULE_UPDATE_STAGE_READY}));
  EXPECT_EQ(Stages[1].Args, (std::vector<uint64_t>{2, CAPSULE_UPDATE_STAGE_READY}));
  EXPECT_EQ(fw.protocols.HandlesWith(CAPSULE_UPDATE_PROTOCOL_GUID),
            (std::vector<EFI_HANDLE>{First.Handle, Second.Handle}));
}

}  // namespace
}  // namespace simfw
