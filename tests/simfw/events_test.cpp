// The event rules the driver depends on: when a notification runs and at
// which TPL, groups, closing, and the two platform transitions.
#include <gtest/gtest-spi.h>

#include <algorithm>
#include <numeric>

#include "simfw/fixture.h"

namespace simfw {
namespace {

// What a notification saw; shared by the notifications of one test.
struct Trace {
  std::vector<std::pair<int, EFI_TPL>> Runs;  // (tag, TPL while running)
  EFI_EVENT Chained = nullptr;                // signalled by a notification
};

// Context handed to a notification. Events receive only its address, so it must outlive them; the
// tests keep it in locals of the test body.
struct Tagged {
  Trace *Shared;
  int Tag;
};

EFI_BOOT_SERVICES *CurrentBoot() { return Firmware::Current().BootServices(); }

// Asks the firmware for the current TPL during the run, so the trace holds the level the dispatch
// really used, not the one given at creation.
VOID EFIAPI Record(EFI_EVENT, VOID *Context) {
  Tagged *Self = static_cast<Tagged *>(Context);
  Self->Shared->Runs.push_back({Self->Tag, Firmware::Current().events.CurrentTpl()});
}

// Brackets the nested signal with Tag and -Tag. A chained notification that ran inside SignalEvent
// would land between the two entries, one that was held back lands after both.
VOID EFIAPI RecordAndSignalChained(EFI_EVENT Event, VOID *Context) {
  Record(Event, Context);
  Tagged *Self = static_cast<Tagged *>(Context);
  CurrentBoot()->SignalEvent(Self->Shared->Chained);
  Self->Shared->Runs.push_back({-Self->Tag, 0});  // marks "back from SignalEvent"
}

// Records first, so the run is counted even though the event is gone when the notification
// returns.
VOID EFIAPI CloseSelf(EFI_EVENT Event, VOID *Context) {
  Record(Event, Context);
  CurrentBoot()->CloseEvent(Event);
}

class EventTest : public DriverTest {
 protected:
  // Tag is taken by reference because its address becomes the context; a temporary would dangle. A
  // refused creation is reported without ending the test, as a function that returns a value
  // cannot use ASSERT.
  EFI_EVENT Create(Tagged &Tag, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify = Record, const EFI_GUID *Group = nullptr) {
    EFI_EVENT Event = nullptr;
    EXPECT_EQ(Boot->CreateEventEx(EVT_NOTIFY_SIGNAL, Tpl, Notify, &Tag, Group, &Event), EFI_SUCCESS);
    return Event;
  }

  EFI_BOOT_SERVICES *Boot = fw.BootServices();
  Trace Shared;
};

struct TplCase {
  EFI_TPL Caller;
  EFI_TPL Notify;
  bool RunsInsideSignal;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of TplCase; failures
// then show the levels instead of raw bytes.
void PrintTo(const TplCase &Case, std::ostream *Out) { *Out << "caller " << Case.Caller << ", notify " << Case.Notify; }

class NotificationTplTest : public EventTest, public ::testing::WithParamInterface<TplCase> {};

// The event is created before the TPL is raised and signalled while it is raised. With caller
// TPL_NOTIFY and notify TPL_CALLBACK the trace is empty after SignalEvent and holds one run after
// RestoreTPL. Equal levels wait too, since only a strictly higher notification interrupts.
TEST_P(NotificationTplTest, RunsAtItsTplWhenAboveTheCallerElseWhenTheTplDrops) {
  Tagged Tag{&Shared, 1};
  EFI_EVENT Event = Create(Tag, GetParam().Notify);
  EFI_TPL Old = Boot->RaiseTPL(GetParam().Caller);
  Boot->SignalEvent(Event);
  EXPECT_EQ(Shared.Runs.size(), GetParam().RunsInsideSignal ? 1u : 0u);
  Boot->RestoreTPL(Old);
  // Fatal, because the next line indexes the first run.
  ASSERT_EQ(Shared.Runs.size(), 1u);
  EXPECT_EQ(Shared.Runs[0].second, GetParam().Notify);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, NotificationTplTest,
    ::testing::Values(TplCase{TPL_APPLICATION, TPL_CALLBACK, true}, TplCase{TPL_APPLICATION, TPL_NOTIFY, true},
                      TplCase{TPL_CALLBACK, TPL_CALLBACK, false}, TplCase{TPL_CALLBACK, TPL_NOTIFY, true},
                      TplCase{TPL_NOTIFY, TPL_CALLBACK, false}, TplCase{TPL_NOTIFY, TPL_NOTIFY, false}));

TEST_F(EventTest, LowerNotificationSignalledFromAHigherOneRunsAfterItReturns) {
  Tagged Low{&Shared, 1}, High{&Shared, 2};
  Shared.Chained = Create(Low, TPL_CALLBACK);
  Boot->SignalEvent(Create(High, TPL_NOTIFY, RecordAndSignalChained));
  // Low is signalled while the TPL is TPL_NOTIFY, so it stays pending until High has returned: 2,
  // then -2, then 1.
  std::vector<std::pair<int, EFI_TPL>> Expected = {{2, TPL_NOTIFY}, {-2, 0}, {1, TPL_CALLBACK}};
  EXPECT_EQ(Shared.Runs, Expected);
}

TEST_F(EventTest, SignallingAGroupMemberRunsTheWholeGroupAndNothingElse) {
  static constexpr EFI_GUID kGroup = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  Tagged First{&Shared, 1}, Second{&Shared, 2}, Outside{&Shared, 3};
  EFI_EVENT Member = Create(First, TPL_CALLBACK, Record, &kGroup);
  Create(Second, TPL_CALLBACK, Record, &kGroup);
  Create(Outside, TPL_CALLBACK);
  Boot->SignalEvent(Member);
  std::vector<std::pair<int, EFI_TPL>> Expected = {{1, TPL_CALLBACK}, {2, TPL_CALLBACK}};
  EXPECT_EQ(Shared.Runs, Expected);
}

// Other is closed before any signal and never runs. Self runs on the first signal and closes
// itself, so the second signal finds no member and the total stays at one run.
TEST_F(EventTest, ClosedEventsNeverRunAndMayCloseThemselves) {
  Tagged Closer{&Shared, 1}, Closed{&Shared, 2};
  EFI_EVENT Self = Create(Closer, TPL_CALLBACK, CloseSelf, &EFI_EVENT_GROUP_READY_TO_BOOT);
  EFI_EVENT Other = Create(Closed, TPL_CALLBACK, Record, &EFI_EVENT_GROUP_READY_TO_BOOT);
  EXPECT_EQ(Boot->CloseEvent(Other), EFI_SUCCESS);
  fw.SignalReadyToBoot();
  fw.SignalReadyToBoot();
  EXPECT_EQ(Shared.Runs.size(), 1u);
  EXPECT_EQ(Boot->SignalEvent(Self), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(fw.events.OpenEvents().empty());
}

// One event joins through its type and the other through the group GUID; a single platform action
// must reach both.
TEST_F(EventTest, ExitBootServicesRunsBothKindsOfMemberThenRefusesBootServices) {
  Tagged ByType{&Shared, 1}, ByGroup{&Shared, 2};
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(Boot->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, Record, &ByType, &Event), EFI_SUCCESS);
  Create(ByGroup, TPL_NOTIFY, Record, &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
  fw.ExitBootServices();
  EXPECT_EQ(Shared.Runs.size(), 2u);
  EXPECT_EQ(fw.SystemTable()->BootServices, nullptr);
  EFI_STATUS Status = EFI_SUCCESS;
  // Boot was saved when the fixture was built, so the table can still be called although the
  // system table no longer points to it. The macro absorbs the expected failure report and lets
  // the returned status be checked as well.
  EXPECT_NONFATAL_FAILURE(Status = Boot->CloseEvent(Event), "CloseEvent called after ExitBootServices");
  EXPECT_EQ(Status, EFI_UNSUPPORTED);
}

// Begins with the sorted order, because next_permutation returns false only on wrapping back to
// it; any other start would miss some orders. A Count of 3 gives 6 orders, from {0, 1, 2} to {2,
// 1, 0}.
std::vector<std::vector<size_t>> AllOrders(size_t Count) {
  std::vector<size_t> Order(Count);
  std::iota(Order.begin(), Order.end(), 0);
  std::vector<std::vector<size_t>> Orders;
  do {
    Orders.push_back(Order);
  } while (std::next_permutation(Order.begin(), Order.end()));
  return Orders;
}

class AddressChangeOrderTest : public EventTest, public ::testing::WithParamInterface<std::vector<size_t>> {};

// Each tag equals its event's creation position, so the recorded tags must repeat the parameter:
// {2, 0, 1} must give runs 2, 0, 1.
TEST_P(AddressChangeOrderTest, NotificationsRunInTheChosenOrderWithConversionAllowed) {
  // Filled completely before the loop, since growing the vector later would move the elements
  // whose addresses the events hold.
  std::vector<Tagged> Tags = {{&Shared, 0}, {&Shared, 1}, {&Shared, 2}};
  for (Tagged &Tag : Tags) {
    EFI_EVENT Event = nullptr;
    ASSERT_EQ(Boot->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, Record, &Tag, &Event), EFI_SUCCESS);
  }
  fw.SetVirtualAddressChangeOrder(GetParam());
  fw.ExitBootServices();
  EXPECT_EQ(fw.SetVirtualAddressMap(), EFI_SUCCESS);
  std::vector<std::pair<int, EFI_TPL>> Expected;
  for (size_t Position : GetParam()) Expected.push_back({static_cast<int>(Position), TPL_NOTIFY});
  EXPECT_EQ(Shared.Runs, Expected);
}

INSTANTIATE_TEST_SUITE_P(EveryOrder, AddressChangeOrderTest, ::testing::ValuesIn(AllOrders(3)));

// The pointer must also come back unchanged, so a refused call cannot leave a half-converted
// address behind.
TEST_F(EventTest, ConvertPointerOutsideTheSwitchFailsTheTest) {
  VOID *Pointer = fw.RuntimeServices();
  EFI_STATUS Status = EFI_SUCCESS;
  EXPECT_NONFATAL_FAILURE(Status = fw.RuntimeServices()->ConvertPointer(0, &Pointer), "outside SetVirtualAddressMap");
  EXPECT_EQ(Status, EFI_UNSUPPORTED);
  EXPECT_EQ(Pointer, fw.RuntimeServices());
}

}  // namespace
}  // namespace simfw
