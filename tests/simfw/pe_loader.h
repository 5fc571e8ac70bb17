// Loads a PE32+ runtime driver for x86-64 as a strict no-execute firmware
// does: the headers and sections copied to their RVAs in memory of the
// caller's, what the file leaves out zeroed, the base relocations applied
// for that address, code read-and-execute and data read-and-write only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "image/pe_image.h"

namespace simfw {

struct LoadedSection {
  uint32_t Rva;
  uint32_t Bytes;  // whole pages
  int Protection;  // PROT_* flags
};

struct LoadedPe {
  uint8_t *Base = nullptr;  // where it was loaded
  uint32_t Size = 0;        // SizeOfImage
  uint32_t EntryRva = 0;
  PeImage::Directory Relocations{};
  std::vector<LoadedSection> Sections;  // the headers first
};

// What is wrong with Image as a runtime driver for this loader, or "".
std::string CheckRuntimeDriver(const PeImage &Image);

// Copies Image into Memory (Image.SizeOfImage writable bytes, page-aligned),
// zeroing what the file leaves out, and relocates it there; "" or what is
// wrong (then Memory holds no usable image). Protections are left to
// ProtectSections.
std::string LoadPe(const PeImage &Image, uint8_t *Memory, LoadedPe *Loaded);

// Applies each section's protection to the copy of Loaded at View (the
// same pages may be mapped at several addresses).
void ProtectSections(const LoadedPe &Loaded, uint8_t *View);

}  // namespace simfw
