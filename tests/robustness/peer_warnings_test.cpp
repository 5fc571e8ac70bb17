// Peers that answer a warning. A warning is not an error: the call did its
// work, so the driver goes on as on success, keeps what the call gave it
// (events, memory, handles, pointers) and reports success wherever its own
// rule says so; it passes the warning on only where it returns the peer's
// status as it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "capsule/capsule_service_fixture.h"
#include "capsule/capsule_services.h"
#include "simfw/fixture.h"
#include "simfw/named_cases.h"

using namespace simfw;
using capsule_tests::kCapsuleVariableGuid;
using capsule_tests::kGuidA;
using capsule_tests::kGuidB;
using capsule_tests::kScatterGather;
using capsule_tests::kScratchVariableGuid;

namespace {

// The UEFI warning codes: top bit clear, not zero.
constexpr EFI_STATUS kWarnUnknownGlyph = 1;
constexpr EFI_STATUS kWarnDeleteFailure = 2;
constexpr EFI_STATUS kWarnWriteFailure = 3;
constexpr EFI_STATUS kWarnBufferTooSmall = 4;
constexpr EFI_STATUS kWarnStaleData = 5;

constexpr EFI_STATUS kSuccess = 0;
// Error codes have the top bit set, which is what tells them from the warnings above.
constexpr EFI_STATUS kDeviceError = 0x8000000000000007ULL;
constexpr EFI_STATUS kNotFound = 0x800000000000000EULL;
constexpr UINT32 kResetWarm = 1;
// 5053697E-2CBC-4819-90D9-0580DEEE5754
constexpr EFI_GUID kCapsuleArchGuid = {0x5053697E, 0x2CBC, 0x4819, {0x90, 0xD9, 0x05, 0x80, 0xDE, 0xEE, 0x57, 0x54}};
// AF9FFD67-EC10-488A-9DFC-6CBF5EE22C2E and 0EF98D3A-3E33-497A-A401-77BE3EB74F38
constexpr EFI_GUID kContextAddressEntry = {
    0xAF9FFD67, 0xEC10, 0x488A, {0x9D, 0xFC, 0x6C, 0xBF, 0x5E, 0xE2, 0x2C, 0x2E}};
constexpr EFI_GUID kContextEntry = {0x0EF98D3A, 0x3E33, 0x497A, {0xA4, 0x01, 0x77, 0xBE, 0x3E, 0xB7, 0x4F, 0x38}};
// A value the test can recognise: when it turns up in CapsuleLongModeBuffer, the driver took the
// page tables from the resume context instead of building its own.
constexpr uint64_t kResumePageTables = 0x71625000;

// What the driver is asked to do once its entry has run.
enum class Act {
  Entry,                   // nothing more: the entry is the call under test
  PersistentUpdate,        // UpdateCapsule, one capsule with persist, populate and reset
  ImmediateUpdate,         // UpdateCapsule, one capsule without persist
  LongImmediateUpdate,     // UpdateCapsule, 17 capsules without persist
  Query,                   // QueryCapsuleCapabilities of a persistent set at boot time
  ReadyToBoot,             // the ready-to-boot signal
  PlatformServiceArrives,  // the platform service installed after the entry
  ReadyToLockArrives,      // the ready-to-lock protocol installed after the entry
  AddressSwitch,           // ExitBootServices and SetVirtualAddressMap
};

// One case runs in a fixed order: Platform sets up the providers, the warning is armed, the
// driver's entry runs, What is performed, and Kept looks at the result.
struct WarningCase {
  const char *Name;
  // The peer's call that answers Warning, its Nth call counted from before
  // the entry; null when a provider's knob (set by Platform) answers it.
  const char *Service;
  // Counted from 1, and calls made during the entry count as well, so a call made later has a
  // number above those of the entry. It is 0 and unused when Service is null.
  unsigned Nth;
  EFI_STATUS Warning;
  std::function<void(Firmware &)> Platform;  // before the entry
  Act What;
  // For Act::Entry this is compared with the entry's status. For the other acts the entry must
  // return success and this is compared with what Perform() returns.
  EFI_STATUS Expected;  // of the entry or of the service call
  // Runs last, after the checks common to the cases, and tests what the driver must have kept or
  // done in spite of the warning.
  std::function<void(Firmware &)> Kept;
};
PRINT_CASE_BY_NAME(WarningCase)

// Resume context whose page-table field (offset 16) the reuse path copies.
uint8_t ResumeContext[40];
// The first lock box entry holds this address and the driver follows it to the context during the
// entry, so both objects have static storage and outlive the function that fills them.
uint64_t ResumeContextAddress;
// Perform() has the query write its answers here, because a Kept function is given only the
// firmware and could not reach locals of the test.
UINT64 QueriedSize;
EFI_RESET_TYPE QueriedReset;

// Without a platform service the entry creates and registers an arrival event, which moves the
// numbers of the later CreateEvent and RegisterProtocolNotify calls up by one.
void NoProviders(Firmware &) {}
void WithPlatformService(Firmware &Fw) { Fw.InstallPlatformService(); }
void WithReadyToLock(Firmware &Fw) { Fw.InstallSmmReadyToLock(); }
void WithUpdateInstance(Firmware &Fw) { Fw.InstallCapsuleUpdate(); }

// Installs one instance and lets Knob set its answers. Knob is captured by value because the
// returned function is stored in the case and runs long after the argument is gone.
std::function<void(Firmware &)> WithUpdateInstanceWhere(std::function<void(CapsuleUpdateInstance &)> Knob) {
  return [Knob](Firmware &Fw) { Knob(Fw.InstallCapsuleUpdate()); };
}

// The block the service hands back is two capsules end to end, 0x40 + 0x30 = 0x70 bytes. Their
// GUIDs differ, so ready-to-boot has two tables to publish, and a warning on the first can be seen
// not to stop the second.
void WithKeptBlock(Firmware &Fw) {
  std::vector<uint8_t> Block = MakeCapsule(kGuidA, P | S, 0x40);
  std::vector<uint8_t> Second = MakeCapsule(kGuidB, P | S, 0x30);
  Block.insert(Block.end(), Second.begin(), Second.end());
  Fw.InstallPlatformService().SetFetchBlock(Block);
}

void WithScratchVariable(Firmware &Fw) {
  // Attributes 3 are non-volatile and boot service access. The bytes are all 0xEE, so that a byte
  // the driver clears stands out.
  Fw.variables.Seed(u"QuorixScratchData", kScratchVariableGuid, 3, std::vector<uint8_t>(40, 0xEE));
}

// Both lock box entries; the in-place restore answers Warning.
std::function<void(Firmware &)> WithResumeContext(EFI_STATUS Warning) {
  return [Warning](Firmware &Fw) {
    Fw.InstallSmmReadyToLock();
    LockBoxProvider &LockBox = Fw.InstallSmmCommunication();
    std::memset(ResumeContext, 0, sizeof(ResumeContext));
    // The context is filled in directly, so its page-table field is good even though the restore
    // that should bring it back answers only a warning.
    std::memcpy(ResumeContext + 16, &kResumePageTables, sizeof(kResumePageTables));
    ResumeContextAddress = reinterpret_cast<uint64_t>(ResumeContext);
    // This entry is answered normally: its content is the address of the context. Only the second
    // entry, the context itself, gives the warning.
    LockBox.Save(kContextAddressEntry, &ResumeContextAddress, sizeof(ResumeContextAddress));
    LockBox.Answers[kContextEntry] = LockBoxAnswer::Refusing(Warning);
  };
}

// A null handle counts as not open, so a global that was never set fails the check.
bool IsOpen(const Firmware &Fw, EFI_EVENT Event) { return Event != nullptr && Fw.events.IsOpen(Event); }

bool HoldsLivePages(const Firmware &Fw, uint64_t Address, EFI_MEMORY_TYPE Type) {
  for (const Allocation &Each : Fw.memory.Allocations()) {
    // The address may lie anywhere inside the allocation, the end excluded: pages at 0x5000 of
    // size 0x1000 hold 0x5FFF but not 0x6000.
    if (!Each.IsPool && Each.Type == Type && Address >= Each.Address && Address < Each.Address + Each.Size) {
      return true;
    }
  }
  return false;
}

// The driver's short-lived buffers, the memory map and the handle lists, are of this kind, so a
// count of 0 shows that they were given back.
size_t LiveBootServicesPool(const Firmware &Fw) {
  size_t Count = 0;
  for (const Allocation &Each : Fw.memory.Allocations()) Count += Each.IsPool && Each.Type == EfiBootServicesData;
  return Count;
}

std::optional<uint64_t> LongModePageTables(const Firmware &Fw) {
  std::optional<StoredVariable> Record = Fw.variables.Find(u"CapsuleLongModeBuffer", kCapsuleVariableGuid);
  // A missing record and one of the wrong length give the same answer, nothing, so callers test
  // for a value before they use it.
  if (!Record || Record->Data.size() != 24) return std::nullopt;
  uint64_t PageTables;
  std::memcpy(&PageTables, Record->Data.data(), sizeof(PageTables));
  return PageTables;
}

void ExpectLongModeBufferWritten(Firmware &Fw) {
  std::optional<uint64_t> PageTables = LongModePageTables(Fw);
  // Has to be an ASSERT: the next line dereferences the optional. It leaves only this helper, not
  // the test that called it.
  ASSERT_TRUE(PageTables.has_value()) << "no CapsuleLongModeBuffer";
  EXPECT_NE(*PageTables, 0u);
}

// Exactly one submission and one warm reset. The simulated reset is recorded and returns, which is
// why the test can look at it afterwards.
void ExpectSubmittedAndReset(Firmware &Fw) {
  EXPECT_EQ(Fw.log.Count("CapsuleUpdate.SubmitCapsules"), 1u);
  ASSERT_EQ(Fw.resets.size(), 1u);
  EXPECT_EQ(Fw.resets[0].Type, kResetWarm);
}

// The driver's globals are the test's own only in the host build: the
// checks of them run there alone.
bool HostGlobals() { return !RunsShippedImage(); }

void ExpectRuntimeEventOpen(Firmware &Fw) {
  if (HostGlobals()) EXPECT_TRUE(IsOpen(Fw, DriverGlobals.RuntimeAddressChangeEvent));
}

void ExpectVolumesDispatched(Firmware &Fw, size_t Volumes) {
  EXPECT_EQ(Fw.dxe.Volumes().size(), Volumes);
  // One Dispatch follows each accepted volume, so 17 capsules give 17 calls and not a single one
  // at the end.
  EXPECT_EQ(Fw.log.Count("Dispatch"), Volumes);
}

void ExpectBothTablesPublished(Firmware &Fw) {
  VOID *First = Fw.tables.Find(kGuidA);
  ASSERT_NE(First, nullptr);
  EXPECT_NE(Fw.tables.Find(kGuidB), nullptr);
  // Finding the table is not enough: its memory must still be allocated, and as runtime data, for
  // the published pointer to stay good.
  EXPECT_TRUE(HoldsLivePages(Fw, reinterpret_cast<uint64_t>(First), EfiRuntimeServicesData));
}

void ExpectPlatformServiceFound(Firmware &Fw) {
  ASSERT_NE(Fw.PlatformService(), nullptr);
  if (!HostGlobals()) return;
  EXPECT_EQ(DriverGlobals.PlatformService, Fw.PlatformService()->Interface());
  EXPECT_EQ(DriverGlobals.PlatformServiceArrivalEvent, nullptr);
}

void ExpectQueryAnswered(Firmware &) {
  EXPECT_EQ(QueriedSize, 0x12345u);
  EXPECT_EQ(QueriedReset, kResetWarm);
}

// For cases in which ExpectInstalled() already checks all that the warned call gave.
void ExpectNothingMore(Firmware &) {}

class PeerWarningTest : public DriverTest, public ::testing::WithParamInterface<WarningCase> {
 protected:
  EFI_STATUS Perform(Act What) {
    switch (What) {
      // The test does not call Perform() for this act; the case is here so that the switch names
      // each enumerator.
      case Act::Entry:
        return kSuccess;
      case Act::PersistentUpdate:
        // The capsules are kept in a member because the header array only points to them.
        Capsules = {MakeCapsule(kGuidA, P | S | R, 0x100)};
        return CallUpdateCapsule(HeaderArray(Capsules), kScatterGather);
      case Act::ImmediateUpdate:
        Capsules = {MakeCapsule(kGuidA, 0, 0x100)};
        return CallUpdateCapsule(HeaderArray(Capsules), kScatterGather);
      case Act::LongImmediateUpdate:
        // Seventeen copies of one capsule, enough for the driver to take its snapshot from pool.
        // The SnapshotPool case needs that third AllocatePool call.
        Capsules.assign(17, MakeCapsule(kGuidA, 0, 0x100));
        return CallUpdateCapsule(HeaderArray(Capsules), kScatterGather);
      case Act::Query:
        Capsules = {MakeCapsule(kGuidA, P | S, 0x100)};
        return CallQueryCapsuleCapabilities(HeaderArray(Capsules), &QueriedSize, &QueriedReset);
      case Act::ReadyToBoot:
        // The signal returns no status, so success is reported here and Kept decides whether the
        // driver did its work. The two arrivals below are handled the same way.
        fw.SignalReadyToBoot();
        return kSuccess;
      case Act::PlatformServiceArrives:
        fw.InstallPlatformService();
        return kSuccess;
      case Act::ReadyToLockArrives:
        fw.InstallSmmReadyToLock();
        return kSuccess;
      case Act::AddressSwitch:
        // Boot services have to end before the address map may be set.
        fw.ExitBootServices();
        return fw.SetVirtualAddressMap();
    }
    return kDeviceError;
  }

  // Whatever the warning, the entry leaves the driver installed.
  void ExpectInstalled() {
    EXPECT_EQ(fw.protocols.HandlesWith(kCapsuleArchGuid).size(), 1u);
    EXPECT_EQ(LiveBootServicesPool(fw), 0u) << "the memory map buffer was not given back";
    if (!InternalsVisible()) return;
    EXPECT_EQ(fw.RuntimeServices()->UpdateCapsule, &UpdateCapsule);
    EXPECT_EQ(fw.RuntimeServices()->QueryCapsuleCapabilities, &QueryCapsuleCapabilities);
    EXPECT_TRUE(IsOpen(fw, DriverGlobals.VirtualAddressChangeEvent));
    EXPECT_TRUE(IsOpen(fw, DriverGlobals.ExitBootServicesEvent));
    EXPECT_TRUE(IsOpen(fw, DriverGlobals.PersistBufferAddressChangeEvent));
    EXPECT_TRUE(IsOpen(fw, DriverGlobals.ReadyToBootEvent));
    EXPECT_NE(DriverGlobals.PersistBuffer, nullptr);
  }

  std::vector<CapsuleBytes> Capsules;
};

TEST_P(PeerWarningTest, GoesOnAsOnSuccessAndKeepsWhatTheCallGave) {
  const WarningCase &Case = GetParam();
  Case.Platform(fw);
  // Armed after the providers are installed and before the entry, so the entry's calls count
  // towards Nth.
  if (Case.Service != nullptr) fw.AnswerCall(Case.Service, Case.Nth, Case.Warning);

  EFI_STATUS Entry = RunDriverEntry();
  if (Case.What == Act::Entry) {
    EXPECT_EQ(Entry, Case.Expected);
  } else {
    // Without a working entry the act would test nothing, so the case stops here.
    ASSERT_EQ(Entry, kSuccess);
    EXPECT_EQ(Perform(Case.What), Case.Expected);
  }
  if (Case.Service != nullptr) {
    std::vector<CallRecord> Calls = fw.log.Named(Case.Service);
    // Guards against a case that passes without testing anything. If the driver made fewer of
    // these calls than Nth, the warning would never have been given, and the index below would run
    // past the list.
    ASSERT_GE(Calls.size(), Case.Nth) << Case.Service << " was not called " << Case.Nth << " times";
    EXPECT_EQ(Calls[Case.Nth - 1].Status, Case.Warning) << "the warning was not the answer";
  }
  // These checks are about the state at boot time, such as open events and the installed protocol.
  // The address-switch case ends after that state, so it leaves them out.
  if (Case.What != Act::AddressSwitch) ExpectInstalled();
  Case.Kept(fw);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, PeerWarningTest,
    ::testing::Values(
        // The entry: without the platform service, CreateEventEx runs for the
        // address-change group, exit-boot-services, the persist buffer's
        // conversion and ready-to-boot; CreateEvent for the runtime
        // address-change event, the service's arrival and ready-to-lock.
        WarningCase{"AddressChangeGroupEvent", "CreateEventEx", 1, kWarnUnknownGlyph, NoProviders, Act::Entry,
                    kSuccess, ExpectNothingMore},
        WarningCase{"ExitBootServicesGroupEvent", "CreateEventEx", 2, kWarnDeleteFailure, NoProviders, Act::Entry,
                    kSuccess, ExpectNothingMore},
        WarningCase{"MemoryMapBuffer", "AllocatePool", 1, kWarnWriteFailure, NoProviders, Act::Entry, kSuccess,
                    ExpectRuntimeEventOpen},
        WarningCase{"MemoryMapRead", "GetMemoryMap", 2, kWarnStaleData, NoProviders, Act::Entry, kSuccess,
                    ExpectRuntimeEventOpen},
        WarningCase{"RuntimeAddressChangeEvent", "CreateEvent", 1, kWarnBufferTooSmall, WithPlatformService,
                    Act::Entry, kSuccess,
                    [](Firmware &Fw) {
                      ExpectRuntimeEventOpen(Fw);
                      ExpectPlatformServiceFound(Fw);
                    }},
        WarningCase{"PlatformServiceLookup", "LocateProtocol", 1, kWarnUnknownGlyph, WithPlatformService, Act::Entry,
                    kSuccess,
                    [](Firmware &Fw) {
                      ExpectPlatformServiceFound(Fw);
                      EXPECT_EQ(Fw.log.Count("RegisterProtocolNotify"), 1u) << "waits for a service it has";
                    }},
        WarningCase{"ArrivalEvent", "CreateEvent", 2, kWarnDeleteFailure, NoProviders, Act::PlatformServiceArrives,
                    kSuccess, ExpectPlatformServiceFound},
        WarningCase{"ArrivalRegistration", "RegisterProtocolNotify", 1, kWarnWriteFailure, NoProviders,
                    Act::PlatformServiceArrives, kSuccess, ExpectPlatformServiceFound},
        // The third lookup: the service and ready-to-lock at the entry came first.
        WarningCase{"ArrivalLookup", "LocateProtocol", 3, kWarnStaleData, NoProviders, Act::PlatformServiceArrives,
                    kSuccess, ExpectPlatformServiceFound},
        WarningCase{"ReadyToLockEvent", "CreateEvent", 2, kWarnBufferTooSmall,
                    [](Firmware &Fw) {
                      Fw.InstallPlatformService();
                      Fw.InstallSmmReadyToLock();
                    },
                    Act::Entry, kSuccess,
                    [](Firmware &Fw) {
                      ExpectLongModeBufferWritten(Fw);
                      if (HostGlobals()) {
                        EXPECT_EQ(DriverGlobals.SmmReadyToLockEvent, nullptr) << "the one-shot handler stayed";
                      }
                    }},
        WarningCase{"ReadyToLockRegistration", "RegisterProtocolNotify", 2, kWarnUnknownGlyph, NoProviders,
                    Act::ReadyToLockArrives, kSuccess, ExpectLongModeBufferWritten},
        WarningCase{"ReadyToLockSignal", "SignalEvent", 1, kWarnDeleteFailure, WithReadyToLock, Act::Entry, kSuccess,
                    ExpectLongModeBufferWritten},
        WarningCase{"ArchProtocolInstall", "InstallMultipleProtocolInterfaces", 1, kWarnWriteFailure, NoProviders,
                    Act::Entry, kSuccess,
                    [](Firmware &) { EXPECT_TRUE(!HostGlobals() || DriverGlobals.CapsuleArchHandle != nullptr); }},
        WarningCase{"PersistBufferConversionEvent", "CreateEventEx", 3, kWarnStaleData, NoProviders, Act::Entry,
                    kSuccess, ExpectNothingMore},
        WarningCase{"PersistBuffer", "AllocatePool", 2, kWarnBufferTooSmall, NoProviders, Act::Entry, kSuccess,
                    [](Firmware &Fw) {
                      std::vector<Allocation> Live = Fw.memory.Allocations();
                      EXPECT_TRUE(std::any_of(Live.begin(), Live.end(), [](const Allocation &Each) {
                        return Each.Size == 0x41000 &&
                               (!HostGlobals() || Each.Address == DriverGlobals.PersistBufferPhysical);
                      }));
                      if (HostGlobals()) {
                        EXPECT_EQ(DriverGlobals.PersistBufferPhysical, AddressOf(DriverGlobals.PersistBuffer));
                      }
                    }},
        // The last step of the installation: its warning is not the entry's.
        WarningCase{"ReadyToBootEvent", "CreateEventEx", 4, kWarnBufferTooSmall, NoProviders, Act::Entry, kSuccess,
                    ExpectNothingMore},

        // The save's status is UpdateCapsule's: a warning is passed on, the
        // set counts as kept and the reset follows.
        WarningCase{"SaveStatus", nullptr, 0, kWarnUnknownGlyph,
                    [](Firmware &Fw) {
                      Fw.InstallPlatformService().SaveStatus = kWarnUnknownGlyph;
                      Fw.InstallCapsuleUpdate();
                    },
                    Act::PersistentUpdate, kWarnUnknownGlyph,
                    [](Firmware &Fw) {
                      EXPECT_EQ(Fw.log.Count("CapsuleUpdate.SubmitCapsules"), 0u) << "fell back after a warning";
                      ASSERT_EQ(Fw.resets.size(), 1u);
                      EXPECT_EQ(Fw.resets[0].Type, kResetWarm);
                    }},
        WarningCase{"UpdateHandleSearch", "LocateHandleBuffer", 1, kWarnDeleteFailure, WithUpdateInstance,
                    Act::PersistentUpdate, kSuccess,
                    [](Firmware &Fw) {
                      ExpectSubmittedAndReset(Fw);
                      EXPECT_EQ(LiveBootServicesPool(Fw), 0u) << "the handle list was not freed";
                    }},
        // No handle is no instance, whatever the search answers: nothing was
        // taken, so no reset.
        WarningCase{"UpdateHandleSearchFindsNone", "LocateHandleBuffer", 1, kWarnStaleData,
                    [](Firmware &Fw) {
                      Fw.InstallCapsuleUpdate();
                      Fw.protocols.ForceEmptyHandleBuffer(true);
                    },
                    Act::PersistentUpdate, kNotFound,
                    [](Firmware &Fw) {
                      EXPECT_TRUE(Fw.resets.empty());
                      EXPECT_EQ(LiveBootServicesPool(Fw), 0u) << "the empty handle list was not freed";
                    }},
        WarningCase{"UpdateHandleProtocol", "HandleProtocol", 1, kWarnWriteFailure, WithUpdateInstance,
                    Act::PersistentUpdate, kSuccess, ExpectSubmittedAndReset},
        WarningCase{"UpdatePrepare", nullptr, 0, kWarnStaleData,
                    WithUpdateInstanceWhere([](CapsuleUpdateInstance &Each) { Each.PrepareStatus = kWarnStaleData; }),
                    Act::PersistentUpdate, kSuccess, ExpectSubmittedAndReset},
        WarningCase{"UpdateOpeningStage", nullptr, 0, kWarnBufferTooSmall,
                    WithUpdateInstanceWhere(
                        [](CapsuleUpdateInstance &Each) { Each.StageStatus[0] = kWarnBufferTooSmall; }),
                    Act::PersistentUpdate, kSuccess, ExpectSubmittedAndReset},
        WarningCase{"UpdateSubmit", nullptr, 0, kWarnUnknownGlyph,
                    WithUpdateInstanceWhere([](CapsuleUpdateInstance &Each) { Each.SubmitStatus = kWarnUnknownGlyph; }),
                    Act::PersistentUpdate, kSuccess,
                    [](Firmware &Fw) {
                      ExpectSubmittedAndReset(Fw);
                      EXPECT_EQ(Fw.log.Count("CapsuleUpdate.SetStage"), 3u);
                    }},
        // The closing stage's status is the submit path's own answer.
        WarningCase{"UpdateClosingStage", nullptr, 0, kWarnDeleteFailure,
                    [](Firmware &Fw) {
                      Fw.InstallCapsuleUpdate().StageStatus[9] = kWarnDeleteFailure;
                      Fw.InstallCapsuleUpdate();
                    },
                    Act::PersistentUpdate, kWarnDeleteFailure, ExpectSubmittedAndReset},
        WarningCase{"QueryAnswer", nullptr, 0, kWarnWriteFailure,
                    WithUpdateInstanceWhere([](CapsuleUpdateInstance &Each) {
                      Each.QueryStatus = kWarnWriteFailure;
                      Each.QuerySize = 0x12345;
                    }),
                    Act::Query, kSuccess, ExpectQueryAnswered},
        WarningCase{"QueryHandleSearch", "LocateHandleBuffer", 1, kWarnStaleData,
                    WithUpdateInstanceWhere([](CapsuleUpdateInstance &Each) { Each.QuerySize = 0x12345; }), Act::Query,
                    kSuccess, ExpectQueryAnswered},

        // The immediate route: only the volume's acceptance must be exactly
        // EFI_SUCCESS; a volume once offered keeps its pages.
        WarningCase{"ImmediateCopyPages", "AllocatePages", 1, kWarnBufferTooSmall, NoProviders, Act::ImmediateUpdate,
                    kSuccess, [](Firmware &Fw) { ExpectVolumesDispatched(Fw, 1); }},
        WarningCase{"CapsuleOnRam", "SetVariable", 1, kWarnUnknownGlyph, NoProviders, Act::ImmediateUpdate, kSuccess,
                    [](Firmware &Fw) {
                      ExpectVolumesDispatched(Fw, 1);
                      EXPECT_TRUE(Fw.variables.Find(u"CapsuleOnRam", kCapsuleVariableGuid).has_value());
                    }},
        WarningCase{"ScratchRead", "GetVariable", 1, kWarnDeleteFailure, WithScratchVariable, Act::ImmediateUpdate,
                    kSuccess,
                    [](Firmware &Fw) {
                      std::optional<StoredVariable> Scratch =
                          Fw.variables.Find(u"QuorixScratchData", kScratchVariableGuid);
                      ASSERT_TRUE(Scratch.has_value());
                      EXPECT_EQ(Scratch->Data[34], 0u);
                    }},
        WarningCase{"VolumeAcceptance", "ProcessFirmwareVolume", 1, kWarnWriteFailure, NoProviders,
                    Act::ImmediateUpdate, kDeviceError,
                    [](Firmware &Fw) {
                      ASSERT_EQ(Fw.dxe.Volumes().size(), 1u);
                      EXPECT_TRUE(HoldsLivePages(Fw, Fw.dxe.Volumes()[0].Address, EfiBootServicesData));
                      EXPECT_EQ(Fw.log.Count("Dispatch"), 0u);
                    }},
        WarningCase{"Dispatch", "Dispatch", 1, kWarnStaleData, NoProviders, Act::ImmediateUpdate, kSuccess,
                    [](Firmware &Fw) { ExpectVolumesDispatched(Fw, 1); }},
        // The third pool: the memory map and the persist buffer came first.
        WarningCase{"SnapshotPool", "AllocatePool", 3, kWarnBufferTooSmall, NoProviders, Act::LongImmediateUpdate,
                    kSuccess, [](Firmware &Fw) { ExpectVolumesDispatched(Fw, 17); }},

        WarningCase{"RepublicationPages", "AllocatePages", 1, kWarnUnknownGlyph, WithKeptBlock, Act::ReadyToBoot,
                    kSuccess, ExpectBothTablesPublished},
        WarningCase{"FirstTableInstall", "InstallConfigurationTable", 1, kWarnDeleteFailure, WithKeptBlock,
                    Act::ReadyToBoot, kSuccess, ExpectBothTablesPublished},

        // Ready-to-lock at the entry: the service lookup comes first.
        WarningCase{"ReadyToLockLookup", "LocateProtocol", 2, kWarnWriteFailure, WithReadyToLock, Act::Entry,
                    kSuccess, ExpectLongModeBufferWritten},
        WarningCase{"SmmCommunicationLookup", "LocateProtocol", 3, kWarnStaleData,
                    [](Firmware &Fw) {
                      Fw.InstallSmmReadyToLock();
                      Fw.InstallSmmCommunication();
                    },
                    Act::Entry, kSuccess,
                    [](Firmware &Fw) {
                      EXPECT_GE(Fw.log.Count("SmmCommunication.Communicate"), 1u);
                      ExpectLongModeBufferWritten(Fw);
                    }},
        WarningCase{"InPlaceRestore", nullptr, 0, kWarnBufferTooSmall, WithResumeContext(kWarnBufferTooSmall),
                    Act::Entry, kSuccess,
                    [](Firmware &Fw) {
                      EXPECT_EQ(LongModePageTables(Fw), std::optional<uint64_t>(kResumePageTables));
                      EXPECT_EQ(Fw.log.Count("AllocatePages"), 0u) << "fresh resources after a warning";
                    }},
        WarningCase{"LongModePages", "AllocatePages", 1, kWarnUnknownGlyph, WithReadyToLock, Act::Entry, kSuccess,
                    ExpectLongModeBufferWritten},

        // The first conversion of the switch; each pointer keeps its converted value.
        WarningCase{"ConvertPointer", "ConvertPointer", 1, kWarnDeleteFailure, WithPlatformService,
                    Act::AddressSwitch, kSuccess,
                    [](Firmware &) {
                      if (!HostGlobals()) return;
                      EXPECT_NE(DriverGlobals.RuntimeServicesForCalls, nullptr);
                      EXPECT_NE(DriverGlobals.RuntimeServices, nullptr);
                      EXPECT_NE(DriverGlobals.PlatformService, nullptr);
                      EXPECT_NE(DriverGlobals.PersistBuffer, nullptr);
                    }}),
    CaseName());

}  // namespace
