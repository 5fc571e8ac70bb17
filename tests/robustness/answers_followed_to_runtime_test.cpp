// A peer's odd answer at boot time followed through the switch to virtual
// addressing (the boot-time view of runtime memory revoked) to the OS's
// first persistent update: whatever the entry could not establish, the call
// at runtime must answer plainly instead of reaching through an address the
// switch took away, and a refused save must never come back as success.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "simfw/fixture.h"
#include "simfw/named_cases.h"

namespace robustness {
namespace {

using namespace simfw;

constexpr EFI_PHYSICAL_ADDRESS kScatterGather = 0x7F000;
constexpr EFI_GUID kGuid = {0x7A11F0E1, 0x5151, 0x6262, {1, 3, 5, 7, 9, 11, 13, 15}};
// Written out rather than taken from the driver's headers.
constexpr EFI_STATUS kSuccess = 0;
constexpr EFI_STATUS kInvalidParameter = 0x8000000000000002ULL;
constexpr EFI_STATUS kUnsupported = 0x8000000000000003ULL;
constexpr EFI_STATUS kDeviceError = 0x8000000000000007ULL;
constexpr EFI_STATUS kOutOfResources = 0x8000000000000009ULL;

enum class Arrival { AtEntry, AfterEntry };

struct MapAnswerCase {
  const char *Name;
  // What the entry's look at the memory map meets; none for the contrast.
  std::function<void(Firmware &)> Answer;
  Arrival Service;
  bool SwitchToVirtual;  // false: the OS calls in physical mode, pointers stay valid
  EFI_STATUS Expected;   // of the persistent update at runtime
};
PRINT_CASE_BY_NAME(MapAnswerCase)

class MapAnswerTest : public DriverTest, public ::testing::WithParamInterface<MapAnswerCase> {};

// The platform service is found or arrives either way; it is called at
// runtime only where its pointer is still good.
TEST_P(MapAnswerTest, PersistentUpdateAtRuntimeAnswersWithoutTouchingARevokedAddress) {
  const MapAnswerCase &Case = GetParam();
  if (Case.Service == Arrival::AtEntry) fw.InstallPlatformService();
  if (Case.Answer) Case.Answer(fw);
  ASSERT_EQ(RunDriverEntry(), kSuccess);
  if (Case.Service == Arrival::AfterEntry) fw.InstallPlatformService();
  fw.ExitBootServices();
  if (Case.SwitchToVirtual) {
    ASSERT_EQ(fw.SetVirtualAddressMap(), kSuccess);
    ASSERT_TRUE(fw.arena.BootTimeViewRevoked());
  }
  fw.log.Clear();

  std::vector<CapsuleBytes> Capsules = {MakeCapsule(kGuid, P | S | R, 0x80, 0x5A)};
  EXPECT_EQ(CallUpdateCapsule(HeaderArray(Capsules), kScatterGather), Case.Expected);
  PlatformServiceProvider &Service = *fw.PlatformService();
  if (Case.Expected == kSuccess) {
    ASSERT_TRUE(Service.SavedBlock.has_value());
    EXPECT_EQ(*Service.SavedBlock, Capsules[0]);
    ASSERT_EQ(fw.resets.size(), 1u);
  } else {
    EXPECT_EQ(fw.log.Count("PlatformService.Invoke"), 0u);
    EXPECT_FALSE(Service.SavedBlock.has_value());
    EXPECT_TRUE(fw.resets.empty());
  }
}

void MapAnsweredWithoutItsSize(Firmware &Fw) { Fw.FailCall("GetMemoryMap", 1, kSuccess); }
void MapRefused(Firmware &Fw) { Fw.FailCall("GetMemoryMap", 1, kDeviceError); }
void MapPoolRefused(Firmware &Fw) { Fw.FailCall("AllocatePool", 1, kOutOfResources); }
void MapPoolNull(Firmware &Fw) { Fw.AnswerOddly("AllocatePool", 1, OddOutput::NullPointer); }
void SecondMapRefused(Firmware &Fw) { Fw.FailCall("GetMemoryMap", 2, kDeviceError); }
void DescriptorsNarrowerThanTheRecord(Firmware &Fw) { Fw.AnswerOddly("GetMemoryMap", 2, OddOutput::ShortSize); }

std::vector<MapAnswerCase> MapAnswerCases() {
  struct Odd {
    const char *Name;
    void (*Answer)(Firmware &);
  };
  const Odd Answers[] = {{"MapAnsweredWithoutItsSize", MapAnsweredWithoutItsSize},
                         {"MapRefused", MapRefused},
                         {"MapPoolRefused", MapPoolRefused},
                         {"MapPoolNull", MapPoolNull},
                         {"SecondMapRefused", SecondMapRefused},
                         {"DescriptorsNarrowerThanTheRecord", DescriptorsNarrowerThanTheRecord}};
  // The save path answers as without a service; the update protocol refuses
  // at runtime.
  std::vector<MapAnswerCase> Cases = {
      {"Clean_ServiceAtEntry", nullptr, Arrival::AtEntry, true, kSuccess},
      {"Clean_ServiceAfterEntry", nullptr, Arrival::AfterEntry, true, kSuccess},
      {"MapAnsweredWithoutItsSize_PhysicalMode", MapAnsweredWithoutItsSize, Arrival::AtEntry, false, kSuccess},
  };
  for (const Odd &Each : Answers) {
    Cases.push_back({Each.Name, Each.Answer, Arrival::AtEntry, true, kInvalidParameter});
    Cases.push_back({Each.Name, Each.Answer, Arrival::AfterEntry, true, kInvalidParameter});
  }
  return Cases;
}

std::string MapAnswerName(const ::testing::TestParamInfo<MapAnswerCase> &Info) {
  const MapAnswerCase &Case = Info.param;
  if (Case.Answer == nullptr || !Case.SwitchToVirtual) return Case.Name;
  return std::string(Case.Name) + (Case.Service == Arrival::AtEntry ? "_ServiceAtEntry" : "_ServiceAfterEntry");
}

INSTANTIATE_TEST_SUITE_P(Maps, MapAnswerTest, ::testing::ValuesIn(MapAnswerCases()), MapAnswerName);

struct RefusedSaveCase {
  const char *Name;
  bool AtRuntime;
  EFI_STATUS Expected;
  size_t Submitted;  // sets the update protocol took
  size_t Resets;
};
PRINT_CASE_BY_NAME(RefusedSaveCase)

class RefusedSaveTest : public DriverTest, public ::testing::WithParamInterface<RefusedSaveCase> {};

// A provider that refuses through Invoke's status alone (as for a request
// code it does not know, or a context too short) and leaves the context's
// status at 0 has kept nothing: the update protocol gets its try at boot
// time, and at runtime the caller hears of the failure.
TEST_P(RefusedSaveTest, IsAFailureWhateverTheContextSays) {
  const RefusedSaveCase &Case = GetParam();
  PlatformServiceProvider &Service = fw.InstallPlatformService();
  fw.InstallCapsuleUpdate();
  ASSERT_EQ(RunDriverEntry(), kSuccess);
  if (Case.AtRuntime) {
    fw.ExitBootServices();
    ASSERT_EQ(fw.SetVirtualAddressMap(), kSuccess);
  }
  fw.FailCall("PlatformService.Invoke", 1, kUnsupported);

  std::vector<CapsuleBytes> Capsules = {MakeCapsule(kGuid, P | S | R, 0x80, 0x5A)};
  EXPECT_EQ(CallUpdateCapsule(HeaderArray(Capsules), kScatterGather), Case.Expected);
  EXPECT_EQ(fw.log.Count("PlatformService.Invoke"), 1u);
  EXPECT_FALSE(Service.SavedBlock.has_value());
  EXPECT_EQ(fw.log.Count("CapsuleUpdate.SubmitCapsules"), Case.Submitted);
  EXPECT_EQ(fw.resets.size(), Case.Resets);
}

INSTANTIATE_TEST_SUITE_P(Answers, RefusedSaveTest,
                         ::testing::Values(RefusedSaveCase{"AtBootTime", false, kSuccess, 1, 1},
                                           RefusedSaveCase{"AtRuntime", true, kInvalidParameter, 0, 0}),
                         CaseName());

}  // namespace
}  // namespace robustness
