/*
 * Checks a parsed PE image and lays it out in the caller's memory. LoadPe refuses an image before
 * it writes anything, then clears the memory, copies headers and sections, records their page
 * ranges and protections, and applies the relocations last. The copies do no bounds checks of
 * their own and rely on CheckRuntimeDriver. ProtectSections is a separate, later step, because
 * loading and relocating need the pages writable.
 */
#include "pe_loader.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "pe_relocation.h"

namespace simfw {

static constexpr uint16_t kPe32PlusMagic = 0x20B;
static constexpr uint16_t kMachineX64 = 0x8664;
static constexpr uint16_t kSubsystemRuntimeDriver = 12;
static constexpr uint32_t kPage = 4096;
static constexpr uint32_t kLargestImage = 16u << 20;

static std::string Hex(uint64_t Value) {
  std::ostringstream Text;
  Text << "0x" << std::hex << Value;
  return Text.str();
}

// Rounds up to whole pages: 4096 stays 4096 and 4097 becomes 8192.
static uint32_t PageBytes(uint32_t Bytes) { return (Bytes + kPage - 1) / kPage * kPage; }

// The bytes a section takes in memory; the file may hold fewer or, padded to
// its file alignment, more.
static uint32_t MemoryBytes(const PeSection &Section) {
  // A VirtualSize of 0 falls back to the size in the file.
  return Section.VirtualSize != 0 ? Section.VirtualSize : Section.RawSize;
}

static std::string CheckHeaders(const PeImage &Image) {
  if (Image.Magic != kPe32PlusMagic) return "optional header magic " + Hex(Image.Magic) + " is not PE32+";
  if (Image.Machine != kMachineX64) return "machine " + Hex(Image.Machine) + " is not x86-64";
  if (Image.Subsystem != kSubsystemRuntimeDriver) {
    return "subsystem " + std::to_string(Image.Subsystem) + " is not a runtime driver (12)";
  }
  if (Image.SectionAlignment != kPage) return "section alignment " + Hex(Image.SectionAlignment) + " is not a page";
  if (Image.SizeOfImage == 0 || Image.SizeOfImage > kLargestImage || Image.SizeOfImage % kPage != 0) {
    return "size of image " + Hex(Image.SizeOfImage) + " is not a whole number of pages up to 16 MiB";
  }
  // The headers must fit in one page because LoadPe records them as a single read-only page at RVA
  // 0 and sections may start right after it.
  if (Image.SizeOfHeaders == 0 || Image.SizeOfHeaders > Image.File.size() || Image.SizeOfHeaders > kPage) {
    return "size of headers " + Hex(Image.SizeOfHeaders) + " outside the file or its first page";
  }
  return "";
}

static std::string CheckSection(const PeImage &Image, const PeSection &Section) {
  const std::string Name = "section " + Section.Name;
  if (Section.VirtualAddress % kPage != 0 || Section.VirtualAddress < kPage) {
    return Name + " at RVA " + Hex(Section.VirtualAddress) + " is not on a page after the headers";
  }
  // The sum is made in 64 bits, as 0xFFFFF000 + 0x2000 would wrap to 0x1000 in 32 bits and pass.
  if (uint64_t{Section.VirtualAddress} + MemoryBytes(Section) > Image.SizeOfImage) {
    return Name + " ends past the image's " + Hex(Image.SizeOfImage) + " bytes";
  }
  if (uint64_t{Section.RawOffset} + Section.RawSize > Image.File.size()) {
    return Name + "'s raw data at " + Hex(Section.RawOffset) + " ends past the file";
  }
  // ProtectionOf can rely on this: it tests for execute first and would drop the write flag of a
  // section that had both.
  if ((Section.Characteristics & PE_SCN_MEM_EXECUTE) && (Section.Characteristics & PE_SCN_MEM_WRITE)) {
    return Name + " is both writable and executable";
  }
  return "";
}

static bool EntryInCode(const PeImage &Image) {
  // The entry point must lie inside an executable section; testing the lower bound first keeps the
  // unsigned subtraction from wrapping.
  return std::any_of(Image.Sections.begin(), Image.Sections.end(), [&](const PeSection &Section) {
    return (Section.Characteristics & PE_SCN_MEM_EXECUTE) && Image.EntryPoint >= Section.VirtualAddress &&
           Image.EntryPoint - Section.VirtualAddress < MemoryBytes(Section);
  });
}

std::string CheckRuntimeDriver(const PeImage &Image) {
  std::string Error = CheckHeaders(Image);
  for (size_t Index = 0; Error.empty() && Index < Image.Sections.size(); Index++) {
    Error = CheckSection(Image, Image.Sections[Index]);
  }
  if (Error.empty() && !EntryInCode(Image)) Error = "entry point " + Hex(Image.EntryPoint) + " outside the code";
  // LoadPe indexes this directory without a check. Only its presence is required here, and an
  // entry of size 0 is accepted as having no relocations.
  if (Error.empty() && Image.Directories.size() <= PE_DIRECTORY_BASE_RELOCATION) {
    Error = "no base relocation directory";
  }
  return Error;
}

static int ProtectionOf(const PeSection &Section) {
  if (Section.Characteristics & PE_SCN_MEM_EXECUTE) return PROT_READ | PROT_EXEC;
  if (Section.Characteristics & PE_SCN_MEM_WRITE) return PROT_READ | PROT_WRITE;
  return PROT_READ;
}

std::string LoadPe(const PeImage &Image, uint8_t *Memory, LoadedPe *Loaded) {
  std::string Error = CheckRuntimeDriver(Image);
  if (!Error.empty()) return Error;
  // Clearing everything first is what zeroes section tails and the gaps between sections, since
  // the copies below write only bytes the file has.
  std::memset(Memory, 0, Image.SizeOfImage);
  std::memcpy(Memory, Image.File.data(), Image.SizeOfHeaders);
  *Loaded = LoadedPe{Memory, Image.SizeOfImage, Image.EntryPoint, Image.Directories[PE_DIRECTORY_BASE_RELOCATION],
                     {{0, kPage, PROT_READ}}};
  for (const PeSection &Section : Image.Sections) {
    // The smaller size wins: 0x200 raw bytes for a 0x123-byte section copy 0x123, leaving out file
    // padding, and 0x200 raw bytes for a 0x1000-byte section leave the other 0xE00 zero.
    std::memcpy(Memory + Section.VirtualAddress, Image.File.data() + Section.RawOffset,
                std::min(Section.RawSize, MemoryBytes(Section)));
    Loaded->Sections.push_back({Section.VirtualAddress, PageBytes(MemoryBytes(Section)), ProtectionOf(Section)});
  }
  // The subtraction wraps as unsigned, so a load below ImageBase gives a negative Delta.
  int64_t Delta = static_cast<int64_t>(reinterpret_cast<uint64_t>(Memory) - Image.ImageBase);
  // The relocation directory is read from Memory, so this has to follow the section copies.
  return ApplyBaseRelocations(Memory, Image.SizeOfImage, Loaded->Relocations, Delta);
}

// View must be page-aligned for mprotect. Pages that belong to no section keep the protection they
// had.
void ProtectSections(const LoadedPe &Loaded, uint8_t *View) {
  for (const LoadedSection &Section : Loaded.Sections) {
    mprotect(View + Section.Rva, Section.Bytes, Section.Protection);
  }
}

}  // namespace simfw
