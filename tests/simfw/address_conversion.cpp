/*
 * Converts a pointer in place by passing its value through the mapping in force, once the null and
 * refused-location checks are done; it is overwritten only when the mapping yields a value.
 */
#include "address_conversion.h"

namespace simfw {

void AddressConversion::UseOffset() {
  Map = [this](uint64_t Address) -> std::optional<uint64_t> {
    if (!Arena.Contains(Address)) return std::nullopt;
    return Address + RuntimeArena::kVirtualOffset;
  };
  Offset = true;
}

void AddressConversion::UseIdentity() {
  Map = [](uint64_t Address) -> std::optional<uint64_t> { return Address; };
  Offset = false;
}

EFI_STATUS AddressConversion::Convert(UINTN DebugDisposition, VOID **Address) const {
  if (Address == nullptr) return EFI_INVALID_PARAMETER;
  // A null pointer never reaches the mapping, so even with identity it succeeds only under
  // EFI_OPTIONAL_PTR.
  if (*Address == nullptr) return (DebugDisposition & EFI_OPTIONAL_PTR) != 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  // The key is where the pointer is stored, not its value.
  if (RefusedLocations.count(Address) != 0) return EFI_NOT_FOUND;
  std::optional<uint64_t> Converted = Map(reinterpret_cast<uint64_t>(*Address));
  if (!Converted) return EFI_NOT_FOUND;
  *Address = reinterpret_cast<VOID *>(*Converted);
  return EFI_SUCCESS;
}

}  // namespace simfw
