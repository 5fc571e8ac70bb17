// Runtime memory: every runtime allocation and every runtime-resident table
// or interface is carved from one region, so that the whole of runtime memory
// can be remapped or revoked at once. The region is a memory file mapped
// twice: at its boot-time address below 4 GiB and at kVirtualOffset above it,
// where the default ConvertPointer sends runtime pointers. Once the boot-time
// view is revoked, only the second view is usable, as for an OS that has
// switched to its own virtual mapping.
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
  // An inaccessible page follows every block, so that an overrun faults.
  void *Allocate(uint64_t Bytes);
  // A zeroed object of its own.
  template <class T>
  T *New() {
    return new (Allocate(sizeof(T))) T{};
  }
  // Freed pages become inaccessible in both views, so a stale pointer faults.
  // Block may be given in either view.
  bool Free(void *Block);
  // TRUE inside a live block (at its boot-time address).
  bool Contains(uint64_t Address) const;

  // Makes the boot-time view inaccessible for good: from now on any use of
  // an unconverted runtime pointer faults.
  void RevokeBootTimeView();
  bool BootTimeViewRevoked() const { return Revoked; }
  // Where the firmware itself reaches Address now: its second-view alias
  // once the boot-time view is revoked, else Address unchanged.
  uint64_t Usable(uint64_t Address) const;
  template <class T>
  T *Usable(T *Address) const {
    return reinterpret_cast<T *>(Usable(reinterpret_cast<uint64_t>(Address)));
  }

  uint64_t Base() const { return reinterpret_cast<uint64_t>(Physical); }

 private:
  static uint64_t PagesBytes(uint64_t Bytes);
  bool InBootTimeView(uint64_t Address) const { return Address - Base() < kSize; }

  int Fd = -1;
  uint8_t *Physical = nullptr;
  uint8_t *Virtual = nullptr;
  uint64_t Used = 0;
  bool Revoked = false;
  std::map<uint64_t, uint64_t> Live;  // start -> bytes
};

}  // namespace simfw
