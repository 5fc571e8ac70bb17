// GetMemoryMap and the descriptor over the driver's code in this process.
#include <link.h>

#include <algorithm>
#include <cstring>

#include "core/runtime_environment.h"
#include "memory.h"

namespace simfw {

static constexpr UINT64 kWriteBack = 0x8;
static constexpr UINT32 kDescriptorVersion = 1;

struct CodeRange {
  uint64_t Address;
  uint64_t Start = 0;
  uint64_t End = 0;
};

// The loaded segment holding the driver's code, found by one of its functions.
static int FindSegment(struct dl_phdr_info *Info, size_t, void *Data) {
  // Both callers of this callback's result matter: Range carries the address to look for in and
  // the segment's bounds out, and its Start and End stay 0 when no segment matches.
  CodeRange *Range = static_cast<CodeRange *>(Data);
  for (int Index = 0; Index < Info->dlpi_phnum; Index++) {
    const ElfW(Phdr) &Segment = Info->dlpi_phdr[Index];
    // p_vaddr is relative to where the object was loaded, so the load address dlpi_addr is added
    // to get an address in this process.
    uint64_t Start = Info->dlpi_addr + Segment.p_vaddr;
    // Start is compared first so that the unsigned subtraction cannot wrap, and the end is
    // exclusive.
    if (Segment.p_type == PT_LOAD && Range->Address >= Start && Range->Address - Start < Segment.p_memsz) {
      Range->Start = Start;
      Range->End = Start + Segment.p_memsz;
      // A non-zero return ends dl_iterate_phdr; the 0 below lets it go on to the next loaded
      // object.
      return 1;
    }
  }
  return 0;
}

static EFI_MEMORY_DESCRIPTOR CodeDescriptor(uint64_t Start, uint64_t Pages, bool Runtime) {
  EFI_MEMORY_DESCRIPTOR Descriptor = {};
  Descriptor.Type = Runtime ? EfiRuntimeServicesCode : EfiBootServicesCode;
  Descriptor.PhysicalStart = Start;
  Descriptor.NumberOfPages = Pages;
  Descriptor.Attribute = kWriteBack | (Runtime ? EFI_MEMORY_RUNTIME : 0);
  return Descriptor;
}

void Memory::SetLoadedDriverImage(uint64_t Start, uint64_t Size, uint64_t CodeAddress) {
  // End is exclusive, the first address after the image.
  LoadedImage = LoadedImageRange{Start, Start + Size, CodeAddress};
}

uint64_t Memory::DriverCodeAddress() const {
  return LoadedImage ? LoadedImage->CodeAddress : reinterpret_cast<uint64_t>(&IsImageInRuntimeMemory);
}

EFI_MEMORY_DESCRIPTOR Memory::ImageDescriptor() const {
  CodeRange Range{DriverCodeAddress()};
  if (LoadedImage) {
    Range.Start = LoadedImage->Start;
    Range.End = LoadedImage->End;
  } else {
    dl_iterate_phdr(FindSegment, &Range);
  }
  // The page count is taken from the rounded Start, or the last page could be lost. With Start
  // 0x1F00 and End 0x2100, 0x1100 bytes from 0x1000 make two pages, while the 0x200 bytes from
  // 0x1F00 would make one.
  uint64_t Start = Range.Start / EFI_PAGE_SIZE * EFI_PAGE_SIZE;
  return CodeDescriptor(Start, EFI_SIZE_TO_PAGES(Range.End - Start), ImageInRuntimeMemory);
}

std::vector<EFI_MEMORY_DESCRIPTOR> Memory::CodeDescriptors() const {
  if (CodeRegions.empty()) return {ImageDescriptor()};
  // FirstPage counts from the page that holds the code: with code at 0x5123 and FirstPage 2, the
  // region starts at page 7, 0x7000. The sum is signed, so it can also go below the code's page.
  const int64_t CodePage = static_cast<int64_t>(DriverCodeAddress() / EFI_PAGE_SIZE);
  std::vector<EFI_MEMORY_DESCRIPTOR> Result;
  for (const CodeRegion &Each : CodeRegions) {
    // A region that starts at the code keeps the exact address, which need not be page-aligned.
    const uint64_t Start =
        Each.StartsAtTheCode ? DriverCodeAddress() : static_cast<uint64_t>(CodePage + Each.FirstPage) * EFI_PAGE_SIZE;
    Result.push_back(CodeDescriptor(Start, Each.Pages, Each.Runtime));
  }
  return Result;
}

std::vector<EFI_MEMORY_DESCRIPTOR> Memory::Descriptors() const {
  std::vector<EFI_MEMORY_DESCRIPTOR> Result = CodeDescriptors();
  for (const auto &[Address, Block] : Live) {
    // Pool blocks are listed only for runtime types; blocks that are not pool are listed whatever
    // their type.
    if (Block.IsPool && !IsRuntimeType(Block.Type)) continue;
    EFI_MEMORY_DESCRIPTOR Descriptor = {};
    Descriptor.Type = Block.Type;
    Descriptor.PhysicalStart = Address;
    // An empty block still gets one page, as a size of 0 would give a descriptor of no pages.
    Descriptor.NumberOfPages = EFI_SIZE_TO_PAGES(Block.Size == 0 ? 1 : Block.Size);
    Descriptor.Attribute = kWriteBack | (IsRuntimeType(Block.Type) ? EFI_MEMORY_RUNTIME : 0);
    Result.push_back(Descriptor);
  }
  std::sort(Result.begin(), Result.end(),
            [](const auto &A, const auto &B) { return A.PhysicalStart < B.PhysicalStart; });
  return Result;
}

EFI_STATUS Memory::GetMemoryMap(UINTN *MapSize, EFI_MEMORY_DESCRIPTOR *Map, UINTN *Key, UINTN *DescriptorSize,
                                UINT32 *DescriptorVersion) {
  if (MapSize == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_MEMORY_DESCRIPTOR> Entries = Descriptors();
  // Entries lie DescriptorBytes apart, and PartialBytes adds a tail shorter or longer than an
  // entry: 3 entries of 48 bytes and a tail of 8 need 152.
  UINTN Needed = Entries.size() * DescriptorBytes + PartialBytes;
  // Set before the size check, so that a caller asking only for the size learns the stride too.
  if (DescriptorSize != nullptr) *DescriptorSize = DescriptorBytes;
  // This comes before the null checks, so a size query may pass a null Map.
  if (*MapSize < Needed) {
    *MapSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Map == nullptr || Key == nullptr || DescriptorSize == nullptr || DescriptorVersion == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  uint8_t *Out = reinterpret_cast<uint8_t *>(Map);
  std::memset(Out, 0, Needed);
  for (size_t Index = 0; Index < Entries.size(); Index++) {
    std::memcpy(Out + Index * DescriptorBytes, &Entries[Index], sizeof(EFI_MEMORY_DESCRIPTOR));
  }
  if (PartialBytes != 0) {
    // The tail holds the start of a descriptor that calls the image runtime code, so a reader that
    // goes past the last whole entry meets a plausible but false answer.
    EFI_MEMORY_DESCRIPTOR Stale = ImageDescriptor();
    Stale.Type = EfiRuntimeServicesCode;
    Stale.Attribute |= EFI_MEMORY_RUNTIME;
    // The tail may run past Needed when the caller's buffer has room, but not past the buffer or
    // one descriptor.
    UINTN Room = std::min<UINTN>(*MapSize - (Needed - PartialBytes), sizeof(Stale));
    std::memcpy(Out + Needed - PartialBytes, &Stale, Room);
  }
  *MapSize = Needed;
  *Key = MapKey;
  *DescriptorVersion = kDescriptorVersion;
  return EFI_SUCCESS;
}

}  // namespace simfw
