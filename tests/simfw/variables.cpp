/*
 * Keeps variables in a map keyed by name and vendor GUID and applies the UEFI rules for access and
 * deletion. Get and Set treat a variable hidden after ExitBootServices as missing, while Seed and
 * Find go to the store directly, so tests can prepare and inspect it regardless of phase.
 */
#include "variables.h"

#include <algorithm>
#include <cstring>

namespace simfw {

static constexpr UINT32 kAccessBits = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

bool Variables::Visible(const StoredVariable &Variable) const {
  return !State.BootServicesExited || (Variable.Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
}

EFI_STATUS Variables::Get(const CHAR16 *Name, const EFI_GUID *Vendor, UINT32 *Attributes, UINTN *DataSize,
                          VOID *Data) const {
  if (Name == nullptr || Vendor == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  auto Found = Store.find({Name, ReadGuid(Vendor)});
  if (Found == Store.end() || !Visible(Found->second)) return EFI_NOT_FOUND;
  const StoredVariable &Variable = Found->second;
  // The size is checked before Data, so a caller may pass size 0 and a null buffer to learn how
  // much a non-empty variable needs.
  if (*DataSize < Variable.Data.size()) {
    *DataSize = Variable.Data.size();
    if (Attributes != nullptr) *Attributes = Variable.Attributes;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  std::copy(Variable.Data.begin(), Variable.Data.end(), static_cast<uint8_t *>(Data));
  *DataSize = Variable.Data.size();
  if (Attributes != nullptr) *Attributes = Variable.Attributes;
  return EFI_SUCCESS;
}

EFI_STATUS Variables::Set(const CHAR16 *Name, const EFI_GUID *Vendor, UINT32 Attributes, UINTN DataSize,
                          const VOID *Data) {
  if (Name == nullptr || *Name == 0 || Vendor == nullptr || (DataSize != 0 && Data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  Key Where{Name, ReadGuid(Vendor)};
  auto Found = Store.find(Where);
  bool Exists = Found != Store.end() && Visible(Found->second);
  // Rewriting a variable with other attributes is refused whatever the
  // size; only attributes 0, or a size of 0 with the same attributes,
  // delete it.
  if (Exists && Attributes != 0 && Found->second.Attributes != Attributes) return EFI_INVALID_PARAMETER;
  // Attributes without an access bit also delete. For an existing variable only 0 gets here that
  // way, since others, such as non-volatile alone, fail the comparison above unless stored like
  // that.
  if (DataSize == 0 || (Attributes & kAccessBits) == 0) {
    if (!Exists) return EFI_NOT_FOUND;
    Store.erase(Found);
    return EFI_SUCCESS;
  }
  bool RuntimeWithoutBoot = (Attributes & kAccessBits) == EFI_VARIABLE_RUNTIME_ACCESS;
  bool BootOnlyAtRuntime = State.BootServicesExited && (Attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0;
  if (RuntimeWithoutBoot || BootOnlyAtRuntime) {
    return EFI_INVALID_PARAMETER;
  }
  const uint8_t *Bytes = static_cast<const uint8_t *>(Data);
  // Replaces the whole value; nothing of a longer old one remains.
  Store[Where] = {Attributes, std::vector<uint8_t>(Bytes, Bytes + DataSize)};
  return EFI_SUCCESS;
}

void Variables::Seed(const std::u16string &Name, const EFI_GUID &Vendor, UINT32 Attributes, std::vector<uint8_t> Data) {
  Store[{Name, Vendor}] = {Attributes, std::move(Data)};
}

// Returns a copy, which later writes do not change.
std::optional<StoredVariable> Variables::Find(const std::u16string &Name, const EFI_GUID &Vendor) const {
  auto Found = Store.find({Name, Vendor});
  if (Found == Store.end()) return std::nullopt;
  return Found->second;
}

}  // namespace simfw
