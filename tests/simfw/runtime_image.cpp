#include "runtime_image.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "pe_relocation.h"

namespace simfw {

std::string RuntimeImage::Load(Firmware &fw, const PeImage &Image) {
  Loaded = LoadedPe{};
  std::string Error = CheckRuntimeDriver(Image);
  if (!Error.empty()) return Error;
  uint8_t *Memory = static_cast<uint8_t *>(fw.arena.Allocate(Image.SizeOfImage));
  if (Memory == nullptr) return "no runtime memory for " + std::to_string(Image.SizeOfImage) + " bytes";
  Error = LoadPe(Image, Memory, &Loaded);
  if (!Error.empty()) return Error;
  ProtectSections(Loaded, Memory);
  ProtectSections(Loaded, Memory + RuntimeArena::kVirtualOffset);
  fw.RelocateAtSwitch([this](int64_t Delta) { Relocate(Delta); });
  return "";
}

// As firmware does for a runtime image: every DIR64 site gets the move added,
// through the view the image runs from afterwards.
void RuntimeImage::Relocate(int64_t Delta) {
  uint8_t *Moved = Loaded.Base + Delta;
  mprotect(Moved, Loaded.Size, PROT_READ | PROT_WRITE);
  std::string Error = ApplyBaseRelocations(Moved, Loaded.Size, Loaded.Relocations, Delta);
  if (!Error.empty()) ADD_FAILURE() << "relocating the runtime image: " << Error;
  ProtectSections(Loaded, Moved);
  Loaded.Base = Moved;
}

EFI_STATUS RuntimeImage::CallEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) const {
  using Entry = EFI_STATUS(EFIAPI *)(EFI_HANDLE, EFI_SYSTEM_TABLE *);
  return reinterpret_cast<Entry>(Loaded.Base + Loaded.EntryRva)(ImageHandle, SystemTable);
}

}  // namespace simfw
