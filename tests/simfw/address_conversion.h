// How ConvertPointer maps boot-time addresses to virtual ones.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <set>

#include "efi_base.h"
#include "runtime_arena.h"

namespace simfw {

class AddressConversion {
 public:
  // The new address, or nullopt for EFI_NOT_FOUND (pointer left unchanged).
  using Mapping = std::function<std::optional<uint64_t>(uint64_t)>;

  explicit AddressConversion(const RuntimeArena &Arena) : Arena(Arena) { UseOffset(); }

  // Default: a pointer into live runtime memory moves by
  // RuntimeArena::kVirtualOffset, where the arena is mapped a second time;
  // any other pointer is not found.
  void UseOffset();
  // Every pointer converts to itself.
  void UseIdentity();
  void UseMapping(Mapping Custom) {
    Map = std::move(Custom);
    Offset = false;
  }
  // The pointer kept at Location is refused (EFI_NOT_FOUND, left unchanged)
  // whatever the mapping says; the mapping, and with the default the
  // revocation of the boot-time view, stay in force for every other pointer.
  void RefuseAt(const void *Location) { RefusedLocations.insert(Location); }
  // TRUE while the default is in force: then every converted pointer lies in
  // the second view, and the switch may revoke the first.
  bool MovesToSecondView() const { return Offset; }

  EFI_STATUS Convert(UINTN DebugDisposition, VOID **Address) const;

 private:
  const RuntimeArena &Arena;
  Mapping Map;
  bool Offset = false;
  std::set<const void *> RefusedLocations;
};

}  // namespace simfw
