/*
 * Maps whole pages plus one inaccessible page after them, and places the buffer as close to that
 * page as its alignment allows. The constructor poisons whatever gap is left before the guard, and
 * the destructor lifts that poison before unmapping.
 */
#include "guarded_bytes.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace simfw {

static constexpr size_t kPage = 4096;

GuardedBytes::GuardedBytes(size_t Size, size_t Align) : Length(Size) {
  // Align - 1 spare bytes cover the rounding of the start; Size 10 with Align 16 gives (10 + 15 +
  // 4095) / 4096 = 1 page.
  size_t Pages = (Size + Align - 1 + kPage - 1) / kPage;
  MappingSize = (Pages + 1) * kPage;
  void *Mapped = mmap(nullptr, MappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (Mapped == MAP_FAILED) {
    std::perror("mapping guarded memory");
    std::abort();
  }
  Mapping = static_cast<uint8_t *>(Mapped);
  uint8_t *Guard = Mapping + Pages * kPage;
  mprotect(Guard, kPage, PROT_NONE);
  // The mask needs Align to be a power of two. Size 10 with Align 16 starts 16 bytes before the
  // guard and leaves 6 bytes to poison.
  Start = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(Guard) - Size) & ~(uintptr_t)(Align - 1));
  ASAN_POISON_MEMORY_REGION(Start + Size, Guard - (Start + Size));
}

GuardedBytes::GuardedBytes(const std::vector<uint8_t> &Content) : GuardedBytes(Content.size(), 1) {
  if (!Content.empty()) std::memcpy(Start, Content.data(), Content.size());
}

GuardedBytes::~GuardedBytes() {
  // The shadow outlives the mapping: clear it, or a later mapping there
  // would read as poisoned.
  uint8_t *Guard = Mapping + MappingSize - kPage;
  ASAN_UNPOISON_MEMORY_REGION(Start + Length, Guard - (Start + Length));
  munmap(Mapping, MappingSize);
}

}  // namespace simfw
