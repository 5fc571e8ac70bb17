// Hand-written little-endian bytes of what the long-mode code hands to its
// peers: GUIDs as they lie in memory, and the lock box restore request.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "efi_base.h"
#include "simfw/little_endian.h"

namespace longmode_test {

using Bytes = std::vector<uint8_t>;
using GuidBytes = std::array<uint8_t, 16>;

inline EFI_GUID GuidFrom(const GuidBytes &Raw) {
  EFI_GUID Guid;
  std::memcpy(&Guid, Raw.data(), sizeof(Guid));
  return Guid;
}

inline void Append(Bytes &Out, const Bytes &More) { Out.insert(Out.end(), More.begin(), More.end()); }

using simfw::PutLe64;
using simfw::ReadLe64;

// 2A3CFEBD-27E8-4D0A-8B79-D688C2A3E1C0
inline const GuidBytes kLockBoxHeaderGuid = {0xBD, 0xFE, 0x3C, 0x2A, 0xE8, 0x27, 0x0A, 0x4D,
                                             0x8B, 0x79, 0xD6, 0x88, 0xC2, 0xA3, 0xE1, 0xC0};

// The 72 bytes of a restore request: the communicate header (GUID, message
// length 48), command 3, data length 48, status all ones, then the entry's
// GUID, the destination and its size.
inline Bytes RestoreMessage(const GuidBytes &Entry, uint64_t Buffer, uint64_t Length) {
  Bytes Out(kLockBoxHeaderGuid.begin(), kLockBoxHeaderGuid.end());
  Append(Out, {0x30, 0, 0, 0, 0, 0, 0, 0});
  Append(Out, {0x03, 0, 0, 0});
  Append(Out, {0x30, 0, 0, 0});
  Append(Out, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  Append(Out, Bytes(Entry.begin(), Entry.end()));
  PutLe64(Out, Buffer);
  PutLe64(Out, Length);
  return Out;
}

}  // namespace longmode_test
