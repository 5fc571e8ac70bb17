/*
 * Looks up a vendor table by scanning the system table's entries in order; the first GUID match
 * wins, even if its VendorTable is null.
 */
#include "core/configuration_table.h"

#include "core/memory.h"
#include "driver_globals.h"

EFI_STATUS FindConfigurationTable(const EFI_GUID *Guid, VOID **Table) {
  const EFI_SYSTEM_TABLE *SystemTable = DriverGlobals.SystemTable;
  *Table = nullptr;
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    const EFI_CONFIGURATION_TABLE *Entry = &SystemTable->ConfigurationTable[Index];
    if (GuidsEqual(&Entry->VendorGuid, Guid)) {
      *Table = Entry->VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
