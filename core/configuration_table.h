#pragma once
#include "efi_base.h"

// Finds the system table's configuration table under Guid. EFI_SUCCESS with
// *Table set, or EFI_NOT_FOUND with *Table null.
EFI_STATUS FindConfigurationTable(const EFI_GUID *Guid, VOID **Table);
