// Ten thousand mixed service calls, with failures injected now and then,
// several ready-to-boot signals and a runtime phase: after each one nothing
// may be left allocated beyond what the design keeps for good (the persist
// buffer and the long-mode areas from the entry, the copies of firmware
// volumes offered to the DXE core, the pages of published tables), nothing
// the driver
// keeps may be freed, and no event may be left open beyond the driver's
// long-lived ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "simfw/fixture.h"

namespace robustness {
namespace {

using namespace simfw;

constexpr EFI_PHYSICAL_ADDRESS kScatterGather = 0x7F000;
constexpr EFI_STATUS kVolumeCorrupted = EFIERR(10);
constexpr EFI_GUID kGuids[3] = {{0x1EA40001, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}},
                                {0x1EA40002, 0x3, 0x4, {9, 10, 11, 12, 13, 14, 15, 16}},
                                {0x1EA40003, 0x5, 0x6, {17, 18, 19, 20, 21, 22, 23, 24}}};
// Written out rather than taken from the driver's constants.
constexpr EFI_GUID kCapsuleVariableGuid = {
    0x711C703F, 0xC285, 0x4B10, {0xA3, 0xB0, 0x36, 0xEC, 0xBD, 0x3C, 0x8B, 0xE2}};
constexpr EFI_GUID kScratchVariableGuid = {
    0x67C3208E, 0x4FCB, 0x498F, {0x97, 0x29, 0x07, 0x60, 0xBB, 0x41, 0x09, 0xA7}};

// Step numbers are counted from 0 and a ready-to-boot signal replaces the call when (Index + 1) is
// a multiple of 2000, so steps 1999, 3999, 5999, 7999 and 9999 signal: five in all, the last one
// just before boot services end.
constexpr unsigned kCalls = 10000;
constexpr unsigned kReadyToBootEvery = 2000;
constexpr unsigned kRuntimeCalls = 1000;

// Kept grows with each allocation that Account can explain, while Current is the picture after the
// latest step. Comparing against Current pins a leak to the step that made it; comparing against
// Kept at the end checks the whole run.
class LeakAccountingTest : public DriverTest {
 protected:
  void SetUp() override {
    // Everything the entry may look for is installed and seeded before it runs. The baseline is
    // taken right after, so whatever the entry allocated counts as kept and is checked by the
    // entry test alone.
    Service = &fw.InstallPlatformService();
    for (int Index = 0; Index < 2; Index++) Updates.push_back(&fw.InstallCapsuleUpdate());
    fw.InstallSmmReadyToLock();
    fw.variables.Seed(u"QuorixScratchData", kScratchVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                      std::vector<uint8_t>(40, 0x33));
    ASSERT_EQ(RunDriverEntry(), EFI_SUCCESS);
    Kept = fw.memory.Allocations();
    Current = Kept;
  }

  // The distribution includes both ends, hence Limit - 1: Below(4) gives 0 to 3. Limit must be at
  // least 1, since 0 would wrap to the largest unsigned value.
  unsigned Below(unsigned Limit) { return std::uniform_int_distribution<unsigned>(0, Limit - 1)(Random); }
  bool OneIn(unsigned Odds) { return Below(Odds) == 0; }
  EFI_STATUS AnyError() { return OneIn(2) ? EFI_DEVICE_ERROR : EFI_OUT_OF_RESOURCES; }

  CapsuleBytes Capsule(UINT32 Flags, UINT32 Size) {
    return MakeCapsule(kGuids[Below(3)], Flags, Size, static_cast<UINT8>(Below(256)));
  }
  UINT32 AnyValidFlags() {
    // S and R appear only together with P, because either one alone is refused, as Invalid()
    // expects. The number drawn below must match the length of this list.
    static constexpr UINT32 kValid[] = {0, P, P | S, P | S | R, P | R};
    return kValid[Below(5)];
  }

  // The capsule update instances answer at random; a boot service fails now
  // and then.
  void ShuffleUpdateProtocol() {
    // These answers stay in place until the next shuffle, so an immediate call, which does not
    // shuffle, runs with those of an earlier step.
    for (CapsuleUpdateInstance *Each : Updates) {
      Each->PrepareStatus = OneIn(5) ? AnyError() : EFI_SUCCESS;
      Each->SubmitStatus = OneIn(5) ? AnyError() : EFI_SUCCESS;
      Each->QueryStatus = OneIn(4) ? AnyError() : EFI_SUCCESS;
      Each->StageStatus[CAPSULE_UPDATE_STAGE_DONE] = OneIn(6) ? AnyError() : EFI_SUCCESS;
      Each->QuerySize = Random();
    }
    if (OneIn(25)) fw.FailCall("LocateHandleBuffer", 1, EFI_OUT_OF_RESOURCES);
    // The number picks which call of that name fails, here the first or the second. If the step
    // makes fewer calls, nothing fails.
    if (OneIn(25)) fw.FailCall("HandleProtocol", 1 + Below(2), EFI_UNSUPPORTED);
  }

  EFI_STATUS Persistent() {
    // The first capsule always has P, so every flag mix here is a valid one. Sizes run from 28,
    // the bare header record, to 627 bytes, and up to three more capsules of any valid kind
    // follow.
    std::vector<CapsuleBytes> Capsules = {Capsule(P | (OneIn(4) ? 0 : S) | (OneIn(3) ? R : 0), 28 + Below(600))};
    for (unsigned Count = Below(4); Count > 0; Count--) Capsules.push_back(Capsule(AnyValidFlags(), 28 + Below(600)));
    Service->SaveStatus = OneIn(8) ? AnyError() : EFI_SUCCESS;
    ShuffleUpdateProtocol();
    // Counts a refusal as soon as it is set up, whether or not the call gets as far as the save.
    Injected += Service->SaveStatus != EFI_SUCCESS;
    // The status is not judged, as the random failures allow several outcomes; what matters is the
    // accounting that Step does afterwards.
    return CallUpdateCapsule(HeaderArray(Capsules), kScatterGather);
  }

  EFI_STATUS Immediate() {
    std::vector<CapsuleBytes> Capsules;
    for (unsigned Count = 1 + Below(2); Count > 0; Count--) {
      // Only the first capsule is sure to have no flags. One in six is exactly 28 bytes long; the
      // others reach 6028, so that copies of one page and of two both occur.
      Capsules.push_back(Capsule(Capsules.empty() ? 0 : AnyValidFlags(), 28 + (OneIn(6) ? 0 : 1 + Below(6000))));
    }
    unsigned Calls = static_cast<unsigned>(Capsules.size());
    bool Corrupted = OneIn(10);
    if (Corrupted) fw.dxe.SetProcessFirmwareVolumeStatus(kVolumeCorrupted);
    if (OneIn(15)) fw.FailCall("AllocatePages", 1 + Below(Calls), EFI_OUT_OF_RESOURCES);
    // The range is twice the number of capsules: with two of them, any of the first four
    // SetVariable calls may be the one that fails.
    if (OneIn(15)) fw.FailCall("SetVariable", 1 + Below(2 * Calls), EFI_DEVICE_ERROR);
    if (OneIn(15)) fw.FailCall("ProcessFirmwareVolume", 1 + Below(Calls), EFI_DEVICE_ERROR);
    Injected += Corrupted;
    EFI_STATUS Status = CallUpdateCapsule(HeaderArray(Capsules), kScatterGather);
    // This status is set on the DXE core itself and not through FailCall, so it is put back here;
    // otherwise later steps would meet corrupted volumes that Injected never counted.
    fw.dxe.SetProcessFirmwareVolumeStatus(EFI_SUCCESS);
    return Status;
  }

  EFI_STATUS Query() {
    std::vector<CapsuleBytes> Capsules;
    // In about a third of the queries every capsule has no flags; the others mix all valid kinds.
    bool AnyPersistent = !OneIn(3);
    for (unsigned Count = 1 + Below(4); Count > 0; Count--) {
      Capsules.push_back(Capsule(AnyPersistent ? AnyValidFlags() : 0, 28 + Below(600)));
    }
    ShuffleUpdateProtocol();
    UINT64 Maximum = 0;
    EFI_RESET_TYPE Reset = EfiResetCold;
    EFI_STATUS Status = CallQueryCapsuleCapabilities(HeaderArray(Capsules), &Maximum, &Reset);
    EXPECT_TRUE(Status == EFI_SUCCESS || Status == EFI_UNSUPPORTED) << Status;
    return Status;
  }

  // Calls every service refuses before doing anything.
  EFI_STATUS Invalid() {
    std::vector<CapsuleBytes> Capsules = {Capsule(P | S, 100), Capsule(0, 100)};
    // The array is built while both capsules are still valid. The cases below edit the headers in
    // place, and the call sees the edits through these pointers.
    std::vector<EFI_CAPSULE_HEADER *> Headers = HeaderArray(Capsules);
    EFI_PHYSICAL_ADDRESS ScatterGather = kScatterGather;
    switch (Below(6)) {
      case 0:
        Headers.clear();
        break;
      case 1:
        HeaderOf(Capsules[1])->Flags = OneIn(2) ? S : R;
        break;
      case 2:
        // Both images are 100 bytes, so a HeaderSize of 101 to 1100 always claims more than the
        // capsule holds.
        HeaderOf(Capsules[Below(2)])->HeaderSize = 101 + Below(1000);
        break;
      case 3:
        // 0 to 27 bytes, less than the 28-byte header record.
        HeaderOf(Capsules[Below(2)])->CapsuleImageSize = Below(28);
        break;
      case 4:
        ScatterGather = 0;
        break;
      default:
        Headers[1] = nullptr;
        break;
    }
    EFI_STATUS Status = CallUpdateCapsule(Headers, ScatterGather);
    EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
    return Status;
  }

  EFI_STATUS AnyCall() {
    // Out of 20, 8 draws go to persistent updates, 4 to immediate ones, 6 to queries and 2 to
    // invalid calls. Over the 10995 steps that make a call, that is roughly 4400, 2200, 3300 and
    // 1100.
    unsigned Choice = Below(20);
    if (Choice < 8) return Persistent();
    if (Choice < 12) return Immediate();
    if (Choice < 18) return Query();
    return Invalid();
  }

  // What one step added must be one of the kinds the design keeps; nothing
  // it found may have gone.
  void Account(bool ReadyToBoot, unsigned Step) {
    std::vector<Allocation> Now = fw.memory.Allocations();
    AllocationChange Change = CompareAllocations(Current, Now);
    // Moved on before the checks, so each step answers only for its own changes.
    Current = std::move(Now);
    ASSERT_TRUE(Change.Gone.empty()) << "step " << Step << " freed 0x" << std::hex << Change.Gone[0].Address;
    for (const Allocation &Added : Change.Added) {
      if (ReadyToBoot) {
        ASSERT_FALSE(Added.IsPool) << "step " << Step;
        ASSERT_EQ(Added.Type, EfiRuntimeServicesData) << "step " << Step;
        std::vector<EFI_CONFIGURATION_TABLE> Entries = fw.tables.Entries();
        // The table must start at the first byte of the added pages. Pages left behind by a table
        // whose installation failed match no entry and are reported here.
        ASSERT_TRUE(std::any_of(Entries.begin(), Entries.end(),
                                [&](const auto &Entry) { return AddressOfTable(Entry) == Added.Address; }))
            << "step " << Step << ": table pages kept without an installed table";
        KeptTables++;
      } else {
        std::vector<CallRecord> Offered = fw.log.Named("ProcessFirmwareVolume");
        ASSERT_TRUE(std::any_of(Offered.begin(), Offered.end(),
                                [&](const CallRecord &Call) {
                                  // The address must be the one offered, and the size must be the
                                  // volume's rounded up to whole pages: 5000 bytes explain an
                                  // allocation of 8192 and no other.
                                  return Call.Args[0] == Added.Address &&
                                         Added.Size == EFI_SIZE_TO_PAGES(Call.Args[1]) * EFI_PAGE_SIZE;
                                }))
            << "step " << Step << " left 0x" << std::hex << Added.Address << std::dec << " (" << Added.Size
            << " bytes) that no volume offered to the DXE core explains";
        ASSERT_EQ(Added.Type, EfiBootServicesData);
        KeptVolumes++;
      }
      Kept.push_back(Added);
    }
  }
  static uint64_t AddressOfTable(const EFI_CONFIGURATION_TABLE &Entry) {
    return reinterpret_cast<uint64_t>(Entry.VendorTable);
  }

  void Step(unsigned Index, bool ReadyToBoot) {
    if (ReadyToBoot) {
      if (OneIn(2)) fw.FailCall("InstallConfigurationTable", 1 + Below(3), EFI_OUT_OF_RESOURCES);
      fw.SignalReadyToBoot();
    } else {
      AnyCall();
    }
    // Failures that were set up but not reached are dropped so they cannot strike a later step.
    // The log is cleared only after Account, which looks up this step's offered volumes in it.
    fw.failures.Clear();
    Account(ReadyToBoot, Index);
    fw.log.Clear();
  }

  std::vector<EFI_EVENT> OpenEvents() const {
    std::vector<EFI_EVENT> Handles;
    for (const EventInfo &Each : fw.events.OpenEvents()) Handles.push_back(Each.Handle);
    // Sorted so that two snapshots compare equal whatever order the events are listed in.
    std::sort(Handles.begin(), Handles.end());
    return Handles;
  }
  // The five events the driver keeps open; the host build's globals also
  // say which.
  void ExpectLongLivedEvents(const std::vector<EFI_EVENT> &Open) const {
    EXPECT_EQ(Open.size(), 5u);
    if (!InternalsVisible()) return;
    std::vector<EFI_EVENT> Handles = {DriverGlobals.VirtualAddressChangeEvent, DriverGlobals.ExitBootServicesEvent,
                                      DriverGlobals.RuntimeAddressChangeEvent,
                                      DriverGlobals.PersistBufferAddressChangeEvent, DriverGlobals.ReadyToBootEvent};
    std::sort(Handles.begin(), Handles.end());
    EXPECT_EQ(Open, Handles);
  }
  // The persist buffer: the one 0x41000-byte runtime pool.
  uint64_t PersistBuffer() const {
    for (const Allocation &Each : Kept) {
      if (Each.IsPool && Each.Size == 0x41000) return Each.Address;
    }
    return 0;
  }

  // A fixed seed repeats the same sequence on each run, so a step number in a failure message can
  // be reached again with the same build.
  std::mt19937 Random{20261222};
  PlatformServiceProvider *Service = nullptr;
  std::vector<CapsuleUpdateInstance *> Updates;
  std::vector<Allocation> Kept;
  std::vector<Allocation> Current;  // as the last step left it
  unsigned Injected = 0, KeptVolumes = 0, KeptTables = 0;
};

TEST_F(LeakAccountingTest, EntryKeepsOnlyThePersistBufferAndTheLongModeAreas) {
  std::optional<StoredVariable> LongMode = fw.variables.Find(u"CapsuleLongModeBuffer", kCapsuleVariableGuid);
  ASSERT_TRUE(LongMode.has_value());
  ASSERT_EQ(LongMode->Data.size(), 24u);
  ASSERT_NE(PersistBuffer(), 0u);
  if (InternalsVisible()) EXPECT_EQ(PersistBuffer(), reinterpret_cast<uint64_t>(DriverGlobals.PersistBuffer));
  // The variable's first two 64-bit values are the addresses of the long-mode areas. With the
  // persist buffer they make exactly three allocations, and a fourth would fail the comparison
  // below.
  std::vector<uint64_t> Expected = {PersistBuffer(), ReadLe64(LongMode->Data, 0), ReadLe64(LongMode->Data, 8)};
  std::sort(Expected.begin(), Expected.end());
  std::vector<uint64_t> Found;
  for (const Allocation &Each : Kept) {
    Found.push_back(Each.Address);
    // The pool must be runtime services data, and the page allocations ACPI NVS memory.
    EXPECT_EQ(Each.Type, Each.IsPool ? EfiRuntimeServicesData : EfiACPIMemoryNVS);
  }
  EXPECT_EQ(Found, Expected);
  ExpectLongLivedEvents(OpenEvents());
}

TEST_F(LeakAccountingTest, TenThousandMixedCallsLeaveOnlyWhatTheDesignKeeps) {
  const std::vector<EFI_EVENT> Events = OpenEvents();
  ExpectLongLivedEvents(Events);
  ASSERT_FALSE(HasFailure());
  for (unsigned Index = 0; Index < kCalls; Index++) {
    Step(Index, (Index + 1) % kReadyToBootEvery == 0);
    // A failed ASSERT inside Account returns only from Account, so the loop has to check and stop
    // by itself.
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(OpenEvents(), Events) << "step " << Index;
  }
  fw.ExitBootServices();
  ASSERT_EQ(fw.SetVirtualAddressMap(), EFI_SUCCESS);
  // Numbering continues from 10000, which tells runtime steps from boot-time ones in messages.
  // Open events are compared once after this loop instead of at each step.
  for (unsigned Index = kCalls; Index < kCalls + kRuntimeCalls; Index++) {
    Step(Index, false);
    ASSERT_FALSE(HasFatalFailure());
  }

  // Kept is in the order the steps added to it, so it is put in address order before the
  // comparison.
  std::sort(Kept.begin(), Kept.end(), [](const auto &A, const auto &B) { return A.Address < B.Address; });
  AllocationChange Left = CompareAllocations(Kept, fw.memory.Allocations());
  EXPECT_TRUE(Left.Gone.empty() && Left.Added.empty());
  EXPECT_EQ(OpenEvents(), Events);
  // The mix reached what it is meant to: offered volumes, published tables,
  // refused saves and volumes.
  EXPECT_GT(KeptVolumes, 1000u);
  EXPECT_GE(KeptTables, 2u);
  // About one save in eight and one immediate call in ten count, which comes to some 770 over the
  // run, well clear of this limit.
  EXPECT_GT(Injected, 200u);
}

}  // namespace
}  // namespace robustness
