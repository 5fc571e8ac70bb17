/*
 * Sends a Line to an I/O port byte by byte, by its stored length, then a newline.
 */
#include "common/debug_console.h"

#include "common/port_io.h"

#define DEBUG_CONSOLE_PORT 0x402

VOID DebugLine(const Line &Text) {
  const char *Chars = Text.Get();
  for (UINTN Index = 0; Index < Text.Size(); Index++) {
    OutByte(DEBUG_CONSOLE_PORT, (UINT8)Chars[Index]);
  }
  OutByte(DEBUG_CONSOLE_PORT, '\n');
}
