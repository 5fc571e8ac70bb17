// The system table's configuration tables. The array lives in runtime memory
// and moves on every change, as a reallocating firmware's would.
#pragma once
#include <vector>

#include "efi_tables.h"
#include "runtime_arena.h"

namespace simfw {

class ConfigTables {
 public:
  ConfigTables(RuntimeArena &Arena, EFI_SYSTEM_TABLE &System);

  // Adds, replaces (same GUID) or, with a null Table, removes an entry.
  EFI_STATUS Install(const EFI_GUID *Guid, VOID *Table);

  // For tests.
  VOID *Find(const EFI_GUID &Guid) const;
  void Remove(const EFI_GUID &Guid);
  std::vector<EFI_CONFIGURATION_TABLE> Entries() const { return List; }

 private:
  void Publish();

  RuntimeArena &Arena;
  EFI_SYSTEM_TABLE &System;
  std::vector<EFI_CONFIGURATION_TABLE> List;
};

}  // namespace simfw
