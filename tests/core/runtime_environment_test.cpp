// Stage one's decisions: whether the image lies in runtime memory, the
// discovery of the platform service, and the configuration-table lookup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/configuration_table.h"
#include "core/runtime_environment.h"
#include "guids.h"
#include "longmode/long_mode.h"
#include "persist/persistence.h"
#include "simfw/fixture.h"
#include "simfw/named_cases.h"

using namespace simfw;

namespace {

// Picks the logged calls of one service whose argument at Index points to a GUID equal to Guid, in
// the order the log returned them. Index is the parameter's position: 0 for the protocol in both
// LocateProtocol and RegisterProtocolNotify. A null argument is passed over before GuidArg is
// asked for the value behind it.
std::vector<CallRecord> CallsWithGuid(const Firmware &Fw, const std::string &Name, size_t Index,
                                      const EFI_GUID &Guid) {
  std::vector<CallRecord> Result;
  for (const CallRecord &Call : Fw.log.Named(Name)) {
    if (Call.Args[Index] != 0 && Call.GuidArg(Index) == Guid) Result.push_back(Call);
  }
  return Result;
}

// Counts attempts, not successes: the status is not looked at, so a refused CreateEvent counts as
// well. The type must equal EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE exactly, which keeps other events
// made during entry out of the count.
size_t RuntimeEventCreations(const Firmware &Fw) {
  size_t Count = 0;
  for (const CallRecord &Call : Fw.log.Named("CreateEvent")) {
    if (Call.Args[0] == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) Count++;
  }
  return Count;
}

struct MemoryMapCase {
  const char *Name;
  // Runs on the fixture's firmware before the driver's entry, so injected call numbers count the
  // driver's own calls.
  std::function<void(Firmware &)> Setup;
  // The decision expected of the driver, not just where the code lies: it is false as well when
  // the map could not be obtained, and then no runtime event is created.
  bool InRuntimeMemory;
  // Two is the normal course: a size query, then the read. One means the driver stopped after the
  // query, because the answer was an error, an unexpected success for an empty buffer, or because
  // the pool for the map was refused.
  size_t MapCalls;   // GetMemoryMap calls
  bool MapPooled;    // whether the map buffer was allocated (and so freed)
};

PRINT_CASE_BY_NAME(MemoryMapCase)

class MemoryMapTest : public DriverTest, public ::testing::WithParamInterface<MemoryMapCase> {};

// Runs the whole entry point for each map and checks three things from the call log: the query,
// allocate, read and free sequence, the creation of the address-change event, and the discovery
// that follows. Entry returns success and discovery runs even where the map could not be read.
TEST_P(MemoryMapTest, DecidesTheRuntimeEventAndStillDiscoversTheService) {
  const MemoryMapCase &Case = GetParam();
  Case.Setup(fw);
  // What the first call reports: nothing is allocated before it.
  UINTN Reported = fw.memory.Descriptors().size() * fw.memory.DescriptorSize();

  ASSERT_EQ(RunDriverEntry(), EFI_SUCCESS);

  std::vector<CallRecord> Maps = fw.log.Named("GetMemoryMap");
  ASSERT_EQ(Maps.size(), Case.MapCalls);
  EXPECT_EQ(Maps[0].Args[1], 0u);  // no buffer
  // GetMemoryMap has five parameters, so index 5 is an extra slot of the record: the size that the
  // caller's variable held on entry.
  EXPECT_EQ(Maps[0].Args[5], 0u);  // size 0 on entry
  std::vector<CallRecord> Pools = fw.log.Named("AllocatePool");
  ASSERT_FALSE(Pools.empty());
  if (Case.MapPooled) {
    EXPECT_EQ(Pools[0].Args[0], EfiBootServicesData);
    // The allocation may itself split a descriptor, so a buffer of exactly the reported size could
    // be too small by the second call. Hence strictly greater.
    EXPECT_GT(Pools[0].Args[1], Reported) << "no room for the descriptors the allocation adds";
    // Checked again because Maps[1] is read below; with a single record that would run past the
    // vector.
    ASSERT_EQ(Maps.size(), 2u);
    EXPECT_EQ(Maps[1].Args[5], Pools[0].Args[1]) << "the second call gets the buffer's size";
    std::vector<CallRecord> Frees = fw.log.Named("FreePool");
    ASSERT_EQ(Frees.size(), 1u);
    // The one buffer freed is the one handed to the second call. This holds for the cases where
    // that call fails too, so the error path must also reach FreePool.
    EXPECT_EQ(Frees[0].Args[0], Maps[1].Args[1]);
  } else {
    // The first logged allocation is either another one, made later in entry, or in MapPoolRefused
    // the map's own with a failing status. Type and status are therefore tested together: either
    // may match alone, but not both.
    EXPECT_FALSE(Pools[0].Args[0] == EfiBootServicesData && Pools[0].Status == EFI_SUCCESS);
    EXPECT_EQ(fw.log.Count("FreePool"), 0u);
  }
  for (const Allocation &Each : fw.memory.Allocations()) {
    EXPECT_NE(Each.Type, EfiBootServicesData) << "a map buffer was left allocated";
  }

  EXPECT_EQ(RuntimeEventCreations(fw), Case.InRuntimeMemory ? 1u : 0u);
  // Discovery runs either way; the service is absent, so it waits.
  EXPECT_EQ(CallsWithGuid(fw, "LocateProtocol", 0, PLATFORM_SERVICE_PROTOCOL_GUID).size(), 1u);
  EXPECT_EQ(CallsWithGuid(fw, "RegisterProtocolNotify", 0, PLATFORM_SERVICE_PROTOCOL_GUID).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Maps, MemoryMapTest,
    ::testing::Values(
        MemoryMapCase{"CodeInRuntimeMemory", [](Firmware &) {}, true, 2, true},
        MemoryMapCase{"CodeInBootServicesMemory", [](Firmware &Fw) { Fw.SetImageInRuntimeMemory(false); }, false, 2,
                      true},
        // Descriptors are walked in steps of the reported size, not the
        // record's.
        MemoryMapCase{"WideDescriptors",
                      [](Firmware &Fw) { Fw.memory.SetDescriptorSize(sizeof(EFI_MEMORY_DESCRIPTOR) + 24); }, true, 2,
                      true},
        MemoryMapCase{"WideDescriptorsBootServicesMemory",
                      [](Firmware &Fw) {
                        Fw.memory.SetDescriptorSize(sizeof(EFI_MEMORY_DESCRIPTOR) + 24);
                        Fw.SetImageInRuntimeMemory(false);
                      },
                      false, 2, true},
        // Descriptors around the code's page, listed by address: the first
        // that holds the code decides, and the page just past a
        // descriptor's end is not in it.
        MemoryMapCase{"AfterOneEndingAtTheCodePage",
                      [](Firmware &Fw) { Fw.memory.DescribeCodeAs({{-4, 4, false}, {0, 2, true}}); }, true, 2, true},
        MemoryMapCase{"AfterOneEndingShortOfTheCode",
                      [](Firmware &Fw) { Fw.memory.DescribeCodeAs({{-9, 3, false}, {-2, 4, true}}); }, true, 2, true},
        // A descriptor may begin at the code's very byte.
        MemoryMapCase{"OneStartingAtTheCodeItself",
                      [](Firmware &Fw) { Fw.memory.DescribeCodeAs({{-4, 4, false}, {0, 2, true, true}}); }, true, 2,
                      true},
        MemoryMapCase{"CodeJustPastTheOnlyDescriptor",
                      [](Firmware &Fw) { Fw.memory.DescribeCodeAs({{-4, 4, true}}); }, false, 2, true},
        MemoryMapCase{"Descriptors48BytesCodeInTheSecond",
                      [](Firmware &Fw) {
                        Fw.memory.SetDescriptorSize(48);
                        Fw.memory.DescribeCodeAs({{-9, 3, false}, {-2, 4, true}});
                      },
                      true, 2, true},
        // No descriptor holds the code, and the map size ends inside one
        // more: that part, and the stale runtime descriptor over the code
        // it starts, are not read.
        MemoryMapCase{"MapEndingInsideARuntimeDescriptor",
                      [](Firmware &Fw) {
                        Fw.memory.DescribeCodeAs({{-4, 4, true}});
                        Fw.memory.EndMapInsideADescriptor(16);
                      },
                      false, 2, true},
        MemoryMapCase{"FirstCallSucceeds", [](Firmware &Fw) { Fw.FailCall("GetMemoryMap", 1, EFI_SUCCESS); }, false,
                      1, false},
        MemoryMapCase{"FirstCallFails",
                      [](Firmware &Fw) { Fw.FailCall("GetMemoryMap", 1, EFI_INVALID_PARAMETER); }, false, 1, false},
        MemoryMapCase{"MapPoolRefused",
                      [](Firmware &Fw) { Fw.FailCall("AllocatePool", 1, EFI_OUT_OF_RESOURCES); }, false, 1, false},
        MemoryMapCase{"SecondCallFails", [](Firmware &Fw) { Fw.FailCall("GetMemoryMap", 2, EFI_DEVICE_ERROR); },
                      false, 2, true},
        // A map written, then an error: it is not read.
        MemoryMapCase{"SecondCallWritesTheMapThenFails",
                      [](Firmware &Fw) { Fw.AnswerCall("GetMemoryMap", 2, EFI_DEVICE_ERROR); }, false, 2, true},
        MemoryMapCase{"SecondCallStillTooSmall",
                      [](Firmware &Fw) { Fw.FailCall("GetMemoryMap", 2, EFI_BUFFER_TOO_SMALL); }, false, 2, true}),
    simfw::CaseName());

TEST_F(DriverTest, RuntimeEventRefusedEndsStageOneBeforeDiscovery) {
  // The service is there to be found, so a null PlatformService below shows that discovery never
  // ran, not that it ran and failed.
  fw.InstallPlatformService();
  fw.FailCall("CreateEvent", 1, EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(RunDriverEntry(), EFI_SUCCESS);
  // Makes sure the refused call was the address-change event and not some other event created
  // first.
  ASSERT_EQ(fw.log.Named("CreateEvent")[0].Args[0], EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE);
  EXPECT_EQ(DriverGlobals.PlatformService, nullptr);
  EXPECT_TRUE(CallsWithGuid(fw, "LocateProtocol", 0, PLATFORM_SERVICE_PROTOCOL_GUID).empty());
  EXPECT_TRUE(CallsWithGuid(fw, "RegisterProtocolNotify", 0, PLATFORM_SERVICE_PROTOCOL_GUID).empty());
}

TEST_F(DriverTest, PlatformServicePresentAtEntryIsFoundWithoutANotification) {
  PlatformServiceProvider &Service = fw.InstallPlatformService();
  ASSERT_EQ(RunDriverEntry(), EFI_SUCCESS);

  EXPECT_EQ(DriverGlobals.PlatformService, Service.Interface());
  std::vector<CallRecord> Locates = CallsWithGuid(fw, "LocateProtocol", 0, PLATFORM_SERVICE_PROTOCOL_GUID);
  ASSERT_EQ(Locates.size(), 1u);
  // The Registration argument is null, so this is a plain lookup by GUID; the interface goes
  // straight into the global through the third argument.
  EXPECT_EQ(Locates[0].Args[1], 0u);
  EXPECT_EQ(Locates[0].Args[2], AddressOf(&DriverGlobals.PlatformService));
  EXPECT_TRUE(CallsWithGuid(fw, "RegisterProtocolNotify", 0, PLATFORM_SERVICE_PROTOCOL_GUID).empty());
  for (const CallRecord &Call : fw.log.Named("CreateEvent")) {
    // CreateEvent's arguments 1 and 2 are the notify TPL and function. Entry may create an event
    // at TPL_CALLBACK for OnSmmReadyToLock, so only one with another function would betray an
    // arrival notification.
    if (Call.Args[1] == TPL_CALLBACK) EXPECT_EQ(Call.Args[2], AddressOf(&OnSmmReadyToLock)) << "an arrival notification";
  }
}

// The arrival notification the driver registered for the platform service.
EFI_EVENT ArrivalEvent(const Firmware &Fw) {
  std::vector<CallRecord> Registered = CallsWithGuid(Fw, "RegisterProtocolNotify", 0, PLATFORM_SERVICE_PROTOCOL_GUID);
  // An EXPECT, since gtest's ASSERT macros return without a value and cannot be used in a function
  // that returns one. The empty case therefore has to be handled on the next line.
  EXPECT_EQ(Registered.size(), 1u);
  return Registered.empty() ? nullptr : reinterpret_cast<EFI_EVENT>(Registered[0].Args[1]);
}

TEST_F(DriverTest, PlatformServiceAbsentAtEntryWaitsForItsArrivalUnsignalled) {
  ASSERT_EQ(RunDriverEntry(), EFI_SUCCESS);
  EXPECT_EQ(DriverGlobals.PlatformService, nullptr);

  EFI_EVENT Event = ArrivalEvent(fw);
  std::optional<EventInfo> Info = fw.events.Info(Event);
  ASSERT_TRUE(Info.has_value()) << "the arrival event is not open";
  EXPECT_EQ(Info->Type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(Info->NotifyTpl, TPL_CALLBACK);
  EXPECT_FALSE(Info->Group.has_value());
  EXPECT_EQ(Info->Context, nullptr);
  // Entry has already made its own lookup; signalling the new event by hand would only repeat it.
  for (const CallRecord &Signal : fw.log.Named("SignalEvent")) EXPECT_NE(Signal.Args[0], AddressOf(Event));

  // Drops the calls made during entry, so that the counts below cover the arrival alone: one
  // lookup, then one close. The notification has run by the time InstallPlatformService returns.
  fw.log.Clear();
  PlatformServiceProvider &Service = fw.InstallPlatformService();
  EXPECT_EQ(DriverGlobals.PlatformService, Service.Interface());
  EXPECT_EQ(CallsWithGuid(fw, "LocateProtocol", 0, PLATFORM_SERVICE_PROTOCOL_GUID).size(), 1u);
  std::vector<CallRecord> Closes = fw.log.Named("CloseEvent");
  ASSERT_EQ(Closes.size(), 1u);
  EXPECT_EQ(Closes[0].Args[0], AddressOf(Event));
  EXPECT_FALSE(fw.events.IsOpen(Event));
}

TEST_F(DriverTest, ArrivalNotificationStaysOpenWhileTheServiceCannotBeLocated) {
  ASSERT_EQ(RunDriverEntry(), EFI_SUCCESS);
  EFI_EVENT Event = ArrivalEvent(fw);

  // Entry already made one LocateProtocol call, so 1 has to mean the next call from here on: the
  // notification's.
  fw.FailCall("LocateProtocol", 1, EFI_NOT_FOUND);
  PlatformServiceProvider &Service = fw.InstallPlatformService();
  EXPECT_EQ(DriverGlobals.PlatformService, nullptr);
  EXPECT_TRUE(fw.events.IsOpen(Event));
  // The log was not cleared, so this covers entry as well. Closing the event after a failed lookup
  // would leave nothing to find the service later.
  EXPECT_EQ(fw.log.Count("CloseEvent"), 0u);

  // A further installation runs it again; now it finds the service.
  static UINT64 SecondInterface;
  // The new handle carries a different interface, yet the pointer becomes the first service's: the
  // notification takes what LocateProtocol returns, not what was just installed.
  fw.protocols.InstallOnNewHandle(PLATFORM_SERVICE_PROTOCOL_GUID, &SecondInterface);
  EXPECT_EQ(DriverGlobals.PlatformService, Service.Interface());
  EXPECT_FALSE(fw.events.IsOpen(Event));
}

// LocatePlatformService called directly, as the discovery and the arrival
// notification call it.
struct LocateCase {
  const char *Name;
  bool Present;
  // True passes an open event, as the notification does; false passes null, which must not reach
  // CloseEvent.
  bool WithEvent;
  // With LocateFails set, this is also the status injected into LocateProtocol, so the function
  // must hand it on unchanged.
  EFI_STATUS Expected;
  // LocateProtocol fails without touching its output.
  bool LocateFails = false;
};

PRINT_CASE_BY_NAME(LocateCase)

VOID EFIAPI IgnoreSignal(EFI_EVENT, VOID *) {}

class LocatePlatformServiceTest : public DriverTest, public ::testing::WithParamInterface<LocateCase> {};

TEST_P(LocatePlatformServiceTest, FillsOrClearsThePointerAndClosesOnlyAGivenEvent) {
  const LocateCase &Case = GetParam();
  PLATFORM_SERVICE_PROTOCOL *Interface = Case.Present ? fw.InstallPlatformService().Interface() : nullptr;
  if (Case.LocateFails) {
    fw.FailCall("LocateProtocol", 1, Case.Expected);
    Interface = nullptr;
  }
  // Entry does not run in this test, so the boot services pointer the function calls through is
  // set by hand.
  DriverGlobals.BootServices = fw.BootServices();
  // A stale value from before: cleared when the service is not there.
  DriverGlobals.PlatformService = reinterpret_cast<PLATFORM_SERVICE_PROTOCOL *>(0x5A5A0000);
  EFI_EVENT Event = nullptr;
  if (Case.WithEvent) {
    ASSERT_EQ(fw.events.Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IgnoreSignal, nullptr, nullptr, &Event),
              EFI_SUCCESS);
  }

  EXPECT_EQ(LocatePlatformService(Event, nullptr), Case.Expected);
  EXPECT_EQ(DriverGlobals.PlatformService, Interface);
  // Of the five cases only PresentWithEvent closes. After any failed lookup the event has to stay
  // open to be signalled again.
  bool Closes = Case.Present && Case.WithEvent && !Case.LocateFails;
  EXPECT_EQ(fw.log.Count("CloseEvent"), Closes ? 1u : 0u);
  if (Case.WithEvent) EXPECT_EQ(fw.events.IsOpen(Event), !Closes);
}

INSTANTIATE_TEST_SUITE_P(Cases, LocatePlatformServiceTest,
                         ::testing::Values(LocateCase{"PresentWithEvent", true, true, EFI_SUCCESS},
                                           LocateCase{"PresentWithoutEvent", true, false, EFI_SUCCESS},
                                           LocateCase{"AbsentWithEvent", false, true, EFI_NOT_FOUND},
                                           LocateCase{"AbsentWithoutEvent", false, false, EFI_NOT_FOUND},
                                           LocateCase{"LocateFailsWithEvent", true, true, EFI_DEVICE_ERROR, true}),
                         simfw::CaseName());

// FindConfigurationTable over a hand-made system table.
constexpr EFI_GUID kFirstGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}};
// Differs from the first only in the last byte, 0xBB against 0xBC. A comparison of the first eight
// bytes alone would return FirstTable in the LastEntry case; one of the last eight alone would
// take the second for the third in NotFound.
constexpr EFI_GUID kSecondGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBC}};
// Differs from the second only in its first half.
constexpr EFI_GUID kThirdGuid = {0x11111112, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBC}};

// Only the addresses matter: three distinct values to tell which entry was returned.
UINT8 FirstTable, SecondTable, DuplicateTable;

struct ConfigurationCase {
  const char *Name;
  std::vector<EFI_CONFIGURATION_TABLE> Entries;
  // Kept apart from Entries so that it can be smaller: BeyondTheCount lists two entries but
  // reports one, and the second, though it matches, must not be reached.
  UINTN Count;  // NumberOfTableEntries
  EFI_GUID Wanted;
  EFI_STATUS Expected;
  VOID *Table;
};

PRINT_CASE_BY_NAME(ConfigurationCase)

class FindConfigurationTableTest : public ::testing::TestWithParam<ConfigurationCase> {};

TEST_P(FindConfigurationTableTest, FirstMatchWithinTheCountOrNotFoundAndNull) {
  const ConfigurationCase &Case = GetParam();
  std::vector<EFI_CONFIGURATION_TABLE> Entries = Case.Entries;
  EFI_SYSTEM_TABLE System = {};
  System.NumberOfTableEntries = Case.Count;
  // With no entries the array pointer is null, so the count has to be checked before the first
  // entry is read.
  System.ConfigurationTable = Entries.empty() ? nullptr : Entries.data();
  DriverGlobals.SystemTable = &System;

  // No case expects this address, so an output left untouched fails the check, and so does taking
  // the later of two entries with the same GUID.
  VOID *Table = &DuplicateTable;  // overwritten in every case
  EXPECT_EQ(FindConfigurationTable(&Case.Wanted, &Table), Case.Expected);
  EXPECT_EQ(Table, Case.Table);
  // System lives on this stack frame and the global would otherwise dangle. The checks above are
  // EXPECTs, so a failure still gets here.
  DriverGlobals.SystemTable = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Tables, FindConfigurationTableTest,
    ::testing::Values(
        ConfigurationCase{"FirstEntry", {{kFirstGuid, &FirstTable}, {kSecondGuid, &SecondTable}}, 2, kFirstGuid,
                          EFI_SUCCESS, &FirstTable},
        ConfigurationCase{"LastEntry", {{kFirstGuid, &FirstTable}, {kSecondGuid, &SecondTable}}, 2, kSecondGuid,
                          EFI_SUCCESS, &SecondTable},
        ConfigurationCase{"FirstOfTwoWithTheSameGuid",
                          {{kFirstGuid, &FirstTable}, {kSecondGuid, &SecondTable}, {kSecondGuid, &DuplicateTable}}, 3,
                          kSecondGuid, EFI_SUCCESS, &SecondTable},
        ConfigurationCase{"NotFound", {{kFirstGuid, &FirstTable}, {kSecondGuid, &SecondTable}}, 2, kThirdGuid,
                          EFI_NOT_FOUND, nullptr},
        ConfigurationCase{"BeyondTheCount", {{kFirstGuid, &FirstTable}, {kSecondGuid, &SecondTable}}, 1,
                          kSecondGuid, EFI_NOT_FOUND, nullptr},
        ConfigurationCase{"ZeroEntries", {}, 0, kFirstGuid, EFI_NOT_FOUND, nullptr}),
    simfw::CaseName());


}  // namespace
