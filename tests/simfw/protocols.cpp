/*
 * Keeps the installed interfaces in one list in installation order, and derives handles, lookups
 * and searches from it. Installing goes through a common step that checks and appends;
 * notification follows separately, once the whole request has succeeded. Each registration queues
 * the interfaces installed after it, and a lookup with its key takes them out one by one. The
 * grouped calls copy the list first and put it back if a pair fails.
 */
#include "protocols.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "guid_util.h"

namespace simfw {

// A handle exists while it carries at least one protocol.
bool Protocols::IsHandle(EFI_HANDLE Handle) const {
  // Looks at the installed list, not at Handles, so removing a handle's last protocol ends the
  // handle. Its record stays allocated, which keeps the address from being given to a new handle.
  return std::any_of(Installed.begin(), Installed.end(),
                     [&](const ProtocolInstance &Each) { return Each.Handle == Handle; });
}

// Neither notifies nor rolls back; both are left to the callers. A null *Handle is replaced by a
// new handle, so in a grouped install the following pairs join the handle made for the first.
EFI_STATUS Protocols::Add(EFI_HANDLE *Handle, const EFI_GUID *Protocol, VOID *Interface) {
  if (Handle == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  EFI_GUID Guid = ReadGuid(Protocol);
  if (*Handle == nullptr) {
    Handles.push_back(std::make_unique<HandleRecord>());
    *Handle = Handles.back().get();
  } else if (!IsHandle(*Handle)) {
    return EFI_INVALID_PARAMETER;
  }
  for (const ProtocolInstance &Each : Installed) {
    // One interface per protocol and handle: a second is refused even if its pointer differs.
    if (Each.Handle == *Handle && Each.Protocol == Guid) return EFI_INVALID_PARAMETER;
  }
  Installed.push_back({*Handle, Guid, Interface});
  return EFI_SUCCESS;
}

void Protocols::NotifyInstalled(const EFI_GUID &Protocol, VOID *Interface) {
  for (const auto &Each : Registrations) {
    if (Each->Protocol == Protocol && EventQueue.IsOpen(Each->Event)) {
      // Queued before the signal, so a notification function run by the signal can already locate
      // the interface.
      Each->Fresh.push_back(Interface);
      EventQueue.Signal(Each->Event);
    }
  }
}

EFI_STATUS Protocols::Install(EFI_HANDLE *Handle, const EFI_GUID *Protocol, VOID *Interface) {
  EFI_HANDLE Original = Handle != nullptr ? *Handle : nullptr;
  EFI_STATUS Status = Add(Handle, Protocol, Interface);
  if (EFI_ERROR(Status)) {
    if (Handle != nullptr) *Handle = Original;
    return Status;
  }
  NotifyInstalled(ReadGuid(Protocol), Interface);
  return EFI_SUCCESS;
}

EFI_STATUS Protocols::Uninstall(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface) {
  if (Protocol == nullptr || !IsHandle(Handle)) return EFI_INVALID_PARAMETER;
  EFI_GUID Guid = ReadGuid(Protocol);
  for (auto Each = Installed.begin(); Each != Installed.end(); ++Each) {
    // The interface pointer must match too, and null matches an entry installed with null.
    if (Each->Handle == Handle && Each->Protocol == Guid && Each->Interface == Interface) {
      Installed.erase(Each);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS Protocols::InstallMultiple(EFI_HANDLE *Handle, const ProtocolPairs &Pairs) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  // The copy restores contents and order alike. A handle record created before a failure remains,
  // but with no installed entry it does not count as a handle.
  std::vector<ProtocolInstance> Saved = Installed;
  EFI_HANDLE Original = *Handle;
  for (const auto &[Protocol, Interface] : Pairs) {
    EFI_STATUS Status = Add(Handle, Protocol, Interface);
    if (EFI_ERROR(Status)) {
      Installed = Saved;
      *Handle = Original;
      return Status;
    }
  }
  // Notifications see the whole set installed.
  for (const auto &[Protocol, Interface] : Pairs) NotifyInstalled(ReadGuid(Protocol), Interface);
  return EFI_SUCCESS;
}

EFI_STATUS Protocols::UninstallMultiple(EFI_HANDLE Handle, const ProtocolPairs &Pairs) {
  std::vector<ProtocolInstance> Saved = Installed;
  for (const auto &[Protocol, Interface] : Pairs) {
    // Either failure of Uninstall becomes EFI_INVALID_PARAMETER. A surplus pair after the handle's
    // last protocol fails as well, since the handle has ceased to exist by then.
    if (EFI_ERROR(Uninstall(Handle, Protocol, Interface))) {
      Installed = Saved;
      return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

// An invalid argument leaves *Interface alone, while a protocol missing from a valid handle sets
// it to null. Success may also yield null, if null was installed.
EFI_STATUS Protocols::HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) const {
  if (Protocol == nullptr || Interface == nullptr || !IsHandle(Handle)) return EFI_INVALID_PARAMETER;
  EFI_GUID Guid = ReadGuid(Protocol);
  for (const ProtocolInstance &Each : Installed) {
    if (Each.Handle == Handle && Each.Protocol == Guid) {
      *Interface = Each.Interface;
      return EFI_SUCCESS;
    }
  }
  *Interface = nullptr;
  return EFI_UNSUPPORTED;
}

EFI_STATUS Protocols::Locate(const EFI_GUID *Protocol, VOID *RegistrationKey, VOID **Interface) {
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  if (RegistrationKey != nullptr) {
    for (const auto &Each : Registrations) {
      // The key is compared as an address and not dereferenced, so an unknown key ends in
      // EFI_NOT_FOUND just like a drained queue. The registration's own GUID decides what was
      // queued; the Protocol argument is not compared with it.
      if (Each.get() == RegistrationKey && !Each->Fresh.empty()) {
        *Interface = Each->Fresh.front();
        Each->Fresh.pop_front();
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  std::vector<EFI_HANDLE> Found = HandlesWith(ReadGuid(Protocol));
  if (Found.empty()) return EFI_NOT_FOUND;
  return HandleProtocol(Found.front(), Protocol, Interface);
}

EFI_STATUS Protocols::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, UINTN *Count,
                                         EFI_HANDLE **Buffer) {
  if (Count == nullptr || Buffer == nullptr || (SearchType == ByProtocol && Protocol == nullptr) ||
      (SearchType != ByProtocol && SearchType != AllHandles)) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HANDLE> Found;
  if (!ForceEmpty) {
    for (const ProtocolInstance &Each : Installed) {
      // The short circuit matters: Protocol may be null for AllHandles and must not be read then.
      bool Matches = SearchType == AllHandles || Each.Protocol == ReadGuid(Protocol);
      // A handle with two protocols has two entries in the list but is reported once.
      if (Matches && std::find(Found.begin(), Found.end(), Each.Handle) == Found.end()) Found.push_back(Each.Handle);
    }
    if (Found.empty()) {
      *Count = 0;
      return EFI_NOT_FOUND;
    }
  }
  VOID *Pooled = nullptr;
  // If the pool is exhausted, *Count and *Buffer keep their old values.
  if (EFI_ERROR(Pool.AllocatePool(EfiBootServicesData, Found.size() * sizeof(EFI_HANDLE), &Pooled))) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The caller owns this buffer and releases it with FreePool.
  std::copy(Found.begin(), Found.end(), static_cast<EFI_HANDLE *>(Pooled));
  *Count = Found.size();
  *Buffer = static_cast<EFI_HANDLE *>(Pooled);
  return EFI_SUCCESS;
}

EFI_STATUS Protocols::RegisterNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **RegistrationKey) {
  if (Protocol == nullptr || RegistrationKey == nullptr || !EventQueue.IsOpen(Event)) return EFI_INVALID_PARAMETER;
  // Held by pointer because the key is the record's address, which must survive growth of the
  // vector. The queue starts empty: interfaces already installed are not reported.
  Registrations.push_back(std::make_unique<Registration>(Registration{ReadGuid(Protocol), Event, {}}));
  *RegistrationKey = Registrations.back().get();
  return EFI_SUCCESS;
}

EFI_HANDLE Protocols::InstallOnNewHandle(const EFI_GUID &Protocol, VOID *Interface) {
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = Install(&Handle, &Protocol, Interface);
  EXPECT_EQ(Status, EFI_SUCCESS) << "installing " << GuidToText(Protocol);
  return Handle;
}

// No handle appears twice, as Add refuses the same protocol on a handle again.
std::vector<EFI_HANDLE> Protocols::HandlesWith(const EFI_GUID &Protocol) const {
  std::vector<EFI_HANDLE> Result;
  for (const ProtocolInstance &Each : Installed) {
    if (Each.Protocol == Protocol) Result.push_back(Each.Handle);
  }
  return Result;
}

}  // namespace simfw
