/*
 * Backs the pool and page services with host memory and keeps a record of each live block. An
 * allocation takes its block from the runtime arena, the C heap or a private mapping, and Track
 * then fills it, records it in Live and advances MapKey. A free looks the block up in Live,
 * releases it and erases the record. Release picks the source by the recorded type and IsPool
 * flag, so these must match the way the block was obtained.
 */
#include "memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "host_mapping.h"

namespace simfw {

static constexpr uint64_t kNoLimit = ~0ULL;
// Filling touches every page, so larger blocks are left as they were mapped and cost no host
// memory until used.
static constexpr uint64_t kFilledLimit = 1ULL << 20;
static constexpr uint64_t kGuardBytes = EFI_PAGE_SIZE;
static constexpr EFI_MEMORY_TYPE kFirstOemType = 0x70000000U;
static constexpr EFI_MEMORY_TYPE kMaxMemoryType = 16U;

// Types from 16 up to 0x6FFFFFFF are refused, and so is conventional memory, which stands for free
// memory.
static bool IsAllocatableType(EFI_MEMORY_TYPE Type) {
  return Type != EfiConventionalMemory && (Type < kMaxMemoryType || Type >= kFirstOemType);
}

Memory::Memory(RuntimeArena &Arena) : Arena(Arena) {}

// Runtime blocks go back to the arena here, so the arena has to outlive this object.
Memory::~Memory() {
  for (const auto &[Address, Block] : Live) Release(Block);
}

// Runtime memory comes from the arena; pool elsewhere from the heap and
// pages from their own mappings, below Limit when one is given.
void *Memory::Obtain(EFI_MEMORY_TYPE Type, uint64_t Bytes, uint64_t Limit) {
  if (IsRuntimeType(Type)) {
    void *Block = Arena.Allocate(Bytes);
    // Allocate takes no limit, so the block's last byte is checked afterwards and a block that
    // lies too high is given back.
    if (Block != nullptr && reinterpret_cast<uint64_t>(Block) + Bytes - 1 > Limit) {
      Arena.Free(Block);
      return nullptr;
    }
    return Block;
  }
  // The guard page counts towards the limit as well: a request for 4096 bytes maps 8192, all of it
  // at or below Limit. Bytes must be a multiple of the page size for the guard to start right
  // behind it.
  uint64_t Mapped = Bytes + kGuardBytes;
  void *Block = Limit == kNoLimit ? MapAnywhere(Mapped) : MapBelow(Limit, Mapped);
  if (Block != nullptr) mprotect(static_cast<uint8_t *>(Block) + Bytes, kGuardBytes, PROT_NONE);
  return Block;
}

void Memory::Release(const Allocation &Block) {
  void *Address = reinterpret_cast<void *>(Block.Address);
  if (IsRuntimeType(Block.Type)) {
    Arena.Free(Address);
  } else if (Block.IsPool) {
    std::free(Address);
  } else {
    Unmap(Address, Block.Size + kGuardBytes);
  }
}

void Memory::Track(void *Address, uint64_t Size, EFI_MEMORY_TYPE Type, bool IsPool) {
  // Runtime memory is written through the address Arena.Usable returns, while Live is keyed by the
  // address the caller gets.
  if (Size <= kFilledLimit) std::memset(IsRuntimeType(Type) ? Arena.Usable(Address) : Address, kFreshMemoryByte, Size);
  Live[reinterpret_cast<uint64_t>(Address)] = {reinterpret_cast<uint64_t>(Address), Size, Type, IsPool};
  // Any key handed out by an earlier GetMemoryMap is now out of date.
  MapKey++;
}

EFI_STATUS Memory::AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  if (Buffer == nullptr || !IsAllocatableType(Type)) return EFI_INVALID_PARAMETER;
  // malloc(0) may return null, which would read as a lack of memory, so one byte is requested
  // while Live still records size 0.
  void *Block = IsRuntimeType(Type) ? Arena.Allocate(Size) : std::malloc(Size == 0 ? 1 : Size);
  if (Block == nullptr) return EFI_OUT_OF_RESOURCES;
  Track(Block, Size, Type, true);
  *Buffer = Block;
  return EFI_SUCCESS;
}

EFI_STATUS Memory::FreePool(VOID *Buffer) {
  auto Found = Live.find(reinterpret_cast<uint64_t>(Buffer));
  // Pages cannot be freed through here, and neither can an address inside a pool block, since Live
  // only knows block starts.
  if (Buffer == nullptr || Found == Live.end() || !Found->second.IsPool) return EFI_INVALID_PARAMETER;
  Release(Found->second);
  Live.erase(Found);
  MapKey++;
  return EFI_SUCCESS;
}

EFI_STATUS Memory::AllocatePages(EFI_ALLOCATE_TYPE Kind, EFI_MEMORY_TYPE Type, UINTN Pages,
                                 EFI_PHYSICAL_ADDRESS *Address) {
  if (Address == nullptr || !IsAllocatableType(Type) || Kind > AllocateAddress) return EFI_INVALID_PARAMETER;
  if (Kind == AllocateAddress) return EFI_UNSUPPORTED;
  // Keeps the multiplication below from wrapping: 2^52 pages would come out as 0 bytes.
  if (Pages == 0 || Pages > (kNoLimit >> 12)) return EFI_NOT_FOUND;
  uint64_t Bytes = Pages * EFI_PAGE_SIZE;
  if (Bytes > PageLimit) return EFI_OUT_OF_RESOURCES;
  // Address is read as an input only for AllocateMaxAddress; for any other kind its old value is
  // ignored.
  void *Block = Obtain(Type, Bytes, Kind == AllocateMaxAddress ? *Address : kNoLimit);
  if (Block == nullptr) return EFI_NOT_FOUND;
  Track(Block, Bytes, Type, false);
  *Address = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Block);
  return EFI_SUCCESS;
}

EFI_STATUS Memory::FreePages(EFI_PHYSICAL_ADDRESS Address, UINTN Pages) {
  if (Address % EFI_PAGE_SIZE != 0) return EFI_INVALID_PARAMETER;
  auto Found = Live.find(Address);
  // Only whole allocations are given back here: a partial free is almost
  // always a driver's bookkeeping error.
  if (Found == Live.end() || Found->second.IsPool || Found->second.Size != Pages * EFI_PAGE_SIZE) {
    return EFI_NOT_FOUND;
  }
  Release(Found->second);
  Live.erase(Found);
  MapKey++;
  return EFI_SUCCESS;
}

static bool SameAllocation(const Allocation &A, const Allocation &B) {
  return A.Address == B.Address && A.Size == B.Size && A.Type == B.Type && A.IsPool == B.IsPool;
}

// One merge pass over the two sorted lists.
AllocationChange CompareAllocations(const std::vector<Allocation> &Before, const std::vector<Allocation> &After) {
  AllocationChange Change;
  auto Old = Before.begin(), New = After.begin();
  while (Old != Before.end() || New != After.end()) {
    // Both lists must be sorted by address. With Before at 0x1000 and 0x3000 and After at 0x1000
    // and 0x2000, the first pair matches, 0x2000 is added and 0x3000 is gone.
    if (New == After.end() || (Old != Before.end() && Old->Address < New->Address)) {
      Change.Gone.push_back(*Old++);
    } else if (Old == Before.end() || New->Address < Old->Address) {
      Change.Added.push_back(*New++);
    } else {
      // A block freed and allocated again at the same address with the same size, type and kind
      // does not show as a change.
      if (!SameAllocation(*Old, *New)) {
        Change.Gone.push_back(*Old);
        Change.Added.push_back(*New);
      }
      ++Old;
      ++New;
    }
  }
  return Change;
}

// Live is ordered by address, which gives CompareAllocations the order it relies on.
std::vector<Allocation> Memory::Allocations() const {
  std::vector<Allocation> Result;
  for (const auto &[Address, Block] : Live) Result.push_back(Block);
  return Result;
}

void Memory::SetDescriptorSize(UINTN Size) {
  DescriptorBytes = Size < sizeof(EFI_MEMORY_DESCRIPTOR) ? sizeof(EFI_MEMORY_DESCRIPTOR) : Size;
}

}  // namespace simfw
