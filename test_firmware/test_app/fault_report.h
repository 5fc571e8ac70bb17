// After ExitBootServices: the test's own descriptor tables, so that a fault
// in a runtime call is reported ("FAULT ...") instead of resetting the
// machine, which would look like the reset a scenario waits for.
#pragma once
#include "efi_base.h"

// Copies the GDT and loads an IDT whose 32 exception vectors report. Both
// live in Storage (at least FAULT_TABLES_SIZE bytes of memory that stays
// mapped). Interrupts are masked.
#define FAULT_TABLES_SIZE 0x2000U
VOID InstallFaultReporting(UINT8 *Storage);
