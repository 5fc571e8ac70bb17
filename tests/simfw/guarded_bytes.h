// Host memory that ends where an inaccessible page begins: reading or writing
// one byte too far faults at once, even inside an uninstrumented string
// instruction. For caller buffers and fetched blocks placed against a guard.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace simfw {

class GuardedBytes {
 public:
  // Size bytes, the start rounded down to Align; the few bytes between the
  // end and the guard page are poisoned for the address sanitizer.
  GuardedBytes(size_t Size, size_t Align);
  // A copy of Content whose last byte touches the guard page.
  explicit GuardedBytes(const std::vector<uint8_t> &Content);
  ~GuardedBytes();
  GuardedBytes(const GuardedBytes &) = delete;
  GuardedBytes &operator=(const GuardedBytes &) = delete;

  uint8_t *Data() const { return Start; }
  size_t Size() const { return Length; }
  uint64_t Address() const { return reinterpret_cast<uint64_t>(Start); }

 private:
  uint8_t *Mapping = nullptr;
  size_t MappingSize = 0;
  uint8_t *Start = nullptr;
  size_t Length = 0;
};

}  // namespace simfw
