// Capsules as byte buffers: a 28-byte EFI_CAPSULE_HEADER, then the body.
#pragma once
#include <cstdint>
#include <vector>

#include "capsule_header.h"

namespace simfw {

// Flag shorthands for capsule tables in tests.
constexpr UINT32 P = CAPSULE_FLAGS_PERSIST_ACROSS_RESET;
constexpr UINT32 S = CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE;
constexpr UINT32 R = CAPSULE_FLAGS_INITIATE_RESET;

using CapsuleBytes = std::vector<uint8_t>;

// TotalSize becomes CapsuleImageSize (the buffer holds at least the header,
// so sizes below 28 make malformed capsules). Body byte i is Fill + i, so a
// shifted or truncated copy shows.
CapsuleBytes MakeCapsule(const EFI_GUID &Guid, UINT32 Flags, UINT32 TotalSize, UINT8 Fill = 0x5A);
CapsuleBytes MakeCapsuleWithBody(const EFI_GUID &Guid, UINT32 Flags, const std::vector<uint8_t> &Body);

inline EFI_CAPSULE_HEADER *HeaderOf(CapsuleBytes &Capsule) {
  return reinterpret_cast<EFI_CAPSULE_HEADER *>(Capsule.data());
}
// One header pointer per capsule, in order.
std::vector<EFI_CAPSULE_HEADER *> HeaderArray(std::vector<CapsuleBytes> &Capsules);

}  // namespace simfw
