/*
 * Assembles the simulated firmware: it builds and seals the system, boot, runtime and DXE tables,
 * publishes the HOB list and installs provider protocols on request. Service functions carry no
 * context, so they find the one live instance through Current. A run moves one way, from boot time
 * through ExitBootServices to SwitchToVirtual, and Admit uses that state to refuse boot services
 * that come too late. Table contents are covered by a CRC, so a change to a sealed table must be
 * followed by SealTable.
 */
#include "firmware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "hob_list.h"
#include "service_tables.h"
#include "table_crc.h"

namespace simfw {

static constexpr UINT64 kSystemTableSignature = 0x5453595320494249ULL;  // "IBI SYST"
static constexpr UINT32 kFirmwareRevision = 1;
static constexpr char16_t kVendor[] = u"Simulated firmware";
// The protocol the image handle carries (the fixture's own GUID).
static constexpr EFI_GUID kSimulatedImageGuid = {
    0x6D0E3A97, 0x41B2, 0x4C58, {0xB3, 0x6A, 0x0F, 0x92, 0x7C, 0xD4, 0x15, 0xE8}};

static Firmware *CurrentFirmware = nullptr;

Firmware &Firmware::Current() {
  if (CurrentFirmware == nullptr) {
    std::fprintf(stderr, "simfw: a service was called with no firmware\n");
    std::abort();
  }
  return *CurrentFirmware;
}

Firmware::Firmware() : Boot(std::make_unique<EFI_BOOT_SERVICES>()), Dxe(std::make_unique<DXE_SERVICES>()) {
  if (CurrentFirmware != nullptr) {
    std::fprintf(stderr, "simfw: only one firmware at a time\n");
    std::abort();
  }
  CurrentFirmware = this;
  BuildTables();
  Image = protocols.InstallOnNewHandle(kSimulatedImageGuid, nullptr);
  tables.Install(&DXE_SERVICES_TABLE_GUID, Dxe.get());
  SetHobList(DefaultHobList());
}

// Makes room for the next firmware; until one is built, Current aborts.
Firmware::~Firmware() { CurrentFirmware = nullptr; }

void Firmware::BuildTables() {
  FillBootServices(*Boot);
  SealTable(Boot->Hdr);
  FillRuntimeServices(*Runtime);
  SealTable(Runtime->Hdr);
  FillDxeServices(*Dxe);
  SealTable(Dxe->Hdr);
  // The vendor string goes into the arena because RevokeBootTimeView shifts only addresses that
  // the arena contains.
  CHAR16 *Vendor = static_cast<CHAR16 *>(arena.Allocate(sizeof(kVendor)));
  std::memcpy(Vendor, kVendor, sizeof(kVendor));
  System->Hdr = {kSystemTableSignature, kDefaultRevision, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  System->FirmwareVendor = Vendor;
  System->FirmwareRevision = kFirmwareRevision;
  System->RuntimeServices = Runtime;
  System->BootServices = Boot.get();
  SealTable(System->Hdr);
}

void Firmware::SetSystemTableRevision(UINT32 Revision) {
  SystemTable()->Hdr.Revision = Revision;
  SealTable(SystemTable()->Hdr);
}

void Firmware::SetHobList(const std::vector<uint8_t> &Bytes) {
  // Rounds up to whole 8-byte words, which keeps the list aligned and pads it with zeros: 9 bytes
  // take (9 + 7) / 8 = 2 words.
  Hobs.assign((Bytes.size() + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
  std::copy(Bytes.begin(), Bytes.end(), reinterpret_cast<uint8_t *>(Hobs.data()));
  // Installed again on each call, since assign may have moved the buffer and the table entry would
  // keep the old address.
  tables.Install(&HOB_LIST_GUID, Hobs.data());
}

bool Firmware::CheckAvailable(const char *Service, Availability When) {
  if (When == Availability::BootTime && state.BootServicesExited) {
    ADD_FAILURE() << Service << " called after ExitBootServices";
    return false;
  }
  return true;
}

std::optional<FailureRules::Injection> Firmware::Admit(const char *Service, Availability When) {
  // Returns before OnCall, so a refused call does not use up a failure rule's count.
  if (!CheckAvailable(Service, When)) return FailureRules::Injection{EFI_UNSUPPORTED, false};
  return failures.OnCall(Service);
}

void Firmware::ExitBootServices() {
  log.Add("ExitBootServices", {});
  if (state.BootServicesExited) {
    ADD_FAILURE() << "ExitBootServices twice";
    return;
  }
  // Signalled while the flag is still false, so the notifications can use boot services; after the
  // next line CheckAvailable refuses them.
  events.SignalGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
  state.BootServicesExited = true;
  System->BootServices = nullptr;
  SealTable(System->Hdr);
}

EFI_STATUS Firmware::SetVirtualAddressMap() {
  // Calls through the table entry, so a function that a driver has put there runs as it would for
  // an OS.
  return Runtime->SetVirtualAddressMap(0, memory.DescriptorSize(), 1, nullptr);
}

// Order is taken by value because it gets sorted. {2, 0, 1} becomes {0, 1, 2} and passes, while
// {0, 0, 1} fails at index 1. {0, 1} with a Count of 3 gets through the loop and fails on the
// size.
static bool IsPermutationOf(std::vector<size_t> Order, size_t Count) {
  std::sort(Order.begin(), Order.end());
  for (size_t Index = 0; Index < Order.size(); Index++) {
    if (Order[Index] != Index) return false;
  }
  return Order.size() == Count;
}

// Order[i] picks the i-th notification to run among the members in creation
// order; one closed by an earlier notification does not run.
EFI_STATUS Firmware::SwitchToVirtual() {
  if (!state.BootServicesExited || state.Virtual) {
    ADD_FAILURE() << "SetVirtualAddressMap before ExitBootServices or twice";
    return EFI_UNSUPPORTED;
  }
  // A snapshot, so the positions in Order keep their meaning when a notification closes or creates
  // events.
  std::vector<EventInfo> Members = events.GroupMembers(EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE);
  std::vector<size_t> Order = ChangeOrder;
  if (Order.empty()) {
    Order.resize(Members.size());
    std::iota(Order.begin(), Order.end(), 0);
  }
  if (!IsPermutationOf(Order, Members.size())) {
    ADD_FAILURE() << "the order must be a permutation of the " << Members.size() << " address-change events";
    return EFI_INVALID_PARAMETER;
  }
  state.SwitchingToVirtual = true;
  // The notifications run before the images are relocated and before the boot-time view goes, so
  // they can still use boot-time addresses. Virtual turns true only when all of them are done.
  for (size_t Position : Order) events.RunNow(Members[Position].Handle);
  state.SwitchingToVirtual = false;
  state.Virtual = true;
  if (conversion.MovesToSecondView()) {
    for (const auto &Relocate : RuntimeImages) Relocate(static_cast<int64_t>(RuntimeArena::kVirtualOffset));
  }
  if (!KeepBootTimeView && conversion.MovesToSecondView()) RevokeBootTimeView();
  return EFI_SUCCESS;
}

// What the OS finds afterwards: a system table whose runtime pointers name
// the second view, and no boot-time view of runtime memory at all.
void Firmware::RevokeBootTimeView() {
  // Addresses outside the arena, such as those of functions in the test binary, come back
  // unchanged.
  auto MovedAddress = [this](uint64_t Address) {
    return arena.Contains(Address) ? Address + RuntimeArena::kVirtualOffset : Address;
  };
  auto Moved = [&](auto *Pointer) {
    return reinterpret_cast<decltype(Pointer)>(MovedAddress(reinterpret_cast<uint64_t>(Pointer)));
  };
  // Only the pointer inside the system table moves. The member Runtime keeps its boot-time
  // address, which the steps below still use to reach the table.
  System->RuntimeServices = Moved(System->RuntimeServices);
  System->ConfigurationTable = Moved(System->ConfigurationTable);
  System->FirmwareVendor = Moved(System->FirmwareVendor);
  SealTable(System->Hdr);
  // Services a loaded runtime image installed move with it.
  uint64_t Entries[(sizeof(EFI_RUNTIME_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(uint64_t)];
  // Treats everything after the header as an array of 8-byte entries, so each service pointer is
  // checked without naming it.
  std::memcpy(Entries, &Runtime->Hdr + 1, sizeof(Entries));
  bool AnyMoved = false;
  for (uint64_t &Entry : Entries) {
    AnyMoved |= MovedAddress(Entry) != Entry;
    Entry = MovedAddress(Entry);
  }
  if (AnyMoved) {
    std::memcpy(&Runtime->Hdr + 1, Entries, sizeof(Entries));
    SealTable(Runtime->Hdr);
  }
  // Has to come last: the writes above go through boot-time addresses.
  arena.RevokeBootTimeView();
}

void Firmware::SignalReadyToBoot() {
  // Logged before the signal, so calls made by the notifications follow this entry.
  log.Add("SignalReadyToBoot", {});
  events.SignalGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
}

PlatformServiceProvider &Firmware::InstallPlatformService() {
  EXPECT_EQ(Platform, nullptr) << "one platform service per firmware";
  Platform = std::make_unique<PlatformServiceProvider>(arena);
  Platform->Handle = protocols.InstallOnNewHandle(PLATFORM_SERVICE_PROTOCOL_GUID, Platform->Interface());
  return *Platform;
}

CapsuleUpdateInstance &Firmware::InstallCapsuleUpdate() {
  // Each instance has its own allocation, so its address holds when the vector grows. Both the
  // installed interface pointer and the comparison in CapsuleUpdateFor depend on that. The Id is
  // the size before the push plus one, so the first instance gets 1.
  CapsuleUpdates.push_back(std::make_unique<CapsuleUpdateInstance>(CapsuleUpdates.size() + 1));
  CapsuleUpdateInstance &Instance = *CapsuleUpdates.back();
  Instance.Handle = protocols.InstallOnNewHandle(CAPSULE_UPDATE_PROTOCOL_GUID, &Instance.Protocol);
  return Instance;
}

CapsuleUpdateInstance *Firmware::CapsuleUpdateFor(const CAPSULE_UPDATE_PROTOCOL *This) const {
  for (const auto &Each : CapsuleUpdates) {
    if (&Each->Protocol == This) return Each.get();
  }
  return nullptr;
}

LockBoxProvider &Firmware::InstallSmmCommunication() {
  EXPECT_EQ(LockBox, nullptr) << "one SMM communication protocol per firmware";
  LockBox = std::make_unique<LockBoxProvider>();
  LockBox->Handle = protocols.InstallOnNewHandle(EFI_SMM_COMMUNICATION_PROTOCOL_GUID, &LockBox->Protocol);
  return *LockBox;
}

EFI_HANDLE Firmware::InstallSmmReadyToLock() {
  return protocols.InstallOnNewHandle(EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, &ReadyToLockInterface);
}

}  // namespace simfw
