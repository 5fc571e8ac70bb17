#include "host_mapping.h"

#include <sys/mman.h>

namespace simfw {

// Candidate bases below a limit: clear of the null page and of a non-PIE
// executable's usual load address.
static constexpr uint64_t kFirstLowBase = 16ULL << 20;
static constexpr uint64_t kLowBaseStep = 16ULL << 20;

static void *MapFixed(uint64_t Address, uint64_t Size, int Fd) {
  int Flags = (Fd == -1 ? MAP_PRIVATE | MAP_ANONYMOUS : MAP_SHARED) | MAP_NORESERVE | MAP_FIXED_NOREPLACE;
  void *Mapped = mmap(reinterpret_cast<void *>(Address), Size, PROT_READ | PROT_WRITE, Flags, Fd, 0);
  if (Mapped == MAP_FAILED) return nullptr;
  // Kernels without MAP_FIXED_NOREPLACE take the address as a mere hint.
  if (reinterpret_cast<uint64_t>(Mapped) != Address) {
    munmap(Mapped, Size);
    return nullptr;
  }
  return Mapped;
}

void *MapAnywhere(uint64_t Size) {
  void *Mapped = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return Mapped == MAP_FAILED ? nullptr : Mapped;
}

void *MapBelow(uint64_t Limit, uint64_t Size, int Fd) {
  for (uint64_t Base = kFirstLowBase; Size != 0 && Base + Size - 1 <= Limit && Base + Size > Base;
       Base += kLowBaseStep) {
    if (void *Mapped = MapFixed(Base, Size, Fd)) return Mapped;
  }
  return nullptr;
}

void *MapAt(uint64_t Address, uint64_t Size, int Fd) { return MapFixed(Address, Size, Fd); }

void Unmap(void *Address, uint64_t Size) { munmap(Address, Size); }

}  // namespace simfw
