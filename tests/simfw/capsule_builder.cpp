/*
 * Builds capsules by writing a header at the start of a zeroed buffer and then filling the body,
 * either with a running pattern or with given bytes.
 */
#include "capsule_builder.h"

#include <algorithm>
#include <cstring>

namespace simfw {

static constexpr UINT32 kHeaderSize = sizeof(EFI_CAPSULE_HEADER);

static CapsuleBytes WithHeader(const EFI_GUID &Guid, UINT32 Flags, UINT32 TotalSize) {
  // The header keeps the unrounded TotalSize: 10 gives a 28-byte buffer whose CapsuleImageSize
  // says 10.
  CapsuleBytes Capsule(std::max(TotalSize, kHeaderSize), 0);
  EFI_CAPSULE_HEADER Header = {Guid, kHeaderSize, Flags, TotalSize};
  std::memcpy(Capsule.data(), &Header, sizeof(Header));
  return Capsule;
}

CapsuleBytes MakeCapsule(const EFI_GUID &Guid, UINT32 Flags, UINT32 TotalSize, UINT8 Fill) {
  CapsuleBytes Capsule = WithHeader(Guid, Flags, TotalSize);
  for (size_t Index = kHeaderSize; Index < Capsule.size(); Index++) {
    // The sum wraps at 256: with Fill 0x5A, body byte 166 is 0x00.
    Capsule[Index] = static_cast<uint8_t>(Fill + (Index - kHeaderSize));
  }
  return Capsule;
}

CapsuleBytes MakeCapsuleWithBody(const EFI_GUID &Guid, UINT32 Flags, const std::vector<uint8_t> &Body) {
  CapsuleBytes Capsule = WithHeader(Guid, Flags, static_cast<UINT32>(kHeaderSize + Body.size()));
  std::copy(Body.begin(), Body.end(), Capsule.begin() + kHeaderSize);
  return Capsule;
}

std::vector<EFI_CAPSULE_HEADER *> HeaderArray(std::vector<CapsuleBytes> &Capsules) {
  std::vector<EFI_CAPSULE_HEADER *> Headers;
  // The pointers refer into the buffers, so they hold only while those are neither resized nor
  // destroyed.
  for (CapsuleBytes &Capsule : Capsules) Headers.push_back(HeaderOf(Capsule));
  return Headers;
}

}  // namespace simfw
