// A small reader of PE32+ files, enough to check the built image's headers,
// sections and base relocations.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct PeSection {
  std::string Name;
  uint32_t VirtualAddress;
  uint32_t VirtualSize;
  uint32_t RawOffset;
  uint32_t RawSize;
  uint32_t Characteristics;
};

struct PeImage {
  std::vector<uint8_t> File;
  uint16_t Machine = 0;
  uint32_t TimeDateStamp = 0;
  uint16_t FileCharacteristics = 0;
  uint16_t Magic = 0;
  uint32_t EntryPoint = 0;
  uint64_t ImageBase = 0;
  uint32_t SectionAlignment = 0;
  uint32_t FileAlignment = 0;
  uint32_t SizeOfImage = 0;
  uint32_t SizeOfHeaders = 0;
  uint16_t Subsystem = 0;
  uint16_t DllCharacteristics = 0;
  struct Directory {
    uint32_t Rva;
    uint32_t Size;
  };
  std::vector<Directory> Directories;
  std::vector<PeSection> Sections;

  // Parses Path; returns an empty string or what was wrong with the file.
  std::string Load(const std::string &Path);
  // The same for the bytes of a file.
  std::string Parse(std::vector<uint8_t> Bytes);

  // The RVAs of the DIR64 base relocations; fails on any other kind but
  // the padding entries.
  std::string BaseRelocations(std::vector<uint32_t> *Rvas) const;

  // The file offset holding Rva, or -1.
  int64_t FileOffsetOf(uint32_t Rva) const;
};

#define PE_DIRECTORY_IMPORT 1
#define PE_DIRECTORY_BASE_RELOCATION 5
#define PE_DIRECTORY_DEBUG 6
#define PE_FILE_RELOCS_STRIPPED 0x0001
#define PE_DLL_DYNAMIC_BASE 0x0040
#define PE_DLL_NX_COMPAT 0x0100
#define PE_SCN_MEM_EXECUTE 0x20000000U
#define PE_SCN_MEM_WRITE 0x80000000U
