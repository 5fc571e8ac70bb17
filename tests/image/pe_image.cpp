#include "pe_image.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Copies bytes because a field may lie unaligned. A read past the end yields zero instead of
// failing.
template <typename T>
T Read(const std::vector<uint8_t> &File, size_t Offset) {
  T Value{};
  if (Offset + sizeof(T) <= File.size()) {
    memcpy(&Value, File.data() + Offset, sizeof(T));
  }
  return Value;
}

}  // namespace

std::string PeImage::Load(const std::string &Path) {
  std::ifstream Stream(Path, std::ios::binary);
  if (!Stream) {
    return "cannot open " + Path;
  }
  return Parse({std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>()});
}

std::string PeImage::Parse(std::vector<uint8_t> Bytes) {
  File = std::move(Bytes);
  if (File.size() < 0x40 || Read<uint16_t>(File, 0) != 0x5A4D) {
    return "no MZ header";
  }
  size_t Pe = Read<uint32_t>(File, 0x3C);
  if (Read<uint32_t>(File, Pe) != 0x00004550) {
    return "no PE signature";
  }
  size_t Coff = Pe + 4;
  Machine = Read<uint16_t>(File, Coff);
  uint16_t SectionCount = Read<uint16_t>(File, Coff + 2);
  TimeDateStamp = Read<uint32_t>(File, Coff + 4);
  uint16_t OptionalSize = Read<uint16_t>(File, Coff + 16);
  FileCharacteristics = Read<uint16_t>(File, Coff + 18);
  size_t Optional = Coff + 20;
  Magic = Read<uint16_t>(File, Optional);
  EntryPoint = Read<uint32_t>(File, Optional + 16);
  ImageBase = Read<uint64_t>(File, Optional + 24);
  SectionAlignment = Read<uint32_t>(File, Optional + 32);
  FileAlignment = Read<uint32_t>(File, Optional + 36);
  SizeOfImage = Read<uint32_t>(File, Optional + 56);
  SizeOfHeaders = Read<uint32_t>(File, Optional + 60);
  Subsystem = Read<uint16_t>(File, Optional + 68);
  DllCharacteristics = Read<uint16_t>(File, Optional + 70);
  uint32_t DirectoryCount = Read<uint32_t>(File, Optional + 108);
  for (uint32_t Index = 0; Index < DirectoryCount && Index < 16; Index++) {
    Directories.push_back({Read<uint32_t>(File, Optional + 112 + Index * 8),
                           Read<uint32_t>(File, Optional + 116 + Index * 8)});
  }
  size_t Table = Optional + OptionalSize;
  for (uint16_t Index = 0; Index < SectionCount; Index++) {
    size_t Entry = Table + Index * 40u;
    if (Entry + 40 > File.size()) {
      return "section table past the end of the file";
    }
    PeSection Section;
    Section.Name.assign(reinterpret_cast<const char *>(File.data() + Entry), strnlen(
        reinterpret_cast<const char *>(File.data() + Entry), 8));
    Section.VirtualSize = Read<uint32_t>(File, Entry + 8);
    Section.VirtualAddress = Read<uint32_t>(File, Entry + 12);
    Section.RawSize = Read<uint32_t>(File, Entry + 16);
    Section.RawOffset = Read<uint32_t>(File, Entry + 20);
    Section.Characteristics = Read<uint32_t>(File, Entry + 36);
    Sections.push_back(Section);
  }
  return "";
}

int64_t PeImage::FileOffsetOf(uint32_t Rva) const {
  for (const PeSection &Section : Sections) {
    // Bounded by the raw size, since zero-filled memory beyond it has no bytes in the file. With
    // VirtualAddress 0x2000 and RawOffset 0x600, RVA 0x2010 gives 0x610.
    if (Rva >= Section.VirtualAddress && Rva < Section.VirtualAddress + Section.RawSize) {
      return Section.RawOffset + (Rva - Section.VirtualAddress);
    }
  }
  return -1;
}

std::string PeImage::BaseRelocations(std::vector<uint32_t> *Rvas) const {
  if (Directories.size() <= PE_DIRECTORY_BASE_RELOCATION) {
    return "no base relocation directory slot";
  }
  const Directory &Relocations = Directories[PE_DIRECTORY_BASE_RELOCATION];
  if (Relocations.Size == 0) {
    return "";
  }
  int64_t Start = FileOffsetOf(Relocations.Rva);
  if (Start < 0) {
    return "base relocations outside every section";
  }
  for (size_t Offset = 0; Offset < Relocations.Size;) {
    uint32_t PageRva = Read<uint32_t>(File, Start + Offset);
    uint32_t BlockSize = Read<uint32_t>(File, Start + Offset + 4);
    // The size includes the block's 8-byte header. A zero size, which Read also gives past the end
    // of the file, would otherwise loop forever.
    if (BlockSize < 8 || Offset + BlockSize > Relocations.Size) {
      return "malformed relocation block";
    }
    for (size_t Entry = 8; Entry + 2 <= BlockSize; Entry += 2) {
      uint16_t Value = Read<uint16_t>(File, Start + Offset + Entry);
      uint16_t Type = Value >> 12;
      if (Type == 10) {  // IMAGE_REL_BASED_DIR64
        // The low 12 bits are the offset in the page: 0xA123 under page 0x1000 has type 10 and
        // gives RVA 0x1123.
        Rvas->push_back(PageRva + (Value & 0xFFF));
      } else if (Type != 0) {  // 0 pads a block to four bytes
        return "relocation of type " + std::to_string(Type);
      }
    }
    Offset += BlockSize;
  }
  return "";
}
