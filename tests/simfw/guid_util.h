// GUID helpers for tests: comparison, printing, text form, and reading a
// GUID at any byte address.
#pragma once
#include <cstring>
#include <ostream>
#include <string>

#include "efi_base.h"

// In the global namespace, where EFI_GUID lives, so that gtest finds them.
inline bool operator==(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(A)) == 0; }
inline bool operator!=(const EFI_GUID &A, const EFI_GUID &B) { return !(A == B); }
inline bool operator<(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(A)) < 0; }
void PrintTo(const EFI_GUID &Guid, std::ostream *Out);

namespace simfw {

// Driver GUID pointers may be unaligned.
inline EFI_GUID ReadGuid(const void *Address) {
  EFI_GUID Guid;
  std::memcpy(&Guid, Address, sizeof(Guid));
  return Guid;
}

std::string GuidToText(const EFI_GUID &Guid);

}  // namespace simfw
