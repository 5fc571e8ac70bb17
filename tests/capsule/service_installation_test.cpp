// Stage two of the entry: the limits, the two service entries, the
// architectural protocol, the persist buffer and the ready-to-lock and
// ready-to-boot handlers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "capsule/capsule_services.h"
#include "guids.h"
#include "longmode/long_mode.h"
#include "persist/persistence.h"
#include "simfw/fixture.h"
#include "simfw/service_tables.h"

using namespace simfw;
using ::testing::ElementsAre;

namespace {

// Gives the log position of the first call with this name. A missing name is a non-fatal failure
// and yields All.size(), one past the last valid index. An "after" comparison against it could
// still pass, but the test has already been marked as failed.
size_t FirstIndex(const Firmware &Fw, const std::string &Name) {
  const std::vector<CallRecord> &All = Fw.log.All();
  for (size_t Index = 0; Index < All.size(); Index++) {
    if (All[Index].Name == Name) return Index;
  }
  ADD_FAILURE() << "no call of " << Name;
  return All.size();
}

// Stage two starts with the ready-to-lock event: the one CreateEvent whose
// notification is OnSmmReadyToLock.
std::vector<CallRecord> StageTwoCalls(const Firmware &Fw) {
  const std::vector<CallRecord> &All = Fw.log.All();
  // Args[2] is the notification function, the third parameter of CreateEvent. With no such event
  // Start is All.end(), so the result is empty and the caller's comparison of names fails.
  auto Start = std::find_if(All.begin(), All.end(), [](const CallRecord &Call) {
    return Call.Name == "CreateEvent" && Call.Args[2] == AddressOf(&OnSmmReadyToLock);
  });
  return std::vector<CallRecord>(Start, All.end());
}

// What the driver has done when the architectural protocol appears.
struct AtArchInstall {
  // Snapshot kept in a namespace-level object, because the notification is a plain function
  // pointer and gets no context here. Seen tells a real reading from the default values, which are
  // null and zero.
  bool Seen = false;
  decltype(EFI_RUNTIME_SERVICES::UpdateCapsule) Update = nullptr;
  decltype(EFI_RUNTIME_SERVICES::QueryCapsuleCapabilities) Query = nullptr;
  UINT32 MaxPersist = 0;
  UINT32 MaxImmediate = 0;
  VOID *PersistBuffer = nullptr;
} Observed;

// Runs as the notification for the architectural protocol, in the middle of the driver entry. It
// copies the table entries and globals by value, so later steps of the entry cannot change what
// was seen.
VOID EFIAPI ObserveArchInstall(EFI_EVENT, VOID *) {
  Observed.Seen = true;
  Observed.Update = Firmware::Current().RuntimeServices()->UpdateCapsule;
  Observed.Query = Firmware::Current().RuntimeServices()->QueryCapsuleCapabilities;
  Observed.MaxPersist = DriverGlobals.MaxPersistCapsuleSize;
  Observed.MaxImmediate = DriverGlobals.MaxImmediateCapsuleSize;
  Observed.PersistBuffer = DriverGlobals.PersistBuffer;
}

TEST_F(DriverTest, StageTwoRunsItsStepsInOrderWithTheirArguments) {
  fw.InstallPlatformService();
  // Observed outlives a single test, so an earlier run's values must be cleared first.
  Observed = {};
  EFI_EVENT Observer = nullptr;
  VOID *Registration = nullptr;
  // The observer has to be registered before the driver entry runs, or the installation would pass
  // unseen. Anything these two calls log comes ahead of the ready-to-lock event, and StageTwoCalls
  // cuts it off.
  ASSERT_EQ(fw.events.Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ObserveArchInstall, nullptr, nullptr, &Observer),
            EFI_SUCCESS);
  ASSERT_EQ(fw.protocols.RegisterNotify(&EFI_CAPSULE_ARCH_PROTOCOL_GUID, Observer, &Registration), EFI_SUCCESS);

  ASSERT_EQ(RunDriverEntry(), EFI_SUCCESS);

  // The ready-to-lock handler itself runs inside SignalEvent and may make
  // calls of its own; only the steps are compared here.
  const std::set<std::string> Steps = {"CreateEvent",   "RegisterProtocolNotify", "SignalEvent",
                                       "CreateEventEx", "AllocatePool",           "InstallMultipleProtocolInterfaces"};
  std::vector<CallRecord> Calls;
  for (const CallRecord &Call : StageTwoCalls(fw)) {
    if (Steps.count(Call.Name) != 0) Calls.push_back(Call);
  }
  std::vector<std::string> Names;
  for (const CallRecord &Call : Calls) Names.push_back(Call.Name);
  // An assertion rather than an expectation, since the checks below index Calls[0] to Calls[6] and
  // rely on exactly this order.
  ASSERT_THAT(Names, ElementsAre("CreateEvent", "RegisterProtocolNotify", "SignalEvent",
                                 "InstallMultipleProtocolInterfaces", "CreateEventEx", "AllocatePool",
                                 "CreateEventEx"));

  // Type, priority and context are checked here. The function in Args[2] is already settled,
  // because StageTwoCalls picked the event by it.
  EXPECT_EQ(Calls[0].Args[0], EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(Calls[0].Args[1], TPL_CALLBACK);
  EXPECT_EQ(Calls[0].Args[3], 0u);
  EXPECT_EQ(Calls[1].GuidArg(0), EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID);
  EXPECT_EQ(Calls[2].Args[0], Calls[1].Args[1]) << "the registered event is the one signalled";
  std::optional<EventInfo> ReadyToLock = fw.events.Info(reinterpret_cast<EFI_EVENT>(Calls[1].Args[1]));
  ASSERT_TRUE(ReadyToLock.has_value()) << "without the protocol the handler keeps waiting";
  EXPECT_EQ(ReadyToLock->Notify, &OnSmmReadyToLock);

  // One pair on a new handle, NULL interface, then the list's end.
  ASSERT_EQ(Calls[3].Args.size(), 3u);
  // Args[0] is the handle pointer, followed by the GUID and the interface. A second pair would
  // make the argument list longer than three.
  EXPECT_EQ(Calls[3].GuidArg(1), EFI_CAPSULE_ARCH_PROTOCOL_GUID);
  EXPECT_EQ(Calls[3].Args[2], 0u);

  EXPECT_TRUE(
      IsNotifyGroupEvent(Calls[4], AddressOf(&OnPersistBufferAddressChange), EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE));

  EXPECT_EQ(Calls[5].Args[0], EfiRuntimeServicesData);
  // 0x41000 bytes is 260 KiB. The query tests use the same limit: their set of 0x30000 + 0x11001 =
  // 0x41001 bytes is one byte too large to keep.
  EXPECT_EQ(Calls[5].Args[1], 0x41000u);

  EXPECT_TRUE(IsNotifyGroupEvent(Calls[6], AddressOf(&OnReadyToBoot), EFI_EVENT_GROUP_READY_TO_BOOT));

  // Limits and entries come before the protocol announces them; the buffer
  // after it.
  ASSERT_TRUE(Observed.Seen);
  EXPECT_EQ(Observed.Update, &UpdateCapsule);
  EXPECT_EQ(Observed.Query, &QueryCapsuleCapabilities);
  // 100 MiB for persistent sets and 10 MiB for immediate ones, the same values the query tests
  // expect as fixed answers.
  EXPECT_EQ(Observed.MaxPersist, 0x6400000u);
  EXPECT_EQ(Observed.MaxImmediate, 0xA00000u);
  // Null is also the default of this field, so the check means something only because Seen was
  // asserted first.
  EXPECT_EQ(Observed.PersistBuffer, nullptr);
}

TEST_F(DriverTest, InstalledServicesProtocolAndPersistBuffer) {
  // The handles in use before the entry, one per protocol instance. They later show that the
  // architectural protocol got a handle of its own and that exactly one instance was added.
  std::vector<EFI_HANDLE> HandlesBefore;
  for (const ProtocolInstance &Each : fw.protocols.Instances()) HandlesBefore.push_back(Each.Handle);

  ASSERT_EQ(RunDriverEntry(), EFI_SUCCESS);

  EXPECT_EQ(DriverGlobals.MaxPersistCapsuleSize, 0x6400000u);
  EXPECT_EQ(DriverGlobals.MaxImmediateCapsuleSize, 0xA00000u);
  EXPECT_EQ(fw.RuntimeServices()->UpdateCapsule, &UpdateCapsule);
  EXPECT_EQ(fw.RuntimeServices()->QueryCapsuleCapabilities, &QueryCapsuleCapabilities);

  std::vector<ProtocolInstance> Arch;
  for (const ProtocolInstance &Each : fw.protocols.Instances()) {
    if (Each.Protocol == EFI_CAPSULE_ARCH_PROTOCOL_GUID) Arch.push_back(Each);
  }
  ASSERT_EQ(Arch.size(), 1u);
  EXPECT_EQ(Arch[0].Interface, nullptr);
  EXPECT_EQ(std::count(HandlesBefore.begin(), HandlesBefore.end(), Arch[0].Handle), 0) << "not a new handle";
  EXPECT_EQ(fw.protocols.Instances().size(), HandlesBefore.size() + 1) << "only the arch protocol is added";

  ASSERT_NE(DriverGlobals.PersistBuffer, nullptr);
  // The entry runs at boot time, before any virtual address change, so the pointer and the
  // physical address are still equal.
  EXPECT_EQ(DriverGlobals.PersistBufferPhysical, AddressOf(DriverGlobals.PersistBuffer));
  // Held in a local so that both iterators belong to one vector and Buffer stays valid for the
  // checks below.
  std::vector<Allocation> Allocations = fw.memory.Allocations();
  auto Buffer = std::find_if(Allocations.begin(), Allocations.end(), [](const Allocation &Each) {
    return Each.Address == AddressOf(DriverGlobals.PersistBuffer);
  });
  ASSERT_NE(Buffer, Allocations.end());
  EXPECT_EQ(Buffer->Size, 0x41000u);
  EXPECT_EQ(Buffer->Type, EfiRuntimeServicesData);
  EXPECT_TRUE(Buffer->IsPool);

  // The two handlers of stage two stay registered.
  size_t PersistConversions = 0, ReadyToBoot = 0;
  // Counted rather than searched for, so that a handler registered twice fails too.
  for (const EventInfo &Each : fw.events.OpenEvents()) {
    if (Each.Notify == &OnPersistBufferAddressChange) {
      PersistConversions++;
      EXPECT_EQ(Each.Group, EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE);
    }
    if (Each.Notify == &OnReadyToBoot) {
      ReadyToBoot++;
      EXPECT_EQ(Each.Group, EFI_EVENT_GROUP_READY_TO_BOOT);
    }
  }
  EXPECT_EQ(PersistConversions, 1u);
  EXPECT_EQ(ReadyToBoot, 1u);
}

struct RevisionCase {
  // Major version in the upper 16 bits, minor in the lower. 0x0001FFFF is therefore the largest
  // value below 2.0, and 0x00020000 the first accepted one.
  UINT32 Revision;
  EFI_STATUS Expected;
};

void PrintTo(const RevisionCase &Case, std::ostream *Out) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "0x%08X", Case.Revision);
  *Out << Text;
}

class RevisionTest : public DriverTest, public ::testing::WithParamInterface<RevisionCase> {};

TEST_P(RevisionTest, BelowTwoPointZeroIsUnsupportedOnceTheBufferIsAllocated) {
  // Must be set before the entry runs, as the entry tests it on the way through.
  fw.SetSystemTableRevision(GetParam().Revision);

  EXPECT_EQ(RunDriverEntry(), GetParam().Expected);
  bool Supported = GetParam().Expected == EFI_SUCCESS;
  // The revision is tested after the protocol and the buffer, before the
  // ready-to-boot handler.
  EXPECT_EQ(fw.log.Count("InstallMultipleProtocolInterfaces"), 1u);
  std::vector<CallRecord> Pools = fw.log.Named("AllocatePool");
  // Matched by type and size, so that other pool allocations do not disturb the count. One is
  // expected in both outcomes: a refused revision still leaves the buffer allocated.
  EXPECT_EQ(std::count_if(Pools.begin(), Pools.end(),
                          [](const CallRecord &Call) {
                            return Call.Args[0] == EfiRuntimeServicesData && Call.Args[1] == 0x41000u;
                          }),
            1);
  std::vector<CallRecord> GroupEvents = fw.log.Named("CreateEventEx");
  // Args[4] is the event group of CreateEventEx. The virtual address change event goes through the
  // same service, so the group is needed to tell them apart.
  EXPECT_EQ(std::count_if(GroupEvents.begin(), GroupEvents.end(),
                          [](const CallRecord &Call) { return Call.GuidArg(4) == EFI_EVENT_GROUP_READY_TO_BOOT; }),
            Supported ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Revisions, RevisionTest,
                         ::testing::Values(RevisionCase{0x00010000U, EFI_UNSUPPORTED},
                                           RevisionCase{0x0001000AU, EFI_UNSUPPORTED},
                                           RevisionCase{0x0001FFFFU, EFI_UNSUPPORTED},
                                           RevisionCase{0x00020000U, EFI_SUCCESS},
                                           RevisionCase{0x00020046U, EFI_SUCCESS}),
                         [](const auto &Info) {
                           // Test names may hold only letters, digits and underscores, which a
                           // plain prefix with eight hex digits satisfies, for example
                           // Revision00020046.
                           char Name[32];
                           std::snprintf(Name, sizeof(Name), "Revision%08X", Info.param.Revision);
                           return std::string(Name);
                         });

// The UpdateCapsule entry when the long-mode variable is written.
decltype(EFI_RUNTIME_SERVICES::SetVariable) RealSetVariable;
decltype(EFI_RUNTIME_SERVICES::UpdateCapsule) UpdateCapsuleAtLongModeWrite;

// Stands in for SetVariable in the runtime services table. It notes the UpdateCapsule entry at the
// moment of the write, then passes the call on unchanged so that the variable is really stored.
EFI_STATUS EFIAPI RecordSetVariable(const CHAR16 *Name, const EFI_GUID *Vendor, UINT32 Attributes, UINTN DataSize,
                                    const VOID *Data) {
  // Converted to a string to compare the text; comparing the pointers would not.
  if (std::u16string(Name) == u"CapsuleLongModeBuffer") {
    UpdateCapsuleAtLongModeWrite = Firmware::Current().RuntimeServices()->UpdateCapsule;
  }
  return RealSetVariable(Name, Vendor, Attributes, DataSize, Data);
}

TEST_F(DriverTest, ReadyToLockPresentAtEntryIsHandledDuringInstallation) {
  fw.InstallSmmReadyToLock();
  RealSetVariable = fw.RuntimeServices()->SetVariable;
  fw.RuntimeServices()->SetVariable = RecordSetVariable;
  UpdateCapsuleAtLongModeWrite = nullptr;
  ASSERT_EQ(RunDriverEntry(), EFI_SUCCESS);

  EXPECT_TRUE(fw.variables.Find(u"CapsuleLongModeBuffer", CAPSULE_VARIABLE_GUID).has_value());
  // Inside the signal of step two, before the services are installed.
  size_t Written = FirstIndex(fw, "SetVariable");
  EXPECT_GT(Written, FirstIndex(fw, "SignalEvent"));
  EXPECT_LT(Written, FirstIndex(fw, "InstallMultipleProtocolInterfaces"));
  EXPECT_EQ(UpdateCapsuleAtLongModeWrite, &DefaultUpdateCapsule) << "the handler ran after the entries were written";
  if (!InternalsVisible()) return;
  for (const EventInfo &Each : fw.events.OpenEvents()) {
    EXPECT_NE(Each.Notify, &OnSmmReadyToLock) << "the one-shot handler did not close its event";
  }
}

TEST_F(DriverTest, ReadyToLockInstalledLaterIsHandledOnArrival) {
  ASSERT_EQ(RunDriverEntry(), EFI_SUCCESS);
  // Without the protocol, the signal made during the entry leaves the variable unwritten and the
  // handler waiting.
  EXPECT_FALSE(fw.variables.Find(u"CapsuleLongModeBuffer", CAPSULE_VARIABLE_GUID).has_value());

  // Installing the protocol now signals the event registered in stage two, and the variable is
  // expected as soon as this call returns.
  fw.InstallSmmReadyToLock();
  EXPECT_TRUE(fw.variables.Find(u"CapsuleLongModeBuffer", CAPSULE_VARIABLE_GUID).has_value());
}

}  // namespace
