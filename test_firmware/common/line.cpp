/*
 * Builds text in a fixed buffer that is kept terminated after each character. The appending
 * methods all end in Char, which silently drops what no longer fits, so a long line is cut rather
 * than refused. Numbers and GUIDs are turned into digits first, and each append returns the Line
 * so that calls can be chained.
 */
#include "common/line.h"

Line &Line::Char(char Character) {
  // One byte stays reserved for the terminator, so at most 511 characters are held.
  if (Length + 1 < sizeof(Buffer)) {
    Buffer[Length++] = Character;
    Buffer[Length] = 0;
  }
  return *this;
}

Line &Line::Text(const char *Text) {
  while (*Text != 0) {
    Char(*Text++);
  }
  return *this;
}

Line &Line::Wide(const CHAR16 *Text) {
  while (*Text != 0) {
    Char(*Text < 0x80 ? (char)*Text : '?');
    Text++;
  }
  return *this;
}

static char HexDigit(UINT64 Value) { return "0123456789ABCDEF"[Value & 0xF]; }

static Line &HexDigits(Line &Out, UINT64 Value, int Digits) {
  char Text[17] = {};
  for (int Index = Digits - 1; Index >= 0; Index--) {
    Text[Index] = HexDigit(Value);
    Value >>= 4;
  }
  return Out.Text(Text);
}

Line &Line::Hex(UINT64 Value) {
  int Digits = 1;
  // Counts the digits without leading zeros: 0x1F0 gives 3, and 0 still gives 1. The limit of 16
  // also keeps the shift below 64.
  while (Digits < 16 && (Value >> (4 * Digits)) != 0) {
    Digits++;
  }
  Text("0x");
  return HexDigits(*this, Value, Digits);
}

Line &Line::Dec(UINT64 Value) {
  // The largest 64-bit value has 20 decimal digits; they are filled in from the right, before the
  // terminator.
  char Text[21] = {};
  int Index = 20;
  do {
    Text[--Index] = (char)('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  return this->Text(&Text[Index]);
}

Line &Line::Guid(const VOID *Address) {
  EFI_GUID Guid;
  __builtin_memcpy(&Guid, Address, sizeof(Guid));
  HexDigits(*this, Guid.Data1, 8).Char('-');
  HexDigits(*this, Guid.Data2, 4).Char('-');
  HexDigits(*this, Guid.Data3, 4).Char('-');
  for (int Index = 0; Index < 8; Index++) {
    if (Index == 2) {
      Char('-');
    }
    HexDigits(*this, Guid.Data4[Index], 2);
  }
  return *this;
}

Line &Line::Bytes(const VOID *Data, UINTN Length) {
  const UINT8 *Bytes = (const UINT8 *)Data;
  for (UINTN Index = 0; Index < Length; Index++) {
    HexDigits(*this, Bytes[Index], 2);
  }
  return *this;
}
