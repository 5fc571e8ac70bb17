// What every scenario of the test application shares: the firmware's
// tables, the result lines the runner parses and small boot-time helpers.
#pragma once
#include "common/line.h"
#include "tf_uefi.h"

typedef struct {
  EFI_HANDLE ImageHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_BOOT_SERVICES *BootServices;
  EFI_RUNTIME_SERVICES *RuntimeServices;
} TEST_CONTEXT;

extern TEST_CONTEXT Test;

// "RESULT <Scenario> PASS|FAIL <Detail>".
VOID Report(const char *Scenario, BOOLEAN Pass, const Line &Detail);

// Any other line for the log ("NOTE ...", "OBSERVED ...", "BOOT ...").
VOID Log(const Line &Text);

// The boot of a scenario that spans resets, from 1; kept in a variable.
UINT32 ReadPhase(VOID);
VOID WritePhase(UINT32 Phase);
VOID ClearPhase(VOID);

// Boot-time pool memory (EfiLoaderData), or null.
VOID *AllocateZeroed(UINTN Size);

// Sets (Data non-null) or deletes a test variable.
EFI_STATUS SetTestVariable(const CHAR16 *Name, UINT32 Attributes, UINTN Size, const VOID *Data);

// Makes the platform service provider refuse saves, or keep them again.
// Non-volatile with runtime access, so that it can change after
// ExitBootServices; FALSE deletes it.
EFI_STATUS SetPlatformRefusal(BOOLEAN Refuse);

// The configuration table under Guid, or null.
VOID *FindTable(const EFI_GUID *Guid);

// Ends the run: "DONE", then the machine is switched off.
[[noreturn]] VOID Finish(VOID);
