/*
 * Keeps the entries in a private list and copies them to a newly allocated array after each
 * successful change. Install edits the list and then calls Publish, which swaps the array into the
 * system table; Remove is Install with a null table.
 */
#include "config_tables.h"

#include <algorithm>

#include "guid_util.h"
#include "table_crc.h"

namespace simfw {

ConfigTables::ConfigTables(RuntimeArena &Arena, EFI_SYSTEM_TABLE &System) : Arena(Arena), System(System) {}

EFI_STATUS ConfigTables::Install(const EFI_GUID *GuidPointer, VOID *Table) {
  if (GuidPointer == nullptr) return EFI_INVALID_PARAMETER;
  EFI_GUID Guid = ReadGuid(GuidPointer);
  auto Found = std::find_if(List.begin(), List.end(),
                            [&](const EFI_CONFIGURATION_TABLE &Each) { return Each.VendorGuid == Guid; });
  if (Table == nullptr) {
    // Nothing changed, so the published array stays where it is.
    if (Found == List.end()) return EFI_NOT_FOUND;
    List.erase(Found);
  } else if (Found != List.end()) {
    // Replacing in place keeps the entry's position in the array.
    Found->VendorTable = Table;
  } else {
    List.push_back({Guid, Table});
  }
  Publish();
  return EFI_SUCCESS;
}

// After the switch both the array and the system table are reached through
// the second view.
void ConfigTables::Publish() {
  EFI_CONFIGURATION_TABLE *Array = Arena.Usable(
      static_cast<EFI_CONFIGURATION_TABLE *>(Arena.Allocate(List.size() * sizeof(EFI_CONFIGURATION_TABLE))));
  std::copy(List.begin(), List.end(), Array);
  EFI_SYSTEM_TABLE *Table = Arena.Usable(&System);
  // The old array is freed only after the new one is filled, and SealTable comes last so that it
  // works on the final pointer and count.
  if (Table->ConfigurationTable != nullptr) Arena.Free(Table->ConfigurationTable);
  Table->ConfigurationTable = Array;
  Table->NumberOfTableEntries = List.size();
  SealTable(Table->Hdr);
}

VOID *ConfigTables::Find(const EFI_GUID &Guid) const {
  for (const EFI_CONFIGURATION_TABLE &Each : List) {
    if (Each.VendorGuid == Guid) return Each.VendorTable;
  }
  return nullptr;
}

void ConfigTables::Remove(const EFI_GUID &Guid) { Install(&Guid, nullptr); }

}  // namespace simfw
