/*
 * Keeps the firmware's tables in the global Test and builds the shared helpers on them. Test must
 * be filled in before a helper that calls a service or searches a table; Report and Log need only
 * the debug console. The phase and the test settings are variables under one GUID, and
 * SetTestVariable does the writing and deleting.
 */
#include "test_app/test_context.h"

#include "common/bytes.h"
#include "common/debug_console.h"
#include "tf_guids.h"
#include "tf_variables.h"

TEST_CONTEXT Test;

VOID Report(const char *Scenario, BOOLEAN Pass, const Line &Detail) {
  Line Out;
  Out.Text("RESULT ").Text(Scenario).Text(Pass ? " PASS " : " FAIL ").Text(Detail.Get());
  DebugLine(Out);
}

VOID Log(const Line &Text) { DebugLine(Text); }

UINT32 ReadPhase(VOID) {
  UINT32 Phase = 0;
  UINTN Size = sizeof(Phase);
  UINT32 Attributes = 0;
  if (EFI_ERROR(
          Test.RuntimeServices->GetVariable(TEST_STATE_VARIABLE, &TEST_VARIABLE_GUID, &Attributes, &Size, &Phase)) ||
      Size != sizeof(Phase)) {
    // No variable, as in the first boot or after ClearPhase, or one of another size means phase 1.
    return 1;
  }
  return Phase;
}

VOID WritePhase(UINT32 Phase) {
  SetTestVariable(TEST_STATE_VARIABLE, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(Phase),
                  &Phase);
}

VOID ClearPhase(VOID) { SetTestVariable(TEST_STATE_VARIABLE, 0, 0, nullptr); }

VOID *AllocateZeroed(UINTN Size) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(Test.BootServices->AllocatePool(EfiLoaderData, Size, &Buffer))) {
    return nullptr;
  }
  ZeroBytes(Buffer, Size);
  return Buffer;
}

EFI_STATUS SetTestVariable(const CHAR16 *Name, UINT32 Attributes, UINTN Size, const VOID *Data) {
  // Size 0 with no attributes deletes the variable. The caller's Attributes are ignored here, so
  // SetPlatformRefusal can pass the same ones in both cases.
  if (Data == nullptr) {
    return Test.RuntimeServices->SetVariable(Name, &TEST_VARIABLE_GUID, 0, 0, nullptr);
  }
  return Test.RuntimeServices->SetVariable(Name, &TEST_VARIABLE_GUID, Attributes, Size, Data);
}

EFI_STATUS SetPlatformRefusal(BOOLEAN Refuse) {
  UINT8 Value = 1;
  return SetTestVariable(PLATFORM_REFUSE_VARIABLE,
                         EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                         sizeof(Value), Refuse ? &Value : nullptr);
}

VOID *FindTable(const EFI_GUID *Guid) {
  const EFI_SYSTEM_TABLE *System = Test.SystemTable;
  for (UINTN Index = 0; Index < System->NumberOfTableEntries; Index++) {
    if (SameGuid(&System->ConfigurationTable[Index].VendorGuid, Guid)) {
      return System->ConfigurationTable[Index].VendorTable;
    }
  }
  return nullptr;
}

VOID Finish(VOID) {
  Log(Line().Text("DONE"));
  Test.RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  // Keeps the noreturn promise should ResetSystem come back; an interrupt can end hlt, hence the
  // loop.
  for (;;) {
    __asm__ volatile("hlt");
  }
}
