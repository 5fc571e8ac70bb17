// The simulated firmware: the system table and its service tables, wired to
// the components below, plus what the platform does around the driver (exit
// boot services, the switch to virtual addressing, ready-to-boot) and the
// providers a test may install. One firmware is current at a time; the
// service entry points dispatch to it.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "address_conversion.h"
#include "call_log.h"
#include "capsule_update_provider.h"
#include "config_tables.h"
#include "dxe_services.h"
#include "efi_tables.h"
#include "events.h"
#include "failure_rules.h"
#include "firmware_state.h"
#include "guids.h"
#include "lock_box_provider.h"
#include "memory.h"
#include "pi_dxe.h"
#include "platform_service_provider.h"
#include "protocols.h"
#include "runtime_arena.h"
#include "variables.h"

namespace simfw {

enum class Availability { BootTime, Always };

struct ResetRecord {
  EFI_RESET_TYPE Type;
  EFI_STATUS Status;
  UINTN DataSize;
};

class Firmware {
 public:
  static constexpr UINT32 kDefaultRevision = 0x00020046U;

  Firmware();
  ~Firmware();
  Firmware(const Firmware &) = delete;
  Firmware &operator=(const Firmware &) = delete;

  static Firmware &Current();

  // The tables where a caller reaches them now: at their boot-time address,
  // or in the second view once SetVirtualAddressMap revoked the first.
  EFI_SYSTEM_TABLE *SystemTable() const { return arena.Usable(System); }
  EFI_BOOT_SERVICES *BootServices() const { return Boot.get(); }
  EFI_RUNTIME_SERVICES *RuntimeServices() const { return arena.Usable(Runtime); }
  DXE_SERVICES *DxeServicesTable() const { return Dxe.get(); }
  EFI_HANDLE ImageHandle() const { return Image; }

  void SetSystemTableRevision(UINT32 Revision);
  void SetImageInRuntimeMemory(bool InRuntimeMemory) { memory.SetImageInRuntimeMemory(InRuntimeMemory); }
  // Replaces the HOB list's bytes (installing the table again if removed).
  void SetHobList(const std::vector<uint8_t> &Bytes);
  const uint8_t *HobList() const { return reinterpret_cast<const uint8_t *>(Hobs.data()); }

  void FailCall(const std::string &Service, unsigned Nth, EFI_STATUS Status) {
    failures.FailCall(Service, Nth, Status);
  }
  void FailEveryCall(const std::string &Service, EFI_STATUS Status) { failures.FailEveryCall(Service, Status); }
  // The Nth call does its work and answers Status (a warning) if it succeeds.
  void AnswerCall(const std::string &Service, unsigned Nth, EFI_STATUS Status) {
    failures.AnswerCall(Service, Nth, Status);
  }
  // The Nth call does its work, then answers EFI_SUCCESS with an odd output.
  void AnswerOddly(const std::string &Service, unsigned Nth, OddOutput How) { failures.AnswerOddly(Service, Nth, How); }

  // The three platform actions are logged under their own names too.
  // ExitBootServices signals its group, then clears SystemTable->BootServices;
  // any boot service called after it fails the test.
  void ExitBootServices();
  // The order the next switch runs the virtual-address-change notifications
  // in: Order[i] is the position, in creation order, of the event run i-th.
  // Empty means creation order.
  void SetVirtualAddressChangeOrder(std::vector<size_t> Order) { ChangeOrder = std::move(Order); }
  // The switch, through the runtime services table: only after
  // ExitBootServices; ConvertPointer works only inside it. With the default
  // conversion it ends as an OS's switch does: the system table's own
  // pointers are converted, then the boot-time view of runtime memory is
  // revoked, so that any later use of an unconverted runtime pointer faults
  // at once. KeepBootTimeMapping() leaves that view usable, as x86 Linux
  // does for a while; a custom or identity conversion always leaves it.
  EFI_STATUS SetVirtualAddressMap();
  void KeepBootTimeMapping() { KeepBootTimeView = true; }
  // A loaded runtime image: with the default conversion the switch, after
  // the notifications, has Relocate move it by RuntimeArena::kVirtualOffset.
  void RelocateAtSwitch(std::function<void(int64_t Delta)> Relocate) { RuntimeImages.push_back(std::move(Relocate)); }
  void SignalReadyToBoot();

  // Providers, each on its own new handle.
  PlatformServiceProvider &InstallPlatformService();
  PlatformServiceProvider *PlatformService() const { return Platform.get(); }
  CapsuleUpdateInstance &InstallCapsuleUpdate();
  CapsuleUpdateInstance *CapsuleUpdateFor(const CAPSULE_UPDATE_PROTOCOL *This) const;
  LockBoxProvider &InstallSmmCommunication();
  LockBoxProvider *SmmCommunication() const { return LockBox.get(); }
  EFI_HANDLE InstallSmmReadyToLock();

  // Used by the service entry points.
  std::optional<FailureRules::Injection> Admit(const char *Service, Availability When);
  bool CheckAvailable(const char *Service, Availability When);
  EFI_STATUS SwitchToVirtual();

  FirmwareState state;
  CallLog log;
  FailureRules failures;
  RuntimeArena arena;

 private:
  // Runtime-resident, so carved from the arena before the components that
  // refer to them.
  EFI_SYSTEM_TABLE *System = arena.New<EFI_SYSTEM_TABLE>();
  EFI_RUNTIME_SERVICES *Runtime = arena.New<EFI_RUNTIME_SERVICES>();

 public:
  Memory memory{arena};
  Events events;
  Protocols protocols{events, memory};
  Variables variables{state};
  AddressConversion conversion{arena};
  DxeServices dxe{protocols};
  ConfigTables tables{arena, *System};
  std::vector<ResetRecord> resets;

 private:
  void BuildTables();
  void RevokeBootTimeView();

  std::unique_ptr<EFI_BOOT_SERVICES> Boot;
  std::unique_ptr<DXE_SERVICES> Dxe;
  std::vector<uint64_t> Hobs;  // 8-byte aligned HOB storage
  EFI_HANDLE Image = nullptr;
  std::vector<size_t> ChangeOrder;
  bool KeepBootTimeView = false;
  std::vector<std::function<void(int64_t)>> RuntimeImages;
  std::unique_ptr<PlatformServiceProvider> Platform;
  std::vector<std::unique_ptr<CapsuleUpdateInstance>> CapsuleUpdates;
  std::unique_ptr<LockBoxProvider> LockBox;
  UINT64 ReadyToLockInterface = 0;
};

}  // namespace simfw
