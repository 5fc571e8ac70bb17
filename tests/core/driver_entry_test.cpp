// The entry point: what stage one sets up, and a failed entry, after which
// nothing may point into the image the firmware is about to unload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "capsule/capsule_services.h"
#include "core/runtime_environment.h"
#include "guids.h"
#include "longmode/long_mode.h"
#include "core/required_entry_steps.h"
#include "persist/persistence.h"
#include "simfw/fixture.h"
#include "simfw/service_tables.h"
#include "simfw/named_cases.h"

using namespace simfw;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Every event the driver creates, with the handle it got: the call log has
// only the address the handle was written to, and a closed event can no
// longer be looked up.
struct CreatedEvent {
  UINT32 Type;
  EFI_TPL NotifyTpl;
  EFI_EVENT_NOTIFY Notify;
  std::optional<EFI_GUID> Group;
  EFI_EVENT Handle;
};

std::vector<CreatedEvent> Created;
decltype(EFI_BOOT_SERVICES::CreateEvent) RealCreateEvent;
decltype(EFI_BOOT_SERVICES::CreateEventEx) RealCreateEventEx;

EFI_STATUS EFIAPI RecordCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, VOID *Context,
                                    EFI_EVENT *Event) {
  EFI_STATUS Status = RealCreateEvent(Type, NotifyTpl, Notify, Context, Event);
  if (!EFI_ERROR(Status)) Created.push_back({Type, NotifyTpl, Notify, std::nullopt, *Event});
  return Status;
}

EFI_STATUS EFIAPI RecordCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, const VOID *Context,
                                      const EFI_GUID *Group, EFI_EVENT *Event) {
  EFI_STATUS Status = RealCreateEventEx(Type, NotifyTpl, Notify, Context, Group, Event);
  if (!EFI_ERROR(Status)) Created.push_back({Type, NotifyTpl, Notify, ReadGuid(Group), *Event});
  return Status;
}

class EntryTest : public DriverTest {
 protected:
  EntryTest() {
    Created.clear();
    RealCreateEvent = fw.BootServices()->CreateEvent;
    RealCreateEventEx = fw.BootServices()->CreateEventEx;
    fw.BootServices()->CreateEvent = RecordCreateEvent;
    fw.BootServices()->CreateEventEx = RecordCreateEventEx;
  }

  // The first event created in Group: told from outside the driver.
  static std::optional<EFI_EVENT> FirstCreatedIn(const EFI_GUID &Group) {
    for (const CreatedEvent &Each : Created) {
      if (Each.Group == Group) return Each.Handle;
    }
    return std::nullopt;
  }

  static std::optional<EFI_EVENT> CreatedWith(EFI_EVENT_NOTIFY Notify) {
    for (const CreatedEvent &Each : Created) {
      if (Each.Notify == Notify) return Each.Handle;
    }
    return std::nullopt;
  }

  // Positions in the log of the CloseEvent calls on Event.
  std::vector<size_t> ClosesOf(EFI_EVENT Event) const {
    std::vector<size_t> Positions;
    const std::vector<CallRecord> &All = fw.log.All();
    for (size_t Index = 0; Index < All.size(); Index++) {
      if (All[Index].Name == "CloseEvent" && All[Index].Args[0] == AddressOf(Event)) Positions.push_back(Index);
    }
    return Positions;
  }
};

TEST_F(EntryTest, StageOneCapturesTheTablesAndRunsItsStepsInOrder) {
  ASSERT_EQ(RunDriverEntry(), EFI_SUCCESS);

  EXPECT_EQ(DriverGlobals.SystemTable, fw.SystemTable());
  EXPECT_EQ(DriverGlobals.BootServices, fw.BootServices());
  EXPECT_EQ(DriverGlobals.RuntimeServices, fw.RuntimeServices());
  EXPECT_EQ(DriverGlobals.RuntimeServicesForCalls, fw.RuntimeServices());
  EXPECT_FALSE(DriverGlobals.AtRuntime);

  // Group events, the memory-map test, the runtime address-change event,
  // then discovery (absent service: an arrival notification); stage two
  // starts with the ready-to-lock event.
  std::vector<std::string> Names = fw.log.Names();
  ASSERT_GE(Names.size(), 11u);
  EXPECT_THAT(std::vector<std::string>(Names.begin(), Names.begin() + 11),
              ElementsAre("CreateEventEx", "CreateEventEx", "GetMemoryMap", "AllocatePool", "GetMemoryMap",
                          "FreePool", "CreateEvent", "LocateProtocol", "CreateEvent", "RegisterProtocolNotify",
                          "CreateEvent"));
}

// The copies' processor choice is made by the entry, so no copy asks
// whether it has been: a boot-time width of 16 or 32 bytes a vector.
TEST_F(EntryTest, MakesTheCopiesProcessorChoice) {
  ASSERT_EQ(DriverGlobals.BootVectorBytes, 0u);
  ASSERT_EQ(RunDriverEntry(), EFI_SUCCESS);
  EXPECT_THAT(static_cast<unsigned>(DriverGlobals.BootVectorBytes), ::testing::AnyOf(16u, 32u));
}

TEST_F(EntryTest, StageOneCreatesTheTwoGroupEventsAtNotifyLevel) {
  ASSERT_EQ(RunDriverEntry(), EFI_SUCCESS);

  std::vector<CallRecord> GroupEvents = fw.log.Named("CreateEventEx");
  ASSERT_GE(GroupEvents.size(), 2u);
  const CallRecord &AddressChange = GroupEvents[0];
  EXPECT_TRUE(
      IsNotifyGroupEvent(AddressChange, AddressOf(&OnVirtualAddressChange), EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE));
  EXPECT_EQ(AddressChange.Args[5], AddressOf(&DriverGlobals.VirtualAddressChangeEvent));
  const CallRecord &ExitBoot = GroupEvents[1];
  EXPECT_TRUE(IsNotifyGroupEvent(ExitBoot, AddressOf(&OnExitBootServices), EFI_EVENT_GROUP_EXIT_BOOT_SERVICES));
  EXPECT_EQ(ExitBoot.Args[5], AddressOf(&DriverGlobals.ExitBootServicesEvent));

  // Both stay open for the life of the image.
  std::optional<EventInfo> AddressChangeEvent = fw.events.Info(DriverGlobals.VirtualAddressChangeEvent);
  ASSERT_TRUE(AddressChangeEvent.has_value());
  EXPECT_EQ(AddressChangeEvent->Notify, &OnVirtualAddressChange);
  EXPECT_EQ(AddressChangeEvent->Group, EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE);
  std::optional<EventInfo> ExitBootEvent = fw.events.Info(DriverGlobals.ExitBootServicesEvent);
  ASSERT_TRUE(ExitBootEvent.has_value());
  EXPECT_EQ(ExitBootEvent->Notify, &OnExitBootServices);
  EXPECT_EQ(ExitBootEvent->Group, EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);

  // The image lies in runtime memory by default: its own conversion event.
  std::vector<CallRecord> Plain = fw.log.Named("CreateEvent");
  ASSERT_FALSE(Plain.empty());
  EXPECT_EQ(Plain[0].Args[0], 0x60000202u);
  EXPECT_EQ(Plain[0].Args[1], TPL_NOTIFY);
  EXPECT_EQ(Plain[0].Args[2], AddressOf(&OnRuntimeAddressChange));
  EXPECT_EQ(Plain[0].Args[3], 0u);
  std::optional<EFI_EVENT> Runtime = CreatedWith(&OnRuntimeAddressChange);
  ASSERT_TRUE(Runtime.has_value());
  EXPECT_TRUE(fw.events.IsOpen(*Runtime));
}

// Which of the two configuration tables the platform has.
struct TablesCase {
  const char *Name;
  bool HasDxeServices;
  bool HasHobList;
};

PRINT_CASE_BY_NAME(TablesCase)

class ConfigurationTablesTest : public EntryTest, public ::testing::WithParamInterface<TablesCase> {};

TEST_P(ConfigurationTablesTest, EachTableIsFoundOrLeftNull) {
  const TablesCase &Case = GetParam();
  if (!Case.HasDxeServices) fw.tables.Remove(DXE_SERVICES_TABLE_GUID);
  if (!Case.HasHobList) fw.tables.Remove(HOB_LIST_GUID);

  ASSERT_EQ(RunDriverEntry(), EFI_SUCCESS);
  EXPECT_EQ(DriverGlobals.DxeServices, Case.HasDxeServices ? fw.DxeServicesTable() : nullptr);
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(DriverGlobals.HobList), Case.HasHobList ? fw.HobList() : nullptr);
}

INSTANTIATE_TEST_SUITE_P(Tables, ConfigurationTablesTest,
                         ::testing::Values(TablesCase{"Both", true, true}, TablesCase{"NoHobList", true, false},
                                           TablesCase{"NoDxeServices", false, true},
                                           TablesCase{"Neither", false, false}),
                         simfw::CaseName());

// A failed entry, one failing step per case.
struct FailedEntryCase {
  const char *Name;
  std::function<void(Firmware &)> Inject;
  EFI_STATUS Expected;
  // Whether the persist buffer was allocated before the failure.
  bool BufferAllocated;
  // The platform service the driver holds once the entry returned.
  const VOID *ServiceFound = nullptr;
};

// Another component that installs the platform service once the capsule
// architectural protocol appears: the driver's arrival notification then
// runs, and closes its event, inside stage two.
UINT64 ArrivingService;

VOID EFIAPI InstallServiceOnArchArrival(EFI_EVENT Event, VOID *) {
  Firmware &Fw = Firmware::Current();
  Fw.events.Close(Event);
  Fw.protocols.InstallOnNewHandle(PLATFORM_SERVICE_PROTOCOL_GUID, &ArrivingService);
}

void InstallServiceWithTheArchProtocol(Firmware &Fw) {
  EFI_EVENT Event = nullptr;
  VOID *Registration = nullptr;
  EXPECT_EQ(Fw.events.Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, InstallServiceOnArchArrival, nullptr, nullptr, &Event),
            EFI_SUCCESS);
  EXPECT_EQ(Fw.protocols.RegisterNotify(&EFI_CAPSULE_ARCH_PROTOCOL_GUID, Event, &Registration), EFI_SUCCESS);
}

PRINT_CASE_BY_NAME(FailedEntryCase)

class FailedEntryTest : public EntryTest, public ::testing::WithParamInterface<FailedEntryCase> {};

TEST_P(FailedEntryTest, ReturnsTheStepStatusAndLeavesNothingPointingIntoTheDriver) {
  const FailedEntryCase &Case = GetParam();
  std::vector<EventInfo> OpenBefore = fw.events.OpenEvents();
  std::vector<Allocation> AllocatedBefore = fw.memory.Allocations();
  Case.Inject(fw);

  EXPECT_EQ(RunDriverEntry(), Case.Expected);
  if (InternalsVisible()) EXPECT_EQ(DriverGlobals.PlatformService, Case.ServiceFound);

  // Every event the driver created is closed again, exactly once, and
  // nothing else.
  for (const CreatedEvent &Each : Created) {
    EXPECT_FALSE(fw.events.IsOpen(Each.Handle)) << "an event of the driver is still open";
    EXPECT_EQ(ClosesOf(Each.Handle).size(), 1u) << "an event of the driver closed " << ClosesOf(Each.Handle).size()
                                                << " times";
  }
  std::vector<EFI_EVENT> Before, After;
  for (const EventInfo &Each : OpenBefore) Before.push_back(Each.Handle);
  for (const EventInfo &Each : fw.events.OpenEvents()) After.push_back(Each.Handle);
  EXPECT_EQ(After, Before);

  EXPECT_EQ(fw.RuntimeServices()->UpdateCapsule, &DefaultUpdateCapsule);
  EXPECT_EQ(fw.RuntimeServices()->QueryCapsuleCapabilities, &DefaultQueryCapsuleCapabilities);
  EXPECT_TRUE(fw.protocols.HandlesWith(EFI_CAPSULE_ARCH_PROTOCOL_GUID).empty());

  // The persist buffer (and the memory map) are given back.
  std::vector<uint64_t> AddressesBefore, AddressesAfter;
  for (const Allocation &Each : AllocatedBefore) AddressesBefore.push_back(Each.Address);
  for (const Allocation &Each : fw.memory.Allocations()) AddressesAfter.push_back(Each.Address);
  EXPECT_EQ(AddressesAfter, AddressesBefore);
  if (Case.BufferAllocated) {
    std::vector<CallRecord> Pools = fw.log.Named("AllocatePool");
    auto Buffer = std::find_if(Pools.begin(), Pools.end(), [](const CallRecord &Call) {
      return Call.Args[0] == EfiRuntimeServicesData && Call.Args[1] == 0x41000u && Call.Status == EFI_SUCCESS;
    });
    EXPECT_NE(Buffer, Pools.end()) << "the persist buffer was not allocated before the failing step";
  }

  // The two group events of stage one, when created, are each closed once:
  // the virtual-address-change event first. Each is its group's first.
  std::optional<EFI_EVENT> AddressChange = FirstCreatedIn(EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE);
  std::optional<EFI_EVENT> ExitBoot = FirstCreatedIn(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
  if (InternalsVisible()) {
    EXPECT_EQ(AddressChange, CreatedWith(&OnVirtualAddressChange));
    EXPECT_EQ(ExitBoot, CreatedWith(&OnExitBootServices));
  }
  if (AddressChange) EXPECT_EQ(ClosesOf(*AddressChange).size(), 1u);
  if (ExitBoot) EXPECT_EQ(ClosesOf(*ExitBoot).size(), 1u);
  if (AddressChange && ExitBoot && ClosesOf(*AddressChange).size() == 1 && ClosesOf(*ExitBoot).size() == 1) {
    EXPECT_LT(ClosesOf(*AddressChange)[0], ClosesOf(*ExitBoot)[0]);
  }

  // The platform goes on: no notification of the driver runs any more.
  size_t Logged = fw.log.All().size();
  fw.InstallPlatformService();
  fw.InstallSmmReadyToLock();
  fw.SignalReadyToBoot();
  fw.ExitBootServices();
  EXPECT_EQ(fw.SetVirtualAddressMap(), EFI_SUCCESS);
  std::vector<std::string> Names = fw.log.Names();
  EXPECT_THAT(std::vector<std::string>(Names.begin() + Logged, Names.end()),
              ElementsAre("SignalReadyToBoot", "ExitBootServices", "SetVirtualAddressMap"));
  if (!InternalsVisible()) return;
  EXPECT_FALSE(DriverGlobals.AtRuntime);
  EXPECT_EQ(DriverGlobals.PlatformService, Case.ServiceFound);
}

// Each required step failing (the status the firmware answers is one the
// entry may or may not pass on), then the cases around them.
std::vector<FailedEntryCase> FailedEntryCases() {
  std::vector<FailedEntryCase> Cases;
  for (const entry_steps::RequiredEntryStep &Step : entry_steps::RequiredEntrySteps()) {
    const EFI_STATUS Failure = Step.Service == std::string("AllocatePool") ? EFI_OUT_OF_RESOURCES
                               : Step.Service == std::string("CreateEventEx") ? EFI_INVALID_PARAMETER
                                                                               : EFI_DEVICE_ERROR;
    Cases.push_back({Step.Name, [Step, Failure](Firmware &Fw) { Fw.FailCall(Step.Service, Step.Nth, Failure); },
                     Step.EntryAnswer.value_or(Failure), Step.AfterPersistBuffer});
  }
  // A firmware may leave a value in the output of a failed allocation.
  Cases.push_back({"PersistBufferPoolLeavingAValue",
                   [](Firmware &Fw) {
                     Fw.memory.WriteOnFailedPool(reinterpret_cast<VOID *>(0x5C71BB1EULL));
                     Fw.FailCall("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
                   },
                   EFI_OUT_OF_RESOURCES, false});
  Cases.push_back({"SystemTableRevision1x", [](Firmware &Fw) { Fw.SetSystemTableRevision(0x0001000AU); },
                   EFI_UNSUPPORTED, true});
  // The arrival notification closed its own event before the failure.
  Cases.push_back({"ReadyToBootEventAfterTheServiceArrived",
                   [](Firmware &Fw) {
                     InstallServiceWithTheArchProtocol(Fw);
                     Fw.FailCall("CreateEventEx", 4, EFI_INVALID_PARAMETER);
                   },
                   EFI_INVALID_PARAMETER, true, &ArrivingService});
  return Cases;
}

INSTANTIATE_TEST_SUITE_P(Steps, FailedEntryTest, ::testing::ValuesIn(FailedEntryCases()), simfw::CaseName());

// A firmware may leave a handle in the output of a failed installation, even
// one where another component installed the same protocol: the driver does
// not take it for its own and uninstall what is there.
TEST_F(EntryTest, FailedArchInstallLeavesTheHandleItWasGivenAlone) {
  const EFI_HANDLE Other = fw.protocols.InstallOnNewHandle(EFI_CAPSULE_ARCH_PROTOCOL_GUID, nullptr);
  fw.protocols.WriteOnFailedInstall(Other);
  fw.FailCall("InstallMultipleProtocolInterfaces", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(RunDriverEntry(), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.protocols.HandlesWith(EFI_CAPSULE_ARCH_PROTOCOL_GUID), std::vector<EFI_HANDLE>{Other});
  EXPECT_EQ(fw.log.Count("UninstallMultipleProtocolInterfaces"), 0u);
}

// Every event creation of the entry failing with a firmware that leaves a
// value in the handle anyway: the driver keeps null, so the entry fails
// where an event is required and never takes that value for an event.
struct ScribbledCase {
  const char *Name;
  const char *Service;
  unsigned Nth;
  EFI_STATUS Expected;
};

PRINT_CASE_BY_NAME(ScribbledCase)

class ScribbledEventTest : public EntryTest, public ::testing::WithParamInterface<ScribbledCase> {};

TEST_P(ScribbledEventTest, FailedCreationLeavesTheHandleNull) {
  const EFI_EVENT Scribble = reinterpret_cast<EFI_EVENT>(0x5C71BB1EULL);
  fw.events.WriteOnFailedCreate(Scribble);
  fw.FailCall(GetParam().Service, GetParam().Nth, EFI_DEVICE_ERROR);

  EXPECT_EQ(RunDriverEntry(), GetParam().Expected);
  const EFI_EVENT Fields[] = {DriverGlobals.ExitBootServicesEvent,     DriverGlobals.VirtualAddressChangeEvent,
                              DriverGlobals.RuntimeAddressChangeEvent, DriverGlobals.PlatformServiceArrivalEvent,
                              DriverGlobals.SmmReadyToLockEvent,       DriverGlobals.PersistBufferAddressChangeEvent,
                              DriverGlobals.ReadyToBootEvent};
  for (EFI_EVENT Each : Fields) EXPECT_TRUE(Each == nullptr || fw.events.IsOpen(Each)) << Each;
  for (const CallRecord &Close : fw.log.Named("CloseEvent")) EXPECT_NE(Close.Args[0], AddressOf(Scribble));
}

// Creation order with the image in runtime memory and no platform service:
// CreateEventEx for the virtual-address change, exit boot services, the
// persist buffer's conversion and ready-to-boot; CreateEvent for the runtime
// address change, the platform service's arrival and ready-to-lock.
INSTANTIATE_TEST_SUITE_P(
    Creations, ScribbledEventTest,
    ::testing::Values(ScribbledCase{"VirtualAddressChange", "CreateEventEx", 1, EFI_OUT_OF_RESOURCES},
                      ScribbledCase{"ExitBootServices", "CreateEventEx", 2, EFI_OUT_OF_RESOURCES},
                      ScribbledCase{"PersistBufferAddressChange", "CreateEventEx", 3, EFI_DEVICE_ERROR},
                      ScribbledCase{"ReadyToBoot", "CreateEventEx", 4, EFI_DEVICE_ERROR},
                      ScribbledCase{"RuntimeAddressChange", "CreateEvent", 1, EFI_SUCCESS},
                      ScribbledCase{"PlatformServiceArrival", "CreateEvent", 2, EFI_SUCCESS},
                      ScribbledCase{"SmmReadyToLock", "CreateEvent", 3, EFI_SUCCESS}),
    simfw::CaseName());

// A protocol notification the firmware refuses to register: no installation
// would signal its event, so the event is closed, once, and nothing waits
// for that protocol. A ready-to-lock protocol already there is still handled
// by the one signal at installation. The entry succeeds either way.
struct RefusedRegistrationCase {
  const char *Name;
  EFI_GUID Protocol;  // the first registration, the one refused
  EFI_EVENT DRIVER_GLOBALS::*Held;  // where the driver keeps that event
  bool ServiceAtEntry;
  bool ReadyToLockAtEntry;
};

PRINT_CASE_BY_NAME(RefusedRegistrationCase)

class RefusedRegistrationTest : public EntryTest, public ::testing::WithParamInterface<RefusedRegistrationCase> {};

TEST_P(RefusedRegistrationTest, ClosesTheEventOnceAndWaitsForNothing) {
  const RefusedRegistrationCase &Case = GetParam();
  if (Case.ServiceAtEntry) fw.InstallPlatformService();
  if (Case.ReadyToLockAtEntry) fw.InstallSmmReadyToLock();
  fw.FailCall("RegisterProtocolNotify", 1, EFI_OUT_OF_RESOURCES);

  ASSERT_EQ(RunDriverEntry(), EFI_SUCCESS);
  std::vector<CallRecord> Registrations = fw.log.Named("RegisterProtocolNotify");
  ASSERT_FALSE(Registrations.empty());
  ASSERT_EQ(Registrations[0].GuidArg(0), Case.Protocol);
  const EFI_EVENT Event = reinterpret_cast<EFI_EVENT>(Registrations[0].Args[1]);
  EXPECT_FALSE(fw.events.IsOpen(Event));
  EXPECT_EQ(ClosesOf(Event).size(), 1u);
  EXPECT_EQ(DriverGlobals.*Case.Held, nullptr);
  EXPECT_EQ(fw.variables.Find(u"CapsuleLongModeBuffer", CAPSULE_VARIABLE_GUID).has_value(),
            Case.ReadyToLockAtEntry);
}

INSTANTIATE_TEST_SUITE_P(
    Registrations, RefusedRegistrationTest,
    ::testing::Values(
        RefusedRegistrationCase{"PlatformServiceArrival", PLATFORM_SERVICE_PROTOCOL_GUID,
                                &DRIVER_GLOBALS::PlatformServiceArrivalEvent, false, false},
        RefusedRegistrationCase{"ReadyToLockNotThere", EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID,
                                &DRIVER_GLOBALS::SmmReadyToLockEvent, true, false},
        RefusedRegistrationCase{"ReadyToLockAlreadyThere", EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID,
                                &DRIVER_GLOBALS::SmmReadyToLockEvent, true, true}),
    simfw::CaseName());

TEST_F(EntryTest, FailedEntryAfterAReadyToLockRunKeepsTheLongModeVariable) {
  // The long-mode areas hold no pointer into the image; only the services
  // and events are withdrawn.
  fw.InstallSmmReadyToLock();
  fw.FailCall("CreateEventEx", 4, EFI_INVALID_PARAMETER);

  EXPECT_EQ(RunDriverEntry(), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(fw.variables.Find(u"CapsuleLongModeBuffer", CAPSULE_VARIABLE_GUID).has_value());
  for (const CreatedEvent &Each : Created) EXPECT_FALSE(fw.events.IsOpen(Each.Handle));
  EXPECT_EQ(fw.RuntimeServices()->UpdateCapsule, &DefaultUpdateCapsule);
  EXPECT_TRUE(fw.protocols.HandlesWith(EFI_CAPSULE_ARCH_PROTOCOL_GUID).empty());
}

}  // namespace
