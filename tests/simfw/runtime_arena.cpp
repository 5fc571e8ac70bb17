/*
 * Carves page-granular blocks out of one memory file mapped twice at a fixed distance, moving Used
 * forward and never handing space back. Live keys blocks by their boot-time start, so Free first
 * translates a second-view pointer. Page protection belongs to a mapping, not to the file, which
 * is why Allocate and Free change both views.
 */
#include "runtime_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "host_mapping.h"

namespace simfw {

static constexpr uint64_t kPage = 4096;
static constexpr uint64_t kBelow4G = 0xFFFFFFFFULL;

[[noreturn]] static void Fatal(const char *What) {
  std::perror(What);
  std::abort();
}

RuntimeArena::RuntimeArena() {
  Fd = memfd_create("simfw-runtime", MFD_CLOEXEC);
  if (Fd < 0 || ftruncate(Fd, kSize) != 0) Fatal("runtime arena file");
  Physical = static_cast<uint8_t *>(MapBelow(kBelow4G, kSize, Fd));
  if (Physical == nullptr) Fatal("runtime arena below 4 GiB");
  Virtual = static_cast<uint8_t *>(MapAt(Base() + kVirtualOffset, kSize, Fd));
  if (Virtual == nullptr) Fatal("runtime arena virtual view");
}

RuntimeArena::~RuntimeArena() {
  Unmap(Physical, kSize);
  Unmap(Virtual, kSize);
  close(Fd);
}

uint64_t RuntimeArena::PagesBytes(uint64_t Bytes) { return (Bytes + kPage - 1) / kPage * kPage; }

void *RuntimeArena::Allocate(uint64_t Bytes) {
  uint64_t Rounded = PagesBytes(Bytes == 0 ? 1 : Bytes);
  // The strict bound keeps room for the guard page: with 8192 bytes left, a 4096-byte request fits
  // and an 8192-byte one is refused.
  if (Rounded >= kSize - Used) return nullptr;
  uint64_t Start = Base() + Used;
  Used += Rounded + kPage;
  Live[Start] = Rounded;
  mprotect(reinterpret_cast<void *>(Start + Rounded), kPage, PROT_NONE);
  mprotect(reinterpret_cast<void *>(Start + Rounded + kVirtualOffset), kPage, PROT_NONE);
  return reinterpret_cast<void *>(Start);
}

bool RuntimeArena::Free(void *Block) {
  uint64_t Address = reinterpret_cast<uint64_t>(Block);
  if (!InBootTimeView(Address)) Address -= kVirtualOffset;
  auto Found = Live.find(Address);
  if (Found == Live.end()) return false;
  mprotect(reinterpret_cast<void *>(Address), Found->second, PROT_NONE);
  mprotect(reinterpret_cast<void *>(Address + kVirtualOffset), Found->second, PROT_NONE);
  Live.erase(Found);
  return true;
}

bool RuntimeArena::Contains(uint64_t Address) const {
  auto After = Live.upper_bound(Address);
  if (After == Live.begin()) return false;
  // The last block starting at or below Address is the only candidate. Its recorded length is the
  // rounded one, so padding up to the page end counts as inside and the guard page does not.
  auto Block = std::prev(After);
  return Address - Block->first < Block->second;
}

void RuntimeArena::RevokeBootTimeView() {
  if (mprotect(Physical, kSize, PROT_NONE) != 0) Fatal("revoking the runtime arena's boot-time view");
  Revoked = true;
}

uint64_t RuntimeArena::Usable(uint64_t Address) const {
  return Revoked && InBootTimeView(Address) ? Address + kVirtualOffset : Address;
}

}  // namespace simfw
