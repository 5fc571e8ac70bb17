// The protocol database: handles, protocol interfaces in installation order,
// and notifications of later installations.
#pragma once
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "efi_tables.h"
#include "events.h"
#include "memory.h"

namespace simfw {

struct ProtocolInstance {
  EFI_HANDLE Handle;
  EFI_GUID Protocol;
  VOID *Interface;
};

using ProtocolPairs = std::vector<std::pair<const EFI_GUID *, VOID *>>;

class Protocols {
 public:
  Protocols(Events &EventQueue, Memory &Pool) : EventQueue(EventQueue), Pool(Pool) {}

  // The boot services, with UEFI's checks.
  EFI_STATUS Install(EFI_HANDLE *Handle, const EFI_GUID *Protocol, VOID *Interface);
  EFI_STATUS Uninstall(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface);
  // All or nothing; *Handle null asks for a new handle.
  EFI_STATUS InstallMultiple(EFI_HANDLE *Handle, const ProtocolPairs &Pairs);
  EFI_STATUS UninstallMultiple(EFI_HANDLE Handle, const ProtocolPairs &Pairs);
  EFI_STATUS HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) const;
  // With a Registration: the next interface installed since the last call.
  EFI_STATUS Locate(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
  // AllHandles or ByProtocol; the buffer is an EfiBootServicesData pool.
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, UINTN *Count,
                                EFI_HANDLE **Buffer);
  EFI_STATUS RegisterNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration);

  // For tests: install on a fresh handle (failing the test on error).
  EFI_HANDLE InstallOnNewHandle(const EFI_GUID &Protocol, VOID *Interface);
  // LocateHandleBuffer answers EFI_SUCCESS with no handles (and still a
  // pool buffer of zero bytes) while this is set.
  void ForceEmptyHandleBuffer(bool Force) { ForceEmpty = Force; }
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &Protocol) const;
  // What a failed InstallMultipleProtocolInterfaces leaves in its handle:
  // nothing by default, or Handle, as a firmware may scribble there.
  void WriteOnFailedInstall(EFI_HANDLE Handle) { FailedInstallOutput = Handle; }
  std::optional<EFI_HANDLE> FailedInstallOutput;
  const std::vector<ProtocolInstance> &Instances() const { return Installed; }

 private:
  // Only its address matters: it is the handle.
  struct HandleRecord {};
  struct Registration {
    EFI_GUID Protocol;
    EFI_EVENT Event;
    std::deque<VOID *> Fresh;
  };
  bool IsHandle(EFI_HANDLE Handle) const;
  EFI_STATUS Add(EFI_HANDLE *Handle, const EFI_GUID *Protocol, VOID *Interface);
  void NotifyInstalled(const EFI_GUID &Protocol, VOID *Interface);

  Events &EventQueue;
  Memory &Pool;
  std::vector<std::unique_ptr<HandleRecord>> Handles;
  std::vector<ProtocolInstance> Installed;
  std::vector<std::unique_ptr<Registration>> Registrations;
  bool ForceEmpty = false;
};

}  // namespace simfw
