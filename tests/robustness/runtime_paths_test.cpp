// Every path the services take after ExitBootServices, run after the switch
// to virtual addressing with the boot-time view of runtime memory revoked (a
// pointer the driver forgot to convert faults there) and, for contrast, with
// it kept; in every order the firmware may run the three address-change
// notifications in. Then each conversion refused in turn, and the proof that
// revocation is what catches a pointer left unconverted (the plainest case,
// a copy taken before the switch, is the simulated firmware's own test).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "simfw/fixture.h"

namespace robustness {
namespace {

using namespace simfw;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr EFI_PHYSICAL_ADDRESS kScatterGather = 0x7F000;
constexpr EFI_GUID kGuidA = {0x5E1F0A01, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kGuidB = {0x5E1F0B02, 0x3333, 0x4444, {9, 10, 11, 12, 13, 14, 15, 16}};


// A driver loaded with a platform service and one capsule update instance,
// then taken to runtime.
class RuntimeDriverTest : public DriverTest {
 protected:
  void Boot() {
    Service = &fw.InstallPlatformService();
    Update = &fw.InstallCapsuleUpdate();
    fw.InstallSmmReadyToLock();
    ASSERT_EQ(RunDriverEntry(), EFI_SUCCESS);
  }
  void GoToRuntime(bool Revoke, const std::vector<size_t> &Order) {
    if (!Revoke) fw.KeepBootTimeMapping();
    fw.SetVirtualAddressChangeOrder(Order);
    fw.ExitBootServices();
    ASSERT_EQ(fw.SetVirtualAddressMap(), EFI_SUCCESS);
    ASSERT_EQ(fw.arena.BootTimeViewRevoked(), Revoke);
    fw.log.Clear();
  }

  PlatformServiceProvider *Service = nullptr;
  CapsuleUpdateInstance *Update = nullptr;
};

// One runtime path: its capsules, the knobs it sets, and what it must do.
struct RuntimePath {
  const char *Name;
  void (*Run)(Firmware &Fw, PlatformServiceProvider &Service);
};

void PersistAndReset(Firmware &Fw, PlatformServiceProvider &Service) {
  std::vector<CapsuleBytes> Capsules = {MakeCapsule(kGuidA, P | S | R, 300, 0x11)};
  EXPECT_EQ(Fw.RuntimeServices()->UpdateCapsule(HeaderArray(Capsules).data(), 1, kScatterGather), EFI_SUCCESS);
  EXPECT_THAT(Fw.log.Names(), ElementsAre("PlatformService.Invoke", "ResetSystem"));
  ASSERT_TRUE(Service.SavedBlock.has_value());
  EXPECT_EQ(*Service.SavedBlock, Capsules[0]);
  ASSERT_EQ(Fw.resets.size(), 1u);
  EXPECT_EQ(Fw.resets[0].Type, EfiResetWarm);
}

// The save names the buffer in both views, and the capsules come grouped.
void PersistGrouped(Firmware &Fw, PlatformServiceProvider &Service) {
  std::vector<CapsuleBytes> Capsules = {MakeCapsule(kGuidA, P | S, 60, 0x20), MakeCapsule(kGuidB, P | S, 44, 0x30),
                                        MakeCapsule(kGuidA, P | S, 33, 0x40), MakeCapsule(kGuidB, P, 50, 0x50)};
  EXPECT_EQ(Fw.RuntimeServices()->UpdateCapsule(HeaderArray(Capsules).data(), Capsules.size(), kScatterGather),
            EFI_SUCCESS);
  std::vector<uint8_t> Block = Capsules[0];
  Block.insert(Block.end(), Capsules[2].begin(), Capsules[2].end());
  Block.insert(Block.end(), Capsules[1].begin(), Capsules[1].end());
  ASSERT_TRUE(Service.SavedBlock.has_value());
  EXPECT_EQ(*Service.SavedBlock, Block);
  std::vector<CallRecord> Invokes = Fw.log.Named("PlatformService.Invoke");
  ASSERT_EQ(Invokes.size(), 1u);
  // The pool the firmware handed out at entry, named in both views.
  std::vector<Allocation> Pools = Fw.memory.Allocations();
  auto Pool = std::find_if(Pools.begin(), Pools.end(), [](const Allocation &Each) {
    return Each.IsPool && Each.Type == EfiRuntimeServicesData && Each.Size == 0x41000;
  });
  ASSERT_NE(Pool, Pools.end());
  EXPECT_EQ(ReadLe64(Invokes[0].Bytes, 8), Pool->Address + RuntimeArena::kVirtualOffset);
  EXPECT_EQ(ReadLe64(Invokes[0].Bytes, 16), Pool->Address);
  EXPECT_TRUE(Fw.resets.empty());
}

// Fills the persist buffer to its last byte: a write past it meets the
// guard page.
void PersistFillsTheBuffer(Firmware &Fw, PlatformServiceProvider &Service) {
  std::vector<CapsuleBytes> Capsules = {MakeCapsule(kGuidA, P | S, 0x41000 - 0x1000, 0x61),
                                        MakeCapsule(kGuidB, P | S, 0x1000, 0x62)};
  EXPECT_EQ(Fw.RuntimeServices()->UpdateCapsule(HeaderArray(Capsules).data(), 2, kScatterGather), EFI_SUCCESS);
  ASSERT_TRUE(Service.SavedBlock.has_value());
  EXPECT_EQ(Service.SavedBlock->size(), 0x41000u);
  EXPECT_TRUE(std::equal(Capsules[1].begin(), Capsules[1].end(), Service.SavedBlock->end() - 0x1000));
}

// The service refuses and the update protocol is not there at runtime: no
// reset, no boot service.
void PersistRefused(Firmware &Fw, PlatformServiceProvider &Service) {
  Service.SaveStatus = EFI_DEVICE_ERROR;
  std::vector<CapsuleBytes> Capsules = {MakeCapsule(kGuidA, P | S | R, 100)};
  EXPECT_EQ(Fw.RuntimeServices()->UpdateCapsule(HeaderArray(Capsules).data(), 1, kScatterGather),
            EFI_INVALID_PARAMETER);
  EXPECT_THAT(Fw.log.Names(), ElementsAre("PlatformService.Invoke"));
  EXPECT_TRUE(Fw.resets.empty());
}

void PersistNothingToKeep(Firmware &Fw, PlatformServiceProvider &) {
  std::vector<CapsuleBytes> Capsules = {MakeCapsule(kGuidA, P | R, 100)};
  EXPECT_EQ(Fw.RuntimeServices()->UpdateCapsule(HeaderArray(Capsules).data(), 1, kScatterGather),
            EFI_INVALID_PARAMETER);
  EXPECT_THAT(Fw.log.Names(), IsEmpty());
  EXPECT_TRUE(Fw.resets.empty());
}

void ImmediateRefused(Firmware &Fw, PlatformServiceProvider &) {
  std::vector<CapsuleBytes> Capsules = {MakeCapsule(kGuidA, 0, 100), MakeCapsule(kGuidB, P | S, 100)};
  EXPECT_EQ(Fw.RuntimeServices()->UpdateCapsule(HeaderArray(Capsules).data(), 2, kScatterGather),
            EFI_INVALID_PARAMETER);
  EXPECT_THAT(Fw.log.Names(), IsEmpty());
}

// At runtime both answers are fixed, and nothing is called for them.
void ExpectQueryAnswer(Firmware &Fw, std::vector<CapsuleBytes> &Capsules, UINT64 Maximum, EFI_RESET_TYPE Reset) {
  UINT64 Answered = 0;
  EFI_RESET_TYPE AnsweredReset = EfiResetShutdown;
  EXPECT_EQ(Fw.RuntimeServices()->QueryCapsuleCapabilities(HeaderArray(Capsules).data(), Capsules.size(), &Answered,
                                                           &AnsweredReset),
            EFI_SUCCESS);
  EXPECT_EQ(Answered, Maximum);
  EXPECT_EQ(AnsweredReset, Reset);
  EXPECT_THAT(Fw.log.Names(), IsEmpty());
}

void QueryPersistent(Firmware &Fw, PlatformServiceProvider &) {
  // The query compares no size with the maximum and reads no body, so the
  // second capsule may claim more than it holds.
  std::vector<CapsuleBytes> Capsules = {MakeCapsule(kGuidA, 0, 100), MakeCapsule(kGuidB, P, 100)};
  HeaderOf(Capsules[1])->CapsuleImageSize = 0x7000000;
  ExpectQueryAnswer(Fw, Capsules, 0x6400000, EfiResetWarm);
}

void QueryImmediate(Firmware &Fw, PlatformServiceProvider &) {
  std::vector<CapsuleBytes> Capsules = {MakeCapsule(kGuidA, 0, 100)};
  ExpectQueryAnswer(Fw, Capsules, 0xA00000, EfiResetCold);
}

const RuntimePath kRuntimePaths[] = {
    {"PersistAndReset", PersistAndReset},
    {"PersistGrouped", PersistGrouped},
    {"PersistFillsTheBuffer", PersistFillsTheBuffer},
    {"PersistRefused", PersistRefused},
    {"PersistNothingToKeep", PersistNothingToKeep},
    {"ImmediateRefused", ImmediateRefused},
    {"QueryPersistent", QueryPersistent},
    {"QueryImmediate", QueryImmediate},
};

std::vector<std::vector<size_t>> AllOrders() {
  std::vector<size_t> Order = {0, 1, 2};
  std::vector<std::vector<size_t>> Orders;
  do {
    Orders.push_back(Order);
  } while (std::next_permutation(Order.begin(), Order.end()));
  return Orders;
}

using RuntimePathParam = std::tuple<RuntimePath, bool, std::vector<size_t>>;

class RuntimePathTest : public RuntimeDriverTest, public ::testing::WithParamInterface<RuntimePathParam> {};

TEST_P(RuntimePathTest, WorksThroughConvertedPointersOnly) {
  const auto &[Path, Revoke, Order] = GetParam();
  Boot();
  GoToRuntime(Revoke, Order);
  Path.Run(fw, *Service);
  EXPECT_TRUE(Update->Submissions.empty());
}

std::string RuntimePathName(const ::testing::TestParamInfo<RuntimePathParam> &Info) {
  const auto &[Path, Revoke, Order] = Info.param;
  std::string Name = std::string(Path.Name) + (Revoke ? "_Revoked_" : "_Kept_");
  for (size_t Position : Order) Name += std::to_string(Position);
  return Name;
}

INSTANTIATE_TEST_SUITE_P(Paths, RuntimePathTest,
                         ::testing::Combine(::testing::ValuesIn(kRuntimePaths), ::testing::Bool(),
                                            ::testing::ValuesIn(AllOrders())),
                         RuntimePathName);

// Each pointer the driver converts.
struct ConvertedPointer {
  const char *Name;
  VOID **(*Field)();
};

const ConvertedPointer kConverted[] = {
    {"RuntimeServicesForCalls", [] { return reinterpret_cast<VOID **>(&DriverGlobals.RuntimeServicesForCalls); }},
    {"RuntimeServices", [] { return reinterpret_cast<VOID **>(&DriverGlobals.RuntimeServices); }},
    {"PlatformService", [] { return reinterpret_cast<VOID **>(&DriverGlobals.PlatformService); }},
    {"PersistBuffer", [] { return &DriverGlobals.PersistBuffer; }},
};

// What the persistent route answers once the firmware refused one
// conversion: for a set asking for the reset and for one that does not.
struct RefusedConversion {
  ConvertedPointer Pointer;
  EFI_STATUS WithReset;
  bool SavedWithReset;  // the platform service got the block
  bool Resets;
  EFI_STATUS WithoutReset;
  bool SavedWithoutReset;
};

void PrintTo(const RefusedConversion &Case, std::ostream *Out) { *Out << Case.Pointer.Name; }

class RefusedConversionTest : public RuntimeDriverTest, public ::testing::WithParamInterface<RefusedConversion> {};

// The pointer is dropped, every other one converted; with the boot-time view
// revoked, any use of the dropped one would fault.
TEST_P(RefusedConversionTest, DropsThePointerAndEveryRuntimePathAnswersClearly) {
  const RefusedConversion &Case = GetParam();
  Boot();
  std::vector<uint64_t> Before;
  for (const ConvertedPointer &Each : kConverted) Before.push_back(AddressOf(*Each.Field()));
  fw.conversion.RefuseAt(Case.Pointer.Field());
  GoToRuntime(true, {});
  for (size_t Index = 0; Index < std::size(kConverted); Index++) {
    bool Refused = kConverted[Index].Field() == Case.Pointer.Field();
    EXPECT_EQ(AddressOf(*kConverted[Index].Field()), Refused ? 0 : Before[Index] + RuntimeArena::kVirtualOffset)
        << kConverted[Index].Name;
  }

  std::vector<CapsuleBytes> WithReset = {MakeCapsule(kGuidA, P | S | R, 200, 0x21)};
  EXPECT_EQ(fw.RuntimeServices()->UpdateCapsule(HeaderArray(WithReset).data(), 1, kScatterGather), Case.WithReset);
  EXPECT_EQ(Service->SavedBlock.has_value(), Case.SavedWithReset);
  if (Case.SavedWithReset && Service->SavedBlock) EXPECT_EQ(*Service->SavedBlock, WithReset[0]);
  EXPECT_EQ(fw.resets.size(), Case.Resets ? 1u : 0u);
  Service->SavedBlock.reset();
  std::vector<CapsuleBytes> WithoutReset = {MakeCapsule(kGuidB, P | S, 300, 0x31)};
  EXPECT_EQ(fw.RuntimeServices()->UpdateCapsule(HeaderArray(WithoutReset).data(), 1, kScatterGather),
            Case.WithoutReset);
  EXPECT_EQ(Service->SavedBlock.has_value(), Case.SavedWithoutReset);
  if (Case.SavedWithoutReset && Service->SavedBlock) EXPECT_EQ(*Service->SavedBlock, WithoutReset[0]);
  EXPECT_EQ(fw.log.Count("ResetSystem"), Case.Resets ? 1u : 0u);
  EXPECT_TRUE(Update->Submissions.empty());

  fw.log.Clear();
  QueryPersistent(fw, *Service);
  QueryImmediate(fw, *Service);
}

INSTANTIATE_TEST_SUITE_P(
    Pointers, RefusedConversionTest,
    ::testing::Values(
        // No table to reset through: the set asking for the reset is refused
        // before anything is kept; a set that does not ask is saved.
        RefusedConversion{kConverted[0], EFI_UNSUPPORTED, false, false, EFI_SUCCESS, true},
        // Only boot-time paths use it.
        RefusedConversion{kConverted[1], EFI_SUCCESS, true, true, EFI_SUCCESS, true},
        // The save answers as without a platform service (EFI_UNSUPPORTED),
        // and as without a buffer (EFI_OUT_OF_RESOURCES); either way the
        // update protocol then refuses at runtime.
        RefusedConversion{kConverted[2], EFI_INVALID_PARAMETER, false, false, EFI_INVALID_PARAMETER, false},
        RefusedConversion{kConverted[3], EFI_INVALID_PARAMETER, false, false, EFI_INVALID_PARAMETER, false}),
    [](const auto &Info) { return std::string(Info.param.Pointer.Name); });

// Why the revoked view matters: a pointer left at its boot-time value, as a
// driver ignoring a refused conversion would keep it, faults at its first
// use once the view is revoked and passes unnoticed while it is kept.
struct Unconverted {
  ConvertedPointer Pointer;
  UINT32 Flags;  // of the capsule whose persistent update uses the pointer
};

const Unconverted kUnconverted[] = {{kConverted[0], P | S | R}, {kConverted[2], P | S}, {kConverted[3], P | S}};

void PrintTo(const Unconverted &Case, std::ostream *Out) { *Out << Case.Pointer.Name; }

class UnconvertedPointerTest : public RuntimeDriverTest, public ::testing::WithParamInterface<Unconverted> {
 protected:
  void SwitchLeavingItUnconverted(bool Revoke) {
    Boot();
    VOID *BootTimeValue = *GetParam().Pointer.Field();
    GoToRuntime(Revoke, {});
    ASSERT_EQ(AddressOf(*GetParam().Pointer.Field()), AddressOf(BootTimeValue) + RuntimeArena::kVirtualOffset);
    *GetParam().Pointer.Field() = BootTimeValue;
    Capsules = {MakeCapsule(kGuidA, GetParam().Flags, 200)};
  }
  EFI_STATUS Save() { return CallUpdateCapsule(HeaderArray(Capsules), kScatterGather); }

  std::vector<CapsuleBytes> Capsules;
};

using UnconvertedPointerDeathTest = UnconvertedPointerTest;

TEST_P(UnconvertedPointerDeathTest, FaultsAtItsFirstUseOnceTheBootTimeViewIsRevoked) {
  SwitchLeavingItUnconverted(true);
  EXPECT_EXIT(Save(), DiedOfAFault, "");
}

TEST_P(UnconvertedPointerTest, PassesUnnoticedWhileTheBootTimeViewIsKept) {
  SwitchLeavingItUnconverted(false);
  EXPECT_EQ(Save(), EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Pointers, UnconvertedPointerDeathTest, ::testing::ValuesIn(kUnconverted),
                         [](const auto &Info) { return std::string(Info.param.Pointer.Name); });
INSTANTIATE_TEST_SUITE_P(Pointers, UnconvertedPointerTest, ::testing::ValuesIn(kUnconverted),
                         [](const auto &Info) { return std::string(Info.param.Pointer.Name); });

}  // namespace
}  // namespace robustness
