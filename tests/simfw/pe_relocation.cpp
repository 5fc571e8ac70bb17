/*
 * Moves an image already laid out in memory by adding one difference to its 64-bit absolute
 * addresses. It works in two passes: the first walks the relocation blocks, checks them and
 * collects the sites, and the second patches. An error in a late block therefore leaves the image
 * as it was.
 */
#include "pe_relocation.h"

#include <cstring>
#include <sstream>
#include <vector>

namespace simfw {

static constexpr uint16_t kAbsolute = 0;  // pads a block to four bytes
static constexpr uint16_t kDir64 = 10;

static std::string Hex(uint64_t Value) {
  std::ostringstream Text;
  Text << "0x" << std::hex << Value;
  return Text.str();
}

// Copies the bytes because Offset may be unaligned for T; callers check the bounds.
template <class T>
static T ReadAt(const uint8_t *View, uint64_t Offset) {
  T Value;
  std::memcpy(&Value, View + Offset, sizeof(T));
  return Value;
}

// The RVAs of the DIR64 sites, each checked to lie inside the image.
static std::string CollectSites(const uint8_t *View, uint32_t Size, PeImage::Directory Directory,
                                std::vector<uint32_t> *Sites) {
  if (Directory.Size == 0) return "";
  if (uint64_t{Directory.Rva} + Directory.Size > Size) {
    return "relocation directory at " + Hex(Directory.Rva) + " (" + Hex(Directory.Size) +
           " bytes) outside the image of " + Hex(Size) + " bytes";
  }
  for (uint32_t Offset = 0; Offset + 8 <= Directory.Size;) {
    uint32_t PageRva = ReadAt<uint32_t>(View, Directory.Rva + Offset);
    uint32_t BlockSize = ReadAt<uint32_t>(View, Directory.Rva + Offset + 4);
    // A size below the header's 8 bytes is refused, as a size of 0 would keep the loop on the same
    // block forever.
    if (BlockSize < 8 || BlockSize > Directory.Size - Offset) {
      return "relocation block at directory offset " + Hex(Offset) + " has size " + Hex(BlockSize);
    }
    for (uint32_t Entry = 8; Entry + 2 <= BlockSize; Entry += 2) {
      uint16_t Value = ReadAt<uint16_t>(View, Directory.Rva + Offset + Entry);
      // In a block for page 0x2000, the entry 0xA018 has type 10 and site 0x2018.
      uint64_t Site = uint64_t{PageRva} + (Value & 0xFFFu);
      uint16_t Type = Value >> 12;
      if (Type == kAbsolute) continue;
      if (Type != kDir64) return "relocation type " + std::to_string(Type) + " at RVA " + Hex(Site);
      // All eight bytes must fit, so the last valid site is Size - 8.
      if (Site + sizeof(uint64_t) > Size) return "relocation at RVA " + Hex(Site) + " outside the image";
      Sites->push_back(static_cast<uint32_t>(Site));
    }
    Offset += BlockSize;
  }
  return "";
}

std::string ApplyBaseRelocations(uint8_t *View, uint32_t Size, PeImage::Directory Directory, int64_t Delta) {
  std::vector<uint32_t> Sites;
  std::string Error = CollectSites(View, Size, Directory, &Sites);
  if (!Error.empty()) return Error;
  for (uint32_t Site : Sites) {
    // Unsigned addition wraps, so a negative Delta moves addresses down correctly.
    uint64_t Target = ReadAt<uint64_t>(View, Site) + static_cast<uint64_t>(Delta);
    std::memcpy(View + Site, &Target, sizeof(Target));
  }
  return "";
}

}  // namespace simfw
