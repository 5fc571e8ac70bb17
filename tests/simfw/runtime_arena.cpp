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
  if (Rounded > kSize - Used) return nullptr;
  uint64_t Start = Base() + Used;
  Used += Rounded;
  Live[Start] = Rounded;
  return reinterpret_cast<void *>(Start);
}

bool RuntimeArena::Free(void *Block) {
  auto Found = Live.find(reinterpret_cast<uint64_t>(Block));
  if (Found == Live.end()) return false;
  mprotect(Block, Found->second, PROT_NONE);
  mprotect(static_cast<uint8_t *>(Block) + kVirtualOffset, Found->second, PROT_NONE);
  Live.erase(Found);
  return true;
}

bool RuntimeArena::Contains(uint64_t Address) const {
  auto After = Live.upper_bound(Address);
  if (After == Live.begin()) return false;
  auto Block = std::prev(After);
  return Address - Block->first < Block->second;
}

}  // namespace simfw
