// Pool and page allocation with the memory type of every allocation kept,
// and the memory map built from them.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "efi_tables.h"
#include "runtime_arena.h"

namespace simfw {

struct Allocation {
  uint64_t Address;
  uint64_t Size;  // bytes asked for (pages * 4096 for pages)
  EFI_MEMORY_TYPE Type;
  bool IsPool;
};

// A descriptor GetMemoryMap lists, sorted by address with the others, in
// place of the one over the driver's code: placed in pages relative to the
// page that holds the driver's code address (the routine that makes the
// runtime-memory test).
struct CodeRegion {
  int64_t FirstPage;
  uint64_t Pages;
  bool Runtime;  // EfiRuntimeServicesCode with EFI_MEMORY_RUNTIME, else boot-services code
  // Starts at the code address itself rather than at FirstPage's first
  // byte: the one map whose descriptor begins exactly where the code is.
  bool StartsAtTheCode = false;
};

// What changed between two lists of Allocations() (sorted by address):
// allocations only in Before, and only in After. One that changed size or
// type counts as both.
struct AllocationChange {
  std::vector<Allocation> Gone;
  std::vector<Allocation> Added;
};
AllocationChange CompareAllocations(const std::vector<Allocation> &Before, const std::vector<Allocation> &After);

// Pool and small page allocations come filled with this byte, so that code
// relying on zeroed memory shows up. Page allocations above 1 MiB come zeroed.
// An inaccessible page follows every page allocation (and every runtime
// pool), so that a write or read past the end faults; other pool comes from
// the C heap, where AddressSanitizer sees overruns.
inline constexpr uint8_t kFreshMemoryByte = 0xAF;

class Memory {
 public:
  explicit Memory(RuntimeArena &Arena);
  ~Memory();
  Memory(const Memory &) = delete;
  Memory &operator=(const Memory &) = delete;

  static bool IsRuntimeType(EFI_MEMORY_TYPE Type) {
    return Type == EfiRuntimeServicesCode || Type == EfiRuntimeServicesData;
  }

  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer);
  EFI_STATUS FreePool(VOID *Buffer);
  // AllocateMaxAddress places pages between 16 MiB and the limit (runtime
  // types within the runtime arena); AllocateAddress is EFI_UNSUPPORTED.
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE Kind, EFI_MEMORY_TYPE Type, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS Address, UINTN Pages);
  // Page allocations of more than Bytes fail with EFI_OUT_OF_RESOURCES, as
  // on a machine short of memory (default: no limit).
  void SetPageAllocationLimit(uint64_t Bytes) { PageLimit = Bytes; }
  EFI_STATUS GetMemoryMap(UINTN *MapSize, EFI_MEMORY_DESCRIPTOR *Map, UINTN *MapKey, UINTN *DescriptorSize,
                          UINT32 *DescriptorVersion);
  // A failed AllocatePool, injected or not, leaves this value in its output.
  void WriteOnFailedPool(VOID *Value) { FailedPoolOutput = Value; }
  std::optional<VOID *> FailedPoolOutput;
  // A failed AllocatePages, injected or not, leaves this address in its output.
  void WriteOnFailedPages(EFI_PHYSICAL_ADDRESS Address) { FailedPagesOutput = Address; }
  std::optional<EFI_PHYSICAL_ADDRESS> FailedPagesOutput;

  // What is still allocated, by address.
  std::vector<Allocation> Allocations() const;
  // The descriptors GetMemoryMap reports now: the driver's code and every
  // page allocation and runtime pool, by address.
  std::vector<EFI_MEMORY_DESCRIPTOR> Descriptors() const;

  // Whether the descriptor over the driver's code carries EFI_MEMORY_RUNTIME
  // (default: it does).
  void SetImageInRuntimeMemory(bool InRuntimeMemory) { ImageInRuntimeMemory = InRuntimeMemory; }
  // Several descriptors around the driver's code instead of the one over its
  // whole segment; empty goes back to that one.
  void DescribeCodeAs(std::vector<CodeRegion> Regions) { CodeRegions = std::move(Regions); }
  // The driver runs from a loaded image: its descriptor covers the image,
  // and CodeAddress (its IsImageInRuntimeMemory) stands for the driver's code.
  void SetLoadedDriverImage(uint64_t Start, uint64_t Size, uint64_t CodeAddress);
  // Its boot-time start and size, or {0, 0} for the host build.
  std::pair<uint64_t, uint64_t> LoadedDriverImage() const {
    return LoadedImage ? std::make_pair(LoadedImage->Start, LoadedImage->End - LoadedImage->Start)
                       : std::make_pair(uint64_t{0}, uint64_t{0});
  }
  // At least sizeof(EFI_MEMORY_DESCRIPTOR); the extra bytes read as zero.
  void SetDescriptorSize(UINTN Size);
  UINTN DescriptorSize() const { return DescriptorBytes; }
  // The reported map ends Bytes (fewer than a record) into one more
  // descriptor, a runtime one over the driver's code, whose rest lies past
  // the reported size in the caller's buffer, as stale contents may.
  void EndMapInsideADescriptor(UINTN Bytes) { PartialBytes = Bytes; }

 private:
  void *Obtain(EFI_MEMORY_TYPE Type, uint64_t Bytes, uint64_t Limit);
  void Release(const Allocation &Block);
  void Track(void *Address, uint64_t Size, EFI_MEMORY_TYPE Type, bool IsPool);
  struct LoadedImageRange {
    uint64_t Start;
    uint64_t End;
    uint64_t CodeAddress;
  };
  EFI_MEMORY_DESCRIPTOR ImageDescriptor() const;
  uint64_t DriverCodeAddress() const;
  std::vector<EFI_MEMORY_DESCRIPTOR> CodeDescriptors() const;

  RuntimeArena &Arena;
  std::map<uint64_t, Allocation> Live;
  bool ImageInRuntimeMemory = true;
  std::vector<CodeRegion> CodeRegions;
  std::optional<LoadedImageRange> LoadedImage;
  UINTN DescriptorBytes = sizeof(EFI_MEMORY_DESCRIPTOR);
  UINTN PartialBytes = 0;
  UINTN MapKey = 1;
  uint64_t PageLimit = ~0ULL;
};

}  // namespace simfw
