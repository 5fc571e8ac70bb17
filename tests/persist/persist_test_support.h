// Shared pieces of the persist tests: capsules and expected records written
// out byte by byte, and a fixture with the driver loaded.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "capsule/capsule_services.h"
#include "persist/persistence.h"
#include "simfw/fixture.h"
#include "simfw/guarded_bytes.h"

namespace persist_test {

using Bytes = std::vector<uint8_t>;

using simfw::PutLe32;
using simfw::PutLe64;
inline void Append(Bytes &Out, const Bytes &More) { Out.insert(Out.end(), More.begin(), More.end()); }

// A capsule GUID as its 16 bytes in memory; Tag tells capsules apart.
struct GuidBytes {
  uint8_t Raw[16];
};
inline GuidBytes MakeGuid(uint8_t Tag) {
  GuidBytes Guid;
  for (int Index = 0; Index < 16; Index++) Guid.Raw[Index] = static_cast<uint8_t>(Tag + Index * 0x11);
  return Guid;
}
inline EFI_GUID AsEfiGuid(const GuidBytes &Guid) {
  EFI_GUID Result;
  std::memcpy(&Result, Guid.Raw, sizeof(Result));
  return Result;
}

// A capsule written out by hand: GUID, HeaderSize 28, Flags,
// CapsuleImageSize, then body bytes Fill, Fill+1, ... Declared may differ
// from the bytes present (for malformed blocks).
inline Bytes CapsuleImage(const GuidBytes &Guid, uint32_t Flags, uint32_t Size, uint8_t Fill,
                          int64_t Declared = -1) {
  Bytes Out(Guid.Raw, Guid.Raw + 16);
  PutLe32(Out, 28);
  PutLe32(Out, Flags);
  PutLe32(Out, Declared < 0 ? Size : static_cast<uint32_t>(Declared));
  while (Out.size() < Size) Out.push_back(static_cast<uint8_t>(Fill + (Out.size() - 28)));
  return Out;
}

inline EFI_CAPSULE_HEADER *HeaderOf(Bytes &Capsule) { return reinterpret_cast<EFI_CAPSULE_HEADER *>(Capsule.data()); }
inline std::vector<EFI_CAPSULE_HEADER *> Headers(std::vector<Bytes> &Capsules) {
  std::vector<EFI_CAPSULE_HEADER *> Result;
  for (Bytes &Capsule : Capsules) Result.push_back(HeaderOf(Capsule));
  return Result;
}

// Selection storage that ends where an inaccessible page begins: a write or
// read past its last entry faults at once, in the plain build too. Kept
// across calls it also holds what an earlier call left past the count, as
// the stack does for UpdateCapsule's calls one after another.
class GuardedSelection {
 public:
  PERSIST_SELECTION *Get() const { return reinterpret_cast<PERSIST_SELECTION *>(Storage.Data()); }

 private:
  simfw::GuardedBytes Storage{sizeof(PERSIST_SELECTION), alignof(PERSIST_SELECTION)};
};

// The save path as UpdateCapsule drives it: each capsule read and checked
// once by the route's own pass, the ones to keep selected, then the
// selection saved.
inline EFI_STATUS Persist(std::vector<EFI_CAPSULE_HEADER *> Array, const GuardedSelection &Storage) {
  PERSIST_SELECTION *Selection = Storage.Get();
  Selection->Count = 0;
  if (!Array.empty()) {
    CAPSULE_SNAPSHOT First;
    EXPECT_TRUE(ReadValidCapsule(Array.data(), 0, &First));
    EXPECT_TRUE(ReadPersistentSet(Array.data(), Array.size(), &First, Selection));
  }
  return PersistCapsulesInMemory(Selection);
}

inline EFI_STATUS Persist(std::vector<EFI_CAPSULE_HEADER *> Array) { return Persist(std::move(Array), {}); }

inline Bytes ReadBytes(uint64_t Address, size_t Size) {
  const uint8_t *Start = reinterpret_cast<const uint8_t *>(Address);
  return Bytes(Start, Start + Size);
}

using simfw::GuardedBytes;

using simfw::P;
using simfw::R;
using simfw::S;
constexpr uint64_t kPersistBufferSize = 0x41000;
// Any non-zero scatter-gather address passes the persistent route's check.
constexpr EFI_PHYSICAL_ADDRESS kScatterGather = 0x1000;

// The driver loaded, optionally with the platform service present, and the
// entry's own calls cleared from the log.
class LoadedDriverTest : public simfw::DriverTest {
 protected:
  void Load(bool WithPlatformService) {
    if (WithPlatformService) Service = &fw.InstallPlatformService();
    ASSERT_EQ(RunDriverEntry(), EFI_SUCCESS);
    ASSERT_NE(PersistPoolAddress(), 0u);
    fw.log.Clear();
  }

  // The persist buffer as the firmware allocated it: the one 0x41000-byte
  // runtime pool.
  uint64_t PersistPoolAddress() const {
    uint64_t Found = 0;
    for (const simfw::Allocation &Each : fw.memory.Allocations()) {
      if (Each.IsPool && Each.Type == EfiRuntimeServicesData && Each.Size == kPersistBufferSize) {
        EXPECT_EQ(Found, 0u) << "two pools of the persist buffer's size";
        Found = Each.Address;
      }
    }
    EXPECT_NE(Found, 0u) << "no persist buffer pool";
    return Found;
  }

  uint8_t *PersistBuffer() const { return reinterpret_cast<uint8_t *>(fw.arena.Usable(PersistPoolAddress())); }
  void FillPersistBuffer(uint8_t Value) { std::memset(PersistBuffer(), Value, kPersistBufferSize); }
  bool PersistBufferIsAll(uint8_t Value) const {
    const uint8_t *Buffer = PersistBuffer();
    for (uint64_t Index = 0; Index < kPersistBufferSize; Index++) {
      if (Buffer[Index] != Value) return false;
    }
    return true;
  }

  // Outstanding boot-services pool, e.g. handle buffers not given back.
  size_t BootPoolCount() const {
    size_t Count = 0;
    for (const simfw::Allocation &Each : fw.memory.Allocations()) {
      if (Each.IsPool && Each.Type == EfiBootServicesData) Count++;
    }
    return Count;
  }

  simfw::PlatformServiceProvider *Service = nullptr;
};

}  // namespace persist_test
