// UpdateCapsule: what it refuses before acting, how it routes a set, and when
// it resets.
#include <optional>

#include "capsule_service_fixture.h"
#include "simfw/named_cases.h"

namespace capsule_tests {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// EFI_ERROR looks at the top bit alone, so 4 does not count as a failure. The case that saves with
// this status expects it returned unchanged and the reset still made.
constexpr EFI_STATUS kWarning = 4;  // a warning: top bit clear, not success

// Each faulty kind spoils one argument and leaves the other good: NullArray passes a null pointer
// with the true count, CountZero a valid pointer with a count of 0.
enum class ArrayKind { AsGiven, NullArray, CountZero };

struct RefusedCase {
  const char *Name;
  // Entries keep their place in the array, so a null or badly shaped one can follow good ones.
  // That shows the whole set is checked before the first capsule is acted on.
  std::vector<std::optional<CapsuleShape>> Capsules;  // nullopt: a null entry
  ArrayKind Kind = ArrayKind::AsGiven;
  EFI_PHYSICAL_ADDRESS ScatterGather = kScatterGather;
};

PRINT_CASE_BY_NAME(RefusedCase)

class UpdateCapsuleRefusedTest : public CapsuleServiceTest, public ::testing::WithParamInterface<RefusedCase> {
 protected:
  void SetUp() override { Boot(); }
};

// Every provider is there and would take the set, so any call it leads to
// shows in the log.
TEST_P(UpdateCapsuleRefusedTest, RefusesBeforeCallingAllocatingOrWriting) {
  // Owns the bytes that Array points into, so it has to outlive the call. The pointers are taken
  // in a second loop, once no push_back can move an element any more.
  std::vector<CapsuleBytes> Buffers;
  for (const auto &Shape : GetParam().Capsules) {
    if (Shape) Buffers.push_back(BuildCapsule(*Shape));
  }
  std::vector<EFI_CAPSULE_HEADER *> Array;
  // Moves on only for entries that have a buffer. For {shape, nullopt} Buffers holds one element,
  // while Array becomes {header of buffer 0, null} with a count of 2.
  size_t Next = 0;
  for (const auto &Shape : GetParam().Capsules) Array.push_back(Shape ? HeaderOf(Buffers[Next++]) : nullptr);

  EFI_CAPSULE_HEADER **Passed = GetParam().Kind == ArrayKind::NullArray ? nullptr : Array.data();
  UINTN Count = GetParam().Kind == ArrayKind::CountZero ? 0 : Array.size();
  // Called straight through the table, because pointer and count may contradict each other here,
  // which a vector of headers cannot express.
  EXPECT_EQ(fw.RuntimeServices()->UpdateCapsule(Passed, Count, GetParam().ScatterGather), EFI_INVALID_PARAMETER);
  ExpectNothingDone();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, UpdateCapsuleRefusedTest,
    ::testing::Values(
        RefusedCase{"CountZero", {CapsuleShape{P | S | R}}, ArrayKind::CountZero},
        RefusedCase{"CountZeroImmediate", {CapsuleShape{0}}, ArrayKind::CountZero},
        RefusedCase{"NullArray", {CapsuleShape{P | S | R}}, ArrayKind::NullArray},
        RefusedCase{"NullOnlyEntry", {std::nullopt}},
        RefusedCase{"NullLaterEntry", {CapsuleShape{P | S | R}, std::nullopt}},
        RefusedCase{"NullLaterEntryImmediate", {CapsuleShape{0}, std::nullopt}},
        RefusedCase{"PopulateWithoutPersist", {CapsuleShape{S}}},
        RefusedCase{"ResetWithoutPersist", {CapsuleShape{R}}},
        RefusedCase{"PopulateAndResetWithoutPersist", {CapsuleShape{S | R}}},
        RefusedCase{"BreachAfterPersistentFirst", {CapsuleShape{P | S | R}, CapsuleShape{S}}},
        RefusedCase{"BreachAfterImmediateFirst", {CapsuleShape{0}, CapsuleShape{0}, CapsuleShape{R}}},
        RefusedCase{"HeaderBeyondImage", {CapsuleShape{P | S | R, 29, 28}}},
        RefusedCase{"HeaderBeyondImageImmediate", {CapsuleShape{0, 65, 64}}},
        RefusedCase{"HeaderBeyondImageLater", {CapsuleShape{0}, CapsuleShape{P | S, 200, 100}}},
        // HeaderSize fits, only the 28-byte record does not.
        RefusedCase{"ImageShorterThanHeaderRecord", {CapsuleShape{P | S | R, 20, 27}}},
        RefusedCase{"ImageShorterThanHeaderRecordImmediate", {CapsuleShape{0, 0, 0}}},
        RefusedCase{"ImageShorterLater", {CapsuleShape{P | S}, CapsuleShape{P | S, 16, 20}}},
        // The image holds the record, HeaderSize does not.
        RefusedCase{"HeaderShorterThanItsRecord", {CapsuleShape{P | S | R, 27, 64}}},
        RefusedCase{"HeaderSizeZeroImmediate", {CapsuleShape{0, 0, 64}}},
        RefusedCase{"HeaderShorterLater", {CapsuleShape{0}, CapsuleShape{0, 27, 64}}},
        RefusedCase{"PersistentWithoutScatterList", {CapsuleShape{P | S | R}}, ArrayKind::AsGiven, 0},
        RefusedCase{"PersistWithoutPopulateWithoutScatterList", {CapsuleShape{P}}, ArrayKind::AsGiven, 0},
        RefusedCase{"PersistentFirstWithoutScatterList", {CapsuleShape{P | S}, CapsuleShape{0}}, ArrayKind::AsGiven,
                    0}),
    simfw::CaseName());

struct RouteCase {
  const char *Name;
  std::vector<UINT32> Flags;
  // The route expected from the first entry of Flags, not an input to the call.
  bool Persistent;
  EFI_PHYSICAL_ADDRESS ScatterGather = kScatterGather;
};

PRINT_CASE_BY_NAME(RouteCase)

class UpdateCapsuleRouteTest : public CapsuleServiceTest, public ::testing::WithParamInterface<RouteCase> {
 protected:
  void SetUp() override { Boot(); }
};

// Only the first capsule's flags choose the route; persist or reset asked by
// a later capsule changes nothing.
TEST_P(UpdateCapsuleRouteTest, RoutesByTheFirstCapsuleAlone) {
  std::vector<CapsuleBytes> Capsules;
  // A 28-byte header in a 128-byte image passes the size checks, so the flags are the only thing
  // that differs between cases.
  for (UINT32 Flags : GetParam().Flags) Capsules.push_back(BuildCapsule({Flags, 28, 128}));
  std::vector<EFI_CAPSULE_HEADER *> Array = HeaderArray(Capsules);

  EXPECT_EQ(Update(Array, GetParam().ScatterGather), EFI_SUCCESS);
  // Holds even for the set whose second capsule asks for a reset, because that request is not in
  // the first one.
  EXPECT_TRUE(fw.resets.empty());
  if (GetParam().Persistent) {
    // One call covers the whole set, whereas the immediate route below processes a volume for each
    // capsule, so two capsules give a count of 2.
    EXPECT_EQ(fw.log.Count("PlatformService.Invoke"), 1u);
    EXPECT_EQ(fw.log.Count("ProcessFirmwareVolume"), 0u);
    EXPECT_EQ(fw.log.Count("AllocatePages"), 0u);
  } else {
    EXPECT_EQ(fw.log.Count("PlatformService.Invoke"), 0u);
    EXPECT_EQ(fw.log.Count("ProcessFirmwareVolume"), Capsules.size());
    EXPECT_EQ(fw.log.Count("LocateHandleBuffer"), 0u);
  }
}

// The same flag combinations appear in both positions: {0, P | S} is expected to go the immediate
// way and {P | S, 0} the persistent way.
INSTANTIATE_TEST_SUITE_P(
    Sets, UpdateCapsuleRouteTest,
    ::testing::Values(RouteCase{"PlainThenPersistPopulate", {0, P | S}, false},
                      RouteCase{"PlainThenPersist", {0, P}, false},
                      RouteCase{"PlainThenAllThree", {0, P | S | R}, false},
                      // The immediate route never looks at the scatter list.
                      RouteCase{"PlainThenPersistWithoutScatterList", {0, P | S}, false, 0},
                      RouteCase{"PersistPopulateThenPlain", {P | S, 0}, true},
                      RouteCase{"PersistThenPersistPopulate", {P, P | S}, true}),
    simfw::CaseName());

// One persistent set taken through saving and, where that does not settle it, submission to the
// update protocol. The two statuses and the instance count are inputs; the last four fields are
// what must follow from them.
struct OutcomeCase {
  const char *Name;
  std::vector<UINT32> Flags;
  EFI_STATUS SaveStatus;
  unsigned UpdateInstances;
  // Has no effect when UpdateInstances is 0, as there is no instance to return it.
  EFI_STATUS SubmitStatus;
  // The status of the step that settled the set. When saving gives EFI_DEVICE_ERROR and submission
  // EFI_NOT_STARTED, the caller gets EFI_NOT_STARTED; with no instance to submit to, it gets
  // EFI_NOT_FOUND.
  EFI_STATUS Expected;
  bool Saved;      // the platform service was asked
  bool Submitted;  // the capsule update protocol was asked
  // Needs both a settling step that did not fail and a reset request in the first capsule.
  bool Resets;
};

PRINT_CASE_BY_NAME(OutcomeCase)

class UpdateCapsuleOutcomeTest : public CapsuleServiceTest, public ::testing::WithParamInterface<OutcomeCase> {
 protected:
  void SetUp() override {
    Boot({true, GetParam().UpdateInstances, true});
    Service->SaveStatus = GetParam().SaveStatus;
    // Boot was told how many instances to provide, so this loop runs after it and does nothing
    // when the count is 0.
    for (CapsuleUpdateInstance *Each : Updates) Each->SubmitStatus = GetParam().SubmitStatus;
  }
};

TEST_P(UpdateCapsuleOutcomeTest, ReturnsTheDecidingStatusAndResetsOnlyWhenTheFirstAsks) {
  const OutcomeCase &Case = GetParam();
  std::vector<CapsuleBytes> Capsules;
  UINT8 Fill = 0x10;
  // The compound assignment yields the new value, so the capsules are filled with 0x30, 0x50 and
  // 0x70 in turn and differ in content as well as in flags.
  for (UINT32 Flags : Case.Flags) Capsules.push_back(BuildCapsule({Flags, 28, 96}, Fill += 0x20));
  std::vector<EFI_CAPSULE_HEADER *> Array = HeaderArray(Capsules);

  EXPECT_EQ(Update(Array), Case.Expected);

  EXPECT_EQ(fw.log.Count("PlatformService.Invoke"), Case.Saved ? 1u : 0u);
  // Without an instance Updates[0] does not exist, so nothing may be indexed.
  if (Case.UpdateInstances > 0) {
    if (Case.Submitted) {
      // The whole set as received, not only what the save path selected.
      ASSERT_EQ(Updates[0]->Submissions.size(), 1u);
      // Compares the header pointers themselves, so the set must arrive in the same order and
      // without any entry dropped.
      EXPECT_EQ(Updates[0]->Submissions[0], Array);
    } else {
      EXPECT_THAT(Updates[0]->Submissions, IsEmpty());
    }
  }
  // Each set in this table starts with a persistent capsule, and a failed save must not fall back
  // to processing capsules on the spot.
  EXPECT_EQ(fw.log.Count("ProcessFirmwareVolume"), 0u);
  if (!Case.Resets) {
    EXPECT_THAT(fw.resets, IsEmpty());
    EXPECT_EQ(fw.log.Count("ResetSystem"), 0u);
    return;
  }
  // Stops the test here when no reset came, before the records below are indexed.
  ASSERT_EQ(fw.resets.size(), 1u);
  std::vector<CallRecord> Resets = fw.log.Named("ResetSystem");
  ASSERT_EQ(Resets.size(), 1u);
  // Warm, with no reset data, and with EFI_SUCCESS even in the case where saving returned a
  // warning.
  EXPECT_THAT(Resets[0].Args, ElementsAre(EfiResetWarm, EFI_SUCCESS, 0u, 0u));
  // After the set has been handed over, as the last thing done.
  EXPECT_EQ(fw.log.All().back().Name, "ResetSystem");
}

// SavedWithWarningResets shows that a warning ends the search for a taker just as success does:
// nothing is submitted and the warning is returned. The OnlyLaterAsksReset cases run the same two
// capsules through both steps, and neither may reset.
INSTANTIATE_TEST_SUITE_P(
    Paths, UpdateCapsuleOutcomeTest,
    ::testing::Values(
        OutcomeCase{"SavedResetAsked", {P | S | R}, EFI_SUCCESS, 1, EFI_SUCCESS, EFI_SUCCESS, true, false, true},
        OutcomeCase{"SavedNoResetAsked", {P | S}, EFI_SUCCESS, 1, EFI_SUCCESS, EFI_SUCCESS, true, false, false},
        OutcomeCase{"SavedWithWarningResets", {P | S | R}, kWarning, 1, EFI_SUCCESS, kWarning, true, false, true},
        OutcomeCase{"SavedOnlyLaterAsksReset", {P | S, P | S | R}, EFI_SUCCESS, 1, EFI_SUCCESS, EFI_SUCCESS, true,
                    false, false},
        OutcomeCase{"SavedFirstAsksResetLaterPlain", {P | S | R, 0, P}, EFI_SUCCESS, 1, EFI_SUCCESS, EFI_SUCCESS,
                    true, false, true},
        OutcomeCase{"SaveRefusedSubmittedResets", {P | S | R}, EFI_DEVICE_ERROR, 1, EFI_SUCCESS, EFI_SUCCESS, true,
                    true, true},
        OutcomeCase{"SaveRefusedSubmittedOnlyLaterAsksReset", {P | S, P | S | R}, EFI_DEVICE_ERROR, 1, EFI_SUCCESS,
                    EFI_SUCCESS, true, true, false},
        OutcomeCase{"BothFailNoReset", {P | S | R}, EFI_DEVICE_ERROR, 1, EFI_NOT_STARTED, EFI_NOT_STARTED, true, true,
                    false},
        OutcomeCase{"SaveRefusedNoUpdateInstance", {P | S | R}, EFI_DEVICE_ERROR, 0, EFI_SUCCESS, EFI_NOT_FOUND,
                    true, false, false},
        // Nothing to keep in memory, so the save path asks no one and the
        // update protocol takes the set.
        OutcomeCase{"NothingToSaveSubmittedResets", {P | R, P}, EFI_SUCCESS, 1, EFI_SUCCESS, EFI_SUCCESS, false,
                    true, true}),
    simfw::CaseName());

class UpdateCapsuleAtRuntimeTest : public CapsuleServiceTest {
 protected:
  void SetUp() override { Boot(); }
};

// Boot-time services called after ExitBootServices fail the test on their
// own; the empty log also shows that no runtime service was called.
TEST_F(UpdateCapsuleAtRuntimeTest, PersistentSetWithNothingToKeepIsRefusedWithoutReset) {
  GoToRuntime();
  // The same flags as NothingToSaveSubmittedResets, which at boot time is submitted and then
  // resets. At runtime that way out is closed, so the call is refused and the reset asked for by
  // the first capsule must not happen.
  std::vector<CapsuleBytes> Capsules = {BuildCapsule({P | R}), BuildCapsule({P})};
  std::vector<EFI_CAPSULE_HEADER *> Array = HeaderArray(Capsules);
  EXPECT_EQ(Update(Array), EFI_INVALID_PARAMETER);
  ExpectNothingDone();
}

TEST_F(UpdateCapsuleAtRuntimeTest, ImmediateRouteIsRefusedWithoutCallingAnything) {
  GoToRuntime();
  // The second set ends with a capsule that could be saved if it came first. It must not rescue a
  // set whose first capsule chose the immediate route.
  for (std::vector<UINT32> Flags : {std::vector<UINT32>{0}, std::vector<UINT32>{0, P | S | R}}) {
    std::vector<CapsuleBytes> Capsules;
    for (UINT32 Each : Flags) Capsules.push_back(BuildCapsule({Each}));
    std::vector<EFI_CAPSULE_HEADER *> Array = HeaderArray(Capsules);
    EXPECT_EQ(Update(Array), EFI_INVALID_PARAMETER) << Flags.size() << " capsules";
    // Checked within the loop, so a call made for the first set is reported before the second one
    // runs.
    ExpectNothingDone();
  }
}

// The reset must go through the table as converted for virtual addressing.
// The conversion sends the runtime services table to a copy of our own whose
// ResetSystem records that it was used, so a call through the boot-time
// address shows.
EFI_RUNTIME_SERVICES VirtualRuntimeServices;
// Kept apart from the driver's own pointers, which are converted, so the replacement can still
// reach the simulated ResetSystem.
EFI_RUNTIME_SERVICES *BootTimeRuntimeServices = nullptr;
unsigned ResetsThroughVirtualTable = 0;

// A table slot holds a plain function pointer and cannot carry captured state, hence the globals.
// Forwarding keeps the simulated log and reset list filled as for a direct call.
VOID EFIAPI ResetThroughVirtualTable(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN DataSize, VOID *Data) {
  ResetsThroughVirtualTable++;
  BootTimeRuntimeServices->ResetSystem(Type, Status, DataSize, Data);
}

TEST_F(UpdateCapsuleAtRuntimeTest, SavedSetResetsThroughTheConvertedTable) {
  BootTimeRuntimeServices = fw.RuntimeServices();
  // The whole table is copied before its ResetSystem is replaced; the other way round, the copy
  // would overwrite the replacement.
  VirtualRuntimeServices = *BootTimeRuntimeServices;
  VirtualRuntimeServices.ResetSystem = ResetThroughVirtualTable;
  ResetsThroughVirtualTable = 0;
  const uint64_t Table = AddressOf(BootTimeRuntimeServices);
  // The table is matched first, so it goes to the copy whether or not it lies in the arena. Other
  // arena addresses move by a fixed offset, and the rest have no translation.
  fw.conversion.UseMapping([this, Table](uint64_t Address) -> std::optional<uint64_t> {
    if (Address == Table) return AddressOf(&VirtualRuntimeServices);
    if (!fw.arena.Contains(Address)) return std::nullopt;
    return Address + RuntimeArena::kVirtualOffset;
  });
  // The mapping has to be in place by now, because the pointers are converted during this step.
  GoToRuntime();
  ASSERT_EQ(DriverGlobals.RuntimeServicesForCalls, &VirtualRuntimeServices);

  std::vector<CapsuleBytes> Capsules = {BuildCapsule({P | S | R, 28, 300})};
  std::vector<EFI_CAPSULE_HEADER *> Array = HeaderArray(Capsules);
  EXPECT_EQ(Update(Array), EFI_SUCCESS);

  ASSERT_TRUE(Service->SavedBlock.has_value());
  EXPECT_EQ(*Service->SavedBlock, Capsules[0]);
  // The complete log in order: the block is saved before the reset, and nothing else is called on
  // the way.
  EXPECT_THAT(fw.log.Names(), ElementsAre("PlatformService.Invoke", "ResetSystem"));
  // The log entry alone would look the same for a call through the boot-time table; this count
  // tells them apart.
  EXPECT_EQ(ResetsThroughVirtualTable, 1u);
  ASSERT_EQ(fw.resets.size(), 1u);
  EXPECT_EQ(fw.resets[0].Type, EfiResetWarm);
  EXPECT_EQ(fw.resets[0].Status, EFI_SUCCESS);
  EXPECT_EQ(fw.resets[0].DataSize, 0u);
}

}  // namespace
}  // namespace capsule_tests
