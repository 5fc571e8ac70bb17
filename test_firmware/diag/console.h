// The diagnostics application's output: the firmware console.
#pragma once
#include "common/line.h"
#include "efi_tables.h"

VOID ConsoleInit(EFI_SYSTEM_TABLE *SystemTable);
VOID Say(const Line &Text);
