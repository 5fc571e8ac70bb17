// A runtime driver's image in the firmware's runtime memory: loaded there
// as firmware loads it, and at SetVirtualAddressMap relocated again for its
// virtual address, so that from then on it runs only from the second view.
#pragma once
#include <string>

#include "efi_tables.h"
#include "firmware.h"
#include "pe_loader.h"

namespace simfw {

class RuntimeImage {
 public:
  RuntimeImage() = default;
  // The firmware keeps this object's address for the switch.
  RuntimeImage(const RuntimeImage &) = delete;
  RuntimeImage &operator=(const RuntimeImage &) = delete;

  // "" or what is wrong with Image (then the image is not usable).
  std::string Load(Firmware &fw, const PeImage &Image);

  // Where the image runs now: its boot-time copy, then its virtual one.
  uint8_t *Base() const { return Loaded.Base; }
  uint32_t Size() const { return Loaded.Size; }
  EFI_STATUS CallEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) const;

 private:
  void Relocate(int64_t Delta);

  LoadedPe Loaded;
};

}  // namespace simfw
