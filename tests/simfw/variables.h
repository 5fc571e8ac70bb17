// The variable store, keyed by name and vendor GUID.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "efi_base.h"
#include "firmware_state.h"
#include "guid_util.h"

namespace simfw {

struct StoredVariable {
  UINT32 Attributes;
  std::vector<uint8_t> Data;
};

class Variables {
 public:
  explicit Variables(const FirmwareState &State) : State(State) {}

  // UEFI semantics. After ExitBootServices a variable without runtime
  // access is neither found nor writable.
  EFI_STATUS Get(const CHAR16 *Name, const EFI_GUID *Vendor, UINT32 *Attributes, UINTN *DataSize, VOID *Data) const;
  EFI_STATUS Set(const CHAR16 *Name, const EFI_GUID *Vendor, UINT32 Attributes, UINTN DataSize, const VOID *Data);

  // For tests.
  void Seed(const std::u16string &Name, const EFI_GUID &Vendor, UINT32 Attributes, std::vector<uint8_t> Data);
  std::optional<StoredVariable> Find(const std::u16string &Name, const EFI_GUID &Vendor) const;
  size_t Count() const { return Store.size(); }
  // Every variable by name and vendor.
  std::vector<std::pair<std::pair<std::u16string, EFI_GUID>, StoredVariable>> All() const {
    return {Store.begin(), Store.end()};
  }

 private:
  using Key = std::pair<std::u16string, EFI_GUID>;
  bool Visible(const StoredVariable &Variable) const;

  const FirmwareState &State;
  std::map<Key, StoredVariable> Store;
};

}  // namespace simfw
