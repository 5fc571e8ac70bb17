// Runtime memory: every runtime allocation and every runtime-resident table
// or interface is carved from one region, so that the whole of runtime memory
// can be remapped or revoked at once. The region is a memory file mapped
// twice: at its boot-time address below 4 GiB and at kVirtualOffset above it,
// where the default ConvertPointer sends runtime pointers.
#pragma once
#include <cstdint>
#include <map>
#include <new>

namespace simfw {

class RuntimeArena {
 public:
  static constexpr uint64_t kSize = 256ULL << 20;
  // Lands the second view above AddressSanitizer's shadow, so that the tests
  // also run sanitized.
  static constexpr uint64_t kVirtualOffset = 0x200000000000ULL;

  RuntimeArena();
  ~RuntimeArena();
  RuntimeArena(const RuntimeArena &) = delete;
  RuntimeArena &operator=(const RuntimeArena &) = delete;

  // Page-aligned, zeroed, never reused after Free; nullptr when exhausted.
  void *Allocate(uint64_t Bytes);
  // A zeroed object of its own.
  template <class T>
  T *New() {
    return new (Allocate(sizeof(T))) T{};
  }
  // Freed pages become inaccessible in both views, so a stale pointer faults.
  bool Free(void *Block);
  // TRUE inside a live block (at its boot-time address).
  bool Contains(uint64_t Address) const;

  uint64_t Base() const { return reinterpret_cast<uint64_t>(Physical); }

 private:
  static uint64_t PagesBytes(uint64_t Bytes);

  int Fd = -1;
  uint8_t *Physical = nullptr;
  uint8_t *Virtual = nullptr;
  uint64_t Used = 0;
  std::map<uint64_t, uint64_t> Live;  // start -> bytes
};

}  // namespace simfw
