#include "life_checks.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>

#include "simfw/guid_util.h"

namespace robustness {

using namespace simfw;

namespace {

// Values as published, not taken from the driver's headers.
// 5053697E-2CBC-4819-90D9-0580DEEE5754
constexpr EFI_GUID kCapsuleArchGuid = {0x5053697E, 0x2CBC, 0x4819, {0x90, 0xD9, 0x05, 0x80, 0xDE, 0xEE, 0x57, 0x54}};
// 60FF8964-E906-41D0-AFED-F241E974E08E
constexpr EFI_GUID kReadyToLockGuid = {0x60FF8964, 0xE906, 0x41D0, {0xAF, 0xED, 0xF2, 0x41, 0xE9, 0x74, 0xE0, 0x8E}};
// 589F4B42-A905-11E0-8264-0800200C9A66
constexpr EFI_GUID kPlatformServiceGuid = {
    0x589F4B42, 0xA905, 0x11E0, {0x82, 0x64, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66}};
constexpr uint64_t kSaveCapsules = 0x30001;
constexpr uint64_t kStageDone = 9;
constexpr uint64_t kPersistBufferSize = 0x41000;
constexpr size_t kHeaderSize = 28;
constexpr size_t kGroupHeaderSize = 12;

std::string Describe(const Allocation &Each) {
  std::ostringstream Text;
  Text << (Each.IsPool ? "pool" : "pages") << " of type " << Each.Type << ", 0x" << std::hex << Each.Size
       << " bytes at 0x" << Each.Address;
  return Text.str();
}

std::vector<EFI_EVENT> OpenHandles(const Firmware &Fw) {
  std::vector<EFI_EVENT> Handles;
  for (const EventInfo &Each : Fw.events.OpenEvents()) Handles.push_back(Each.Handle);
  return Handles;
}

bool HoldsATable(const Firmware &Fw, const Allocation &Pages) {
  for (const EFI_CONFIGURATION_TABLE &Table : Fw.tables.Entries()) {
    const uint64_t Address = reinterpret_cast<uint64_t>(Table.VendorTable);
    if (Address >= Pages.Address && Address < Pages.Address + Pages.Size) return true;
  }
  return false;
}

const std::vector<CallRecord> &Calls(const Firmware &Fw) { return Fw.log.All(); }

// A copy once handed to the DXE core stays, whatever it answered.
bool IsOfferedVolume(const Firmware &Fw, const Allocation &Pages) {
  return std::any_of(Calls(Fw).begin(), Calls(Fw).end(), [&](const CallRecord &Call) {
    return Call.Name == "ProcessFirmwareVolume" && Call.Args[0] == Pages.Address;
  });
}

// What a refused release named, when the bad answer was that refusal.
std::optional<uint64_t> RefusedRelease(const Firmware &Fw, std::optional<size_t> InjectedAt) {
  if (!InjectedAt || !EFI_ERROR(Calls(Fw)[*InjectedAt].Status)) return std::nullopt;
  const CallRecord &Call = Calls(Fw)[*InjectedAt];
  if (Call.Name != "FreePool" && Call.Name != "FreePages" && Call.Name != "CloseEvent") return std::nullopt;
  return Call.Args[0];
}

// The event registered for Protocol's arrival, if any.
std::optional<EFI_EVENT> RegisteredFor(const Firmware &Fw, const EFI_GUID &Protocol, size_t *At) {
  const std::vector<CallRecord> &All = Calls(Fw);
  for (size_t Index = 0; Index < All.size(); Index++) {
    const CallRecord &Call = All[Index];
    if (Call.Name == "RegisterProtocolNotify" && Call.Guids.count(0) != 0 && Call.Guids.at(0) == Protocol) {
      *At = Index;
      return reinterpret_cast<EFI_EVENT>(Call.Args[1]);
    }
  }
  return std::nullopt;
}

// The capsules of a block by GUID, each run as it lies.
std::map<EFI_GUID, std::pair<UINT32, std::vector<uint8_t>>> RunsOf(const std::vector<uint8_t> &Block) {
  std::map<EFI_GUID, std::pair<UINT32, std::vector<uint8_t>>> Runs;
  size_t Offset = 0;
  while (Block.size() - Offset >= kHeaderSize) {
    EFI_GUID Guid;
    UINT32 Size;
    std::memcpy(&Guid, Block.data() + Offset, sizeof(Guid));
    std::memcpy(&Size, Block.data() + Offset + 24, sizeof(Size));
    if (Size < kHeaderSize || Size > Block.size() - Offset) break;
    auto &Run = Runs[Guid];
    Run.first++;
    Run.second.insert(Run.second.end(), Block.begin() + Offset, Block.begin() + Offset + Size);
    Offset += Size;
  }
  return Runs;
}

}  // namespace

BootBaseline TakeBaseline(const Firmware &Fw) {
  return {Fw.memory.Allocations(), OpenHandles(Fw), Fw.protocols.HandlesWith(kCapsuleArchGuid).size(),
          reinterpret_cast<uint64_t>(Fw.RuntimeServices()->UpdateCapsule),
          reinterpret_cast<uint64_t>(Fw.RuntimeServices()->QueryCapsuleCapabilities)};
}

CallWindow OpenWindow(const Firmware &Fw) { return {Calls(Fw).size()}; }

void CheckVolumeHandedOver(const Firmware &Fw, CallWindow Window, const std::vector<uint8_t> &Body,
                           std::vector<Finding> &Findings) {
  bool Accepted = false;
  bool Dispatched = false;
  for (size_t Index = Window.Begin; Index < Calls(Fw).size(); Index++) {
    const CallRecord &Call = Calls(Fw)[Index];
    if (Call.Name == "ProcessFirmwareVolume" && Call.Status == 0 && Call.Args[1] == Body.size()) Accepted = true;
    if (Call.Name == "Dispatch" && Accepted) Dispatched = true;
  }
  bool Held = std::any_of(Fw.dxe.Volumes().begin(), Fw.dxe.Volumes().end(), [&](const FirmwareVolume &Volume) {
    return Volume.Bytes == Body && Volume.Handle != nullptr;
  });
  if (!Accepted || !Held || !Dispatched) {
    Findings.push_back({Breach::FailureAsSuccess, "an immediate set: success, but its volume was not handed over"});
  }
}

bool TakenByUpdateInstance(const Firmware &Fw, CallWindow Window, const CapsuleUpdateInstance &Update,
                           const std::vector<EFI_CAPSULE_HEADER *> &Array) {
  std::optional<uint64_t> Submitted;  // the instance whose submission succeeded, awaiting its closing stage
  for (size_t Index = Window.Begin; Index < Calls(Fw).size(); Index++) {
    const CallRecord &Call = Calls(Fw)[Index];
    if (Call.Name == "CapsuleUpdate.SubmitCapsules") {
      Submitted.reset();
      if (!EFI_ERROR(Call.Status) && Call.Args[2] == Array.size()) {
        Submitted = Call.Args[0];
      }
    } else if (Call.Name == "CapsuleUpdate.SetStage" && Submitted && Call.Args[0] == *Submitted &&
               Call.Args[1] == kStageDone) {
      if (!EFI_ERROR(Call.Status)) return !Update.Submissions.empty() && Update.Submissions.back() == Array;
      Submitted.reset();
    }
  }
  return false;
}

bool SaveAcceptedIn(const Firmware &Fw, CallWindow Window) {
  for (size_t Index = Window.Begin; Index < Calls(Fw).size(); Index++) {
    const CallRecord &Call = Calls(Fw)[Index];
    if (Call.Name == "PlatformService.Invoke" && Call.Args[0] == kSaveCapsules && !EFI_ERROR(Call.Status)) return true;
  }
  return false;
}

void CheckNothingLeftBehind(const Firmware &Fw, const BootBaseline &Before, bool Tables,
                            std::optional<size_t> InjectedAt, std::vector<Finding> &Findings) {
  const std::optional<uint64_t> Refused = RefusedRelease(Fw, InjectedAt);
  AllocationChange Change = CompareAllocations(Before.Allocations, Fw.memory.Allocations());
  for (const Allocation &Each : Change.Gone) {
    Findings.push_back({Breach::LeftBehind, "the firmware's " + Describe(Each) + " was freed"});
  }
  unsigned PersistBuffers = 0;
  for (const Allocation &Each : Change.Added) {
    const bool PersistBuffer = Each.IsPool && Each.Type == EfiRuntimeServicesData && Each.Size == kPersistBufferSize &&
                               PersistBuffers++ == 0;
    const bool LongModeArea = !Each.IsPool && Each.Type == EfiACPIMemoryNVS;
    const bool Offered = !Each.IsPool && IsOfferedVolume(Fw, Each);
    const bool Published = Tables && !Each.IsPool && Each.Type == EfiRuntimeServicesData && HoldsATable(Fw, Each);
    if (!PersistBuffer && !LongModeArea && !Offered && !Published && Refused != Each.Address) {
      Findings.push_back({Breach::LeftBehind, Describe(Each) + " left allocated"});
    }
  }
}

void CheckEntryUndone(const Firmware &Fw, const BootBaseline &Before, std::vector<Finding> &Findings) {
  if (OpenHandles(Fw) != Before.OpenEvents) {
    Findings.push_back({Breach::LeftBehind, "a failed entry left an event of its own open"});
  }
  if (Fw.protocols.HandlesWith(kCapsuleArchGuid).size() != Before.CapsuleArchHandles) {
    Findings.push_back({Breach::LeftBehind, "a failed entry left the capsule architectural protocol installed"});
  }
  if (reinterpret_cast<uint64_t>(Fw.RuntimeServices()->UpdateCapsule) != Before.UpdateCapsule ||
      reinterpret_cast<uint64_t>(Fw.RuntimeServices()->QueryCapsuleCapabilities) != Before.QueryCapsuleCapabilities) {
    Findings.push_back({Breach::LeftBehind, "a failed entry left its services in the runtime services table"});
  }
  AllocationChange Change = CompareAllocations(Before.Allocations, Fw.memory.Allocations());
  for (const Allocation &Each : Change.Added) {
    if (Each.IsPool || Each.Type != EfiACPIMemoryNVS) {
      Findings.push_back({Breach::LeftBehind, "a failed entry left " + Describe(Each)});
    }
  }
}

void CheckEvents(const Firmware &Fw, std::optional<size_t> InjectedAt, std::vector<Finding> &Findings) {
  std::map<uint64_t, unsigned> Closes;
  for (const CallRecord &Call : Calls(Fw)) {
    if (Call.Name == "CloseEvent" && ++Closes[Call.Args[0]] == 2) {
      Findings.push_back({Breach::LeftBehind, "an event closed twice"});
    }
    if (Call.Name == "RegisterProtocolNotify" && EFI_ERROR(Call.Status) &&
        Fw.events.IsOpen(reinterpret_cast<EFI_EVENT>(Call.Args[1]))) {
      Findings.push_back({Breach::LeftBehind, "an event whose registration was refused is still open"});
    }
  }
  // The ready-to-lock handler closes its event once it has stored the
  // variable.
  size_t RegisteredAt = 0;
  std::optional<EFI_EVENT> ReadyToLock = RegisteredFor(Fw, kReadyToLockGuid, &RegisteredAt);
  const bool Stored = std::any_of(Calls(Fw).begin(), Calls(Fw).end(), [](const CallRecord &Call) {
    return Call.Name == "SetVariable" && Call.Texts.count(0) != 0 && Call.Texts.at(0) == u"CapsuleLongModeBuffer";
  });
  const std::optional<uint64_t> Refused = RefusedRelease(Fw, InjectedAt);
  if (ReadyToLock && Stored && Fw.events.IsOpen(*ReadyToLock) && Refused != reinterpret_cast<uint64_t>(*ReadyToLock)) {
    Findings.push_back({Breach::LeftBehind, "the ready-to-lock event is still open after its work"});
  }
  // The arrival notification closes its event once the service is found.
  std::optional<EFI_EVENT> Arrival = RegisteredFor(Fw, kPlatformServiceGuid, &RegisteredAt);
  if (!Arrival || !Fw.events.IsOpen(*Arrival) || Refused == reinterpret_cast<uint64_t>(*Arrival)) return;
  for (size_t Index = RegisteredAt; Index < Calls(Fw).size(); Index++) {
    const CallRecord &Call = Calls(Fw)[Index];
    if (Call.Name == "LocateProtocol" && Index != InjectedAt && Call.Status == 0 && Call.Guids.count(0) != 0 &&
        Call.Guids.at(0) == kPlatformServiceGuid) {
      Findings.push_back({Breach::LeftBehind, "the platform service's arrival event is still open once it was found"});
      return;
    }
  }
}

void CheckNamedHandles(const Firmware &Fw, std::optional<size_t> InjectedAt, std::vector<Finding> &Findings) {
  // Each service and the argument that names what the driver holds.
  static const std::map<std::string, size_t> Named = {
      {"FreePool", 0}, {"FreePages", 0}, {"CloseEvent", 0}, {"SignalEvent", 0}, {"RegisterProtocolNotify", 1}};
  for (size_t Index = 0; Index < Calls(Fw).size(); Index++) {
    const CallRecord &Call = Calls(Fw)[Index];
    auto Found = Named.find(Call.Name);
    if (Found != Named.end() && Index != InjectedAt && EFI_ERROR(Call.Status)) {
      std::ostringstream Text;
      Text << Call.Name << " of 0x" << std::hex << Call.Args[Found->second]
           << " refused: the driver named what it did not hold";
      Findings.push_back({Breach::LeftBehind, Text.str()});
    }
  }
}

void CheckPublishedOnlyWhatWasKept(const Firmware &Fw, const std::optional<std::vector<uint8_t>> &Kept,
                                   const std::vector<EFI_GUID> &Guids, std::vector<Finding> &Findings) {
  auto Runs = Kept ? RunsOf(*Kept) : decltype(RunsOf({})){};
  for (const EFI_GUID &Guid : Guids) {
    const uint8_t *Table = static_cast<const uint8_t *>(Fw.tables.Find(Guid));
    if (Table == nullptr) continue;
    auto Run = Runs.find(Guid);
    if (Run == Runs.end()) {
      Findings.push_back({Breach::FailureAsSuccess, "a table published under " + GuidToText(Guid) + ", never kept"});
      continue;
    }
    UINT32 Number;
    UINT64 Start;
    std::memcpy(&Number, Table, sizeof(Number));
    std::memcpy(&Start, Table + 4, sizeof(Start));
    if (Number != Run->second.first || Start != reinterpret_cast<uint64_t>(Table) + kGroupHeaderSize ||
        std::memcmp(Table + kGroupHeaderSize, Run->second.second.data(), Run->second.second.size()) != 0) {
      Findings.push_back({Breach::FailureAsSuccess, "the table under " + GuidToText(Guid) + " is not what was kept"});
    }
  }
}

}  // namespace robustness
