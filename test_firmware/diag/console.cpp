/*
 * Widens log lines to CHAR16 for the firmware console; Say prints nothing until ConsoleInit has
 * stored it.
 */
#include "diag/console.h"

#include "tf_uefi.h"

static EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out;

VOID ConsoleInit(EFI_SYSTEM_TABLE *SystemTable) { Out = (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *)SystemTable->ConOut; }

VOID Say(const Line &Text) {
  CHAR16 Wide[520];
  UINTN Length = 0;
  // Reserves three slots for CR, LF and the terminator, cutting text at 517 characters.
  for (const char *Char = Text.Get(); *Char != 0 && Length + 3 < sizeof(Wide) / sizeof(Wide[0]); Char++) {
    Wide[Length++] = (CHAR16)*Char;
  }
  Wide[Length++] = u'\r';
  Wide[Length++] = u'\n';
  Wide[Length] = 0;
  if (Out != nullptr) {
    Out->OutputString(Out, Wide);
  }
}
