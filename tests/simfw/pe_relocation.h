// The base relocations of a loaded image, read from the image in memory (as
// loaded, not from the file), applied for a move by Delta.
#pragma once
#include <cstdint>
#include <string>

#include "image/pe_image.h"

namespace simfw {

// Adds Delta to every DIR64 site of the image at View (Size bytes, writable)
// whose relocation directory is Directory; "" or what is wrong, found before
// any site is changed.
std::string ApplyBaseRelocations(uint8_t *View, uint32_t Size, PeImage::Directory Directory, int64_t Delta);

}  // namespace simfw
