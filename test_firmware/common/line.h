// One line of text built piece by piece, then sent to a console.
#pragma once
#include "efi_base.h"

class Line {
 public:
  Line &Text(const char *Text);
  Line &Wide(const CHAR16 *Text);
  Line &Hex(UINT64 Value);
  Line &Dec(UINT64 Value);
  Line &Guid(const VOID *Guid);
  Line &Bytes(const VOID *Data, UINTN Length);
  const char *Get() const { return Buffer; }
  UINTN Size() const { return Length; }

 private:
  Line &Char(char Character);
  char Buffer[512] = {};
  UINTN Length = 0;
};
