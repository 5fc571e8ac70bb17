/*
 * Looks up named files in the fw_cfg directory and reads them one byte at a time through two I/O
 * ports. Selecting an item starts it from its beginning and each data read moves one byte on, so
 * the order of port accesses matters to all the functions here. FindFile leaves the device inside
 * the directory, so a function that wants the contents must select the file afterwards, before
 * ReadData.
 */
#include "common/fw_cfg.h"

#include "common/port_io.h"

#define FW_CFG_SELECTOR_PORT 0x510
#define FW_CFG_DATA_PORT 0x511
#define FW_CFG_FILE_DIR 0x0019
#define FW_CFG_NAME_SIZE 56

static VOID ReadData(VOID *Buffer, UINTN Length) {
  UINT8 *Bytes = (UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Length; Index++) {
    Bytes[Index] = InByte(FW_CFG_DATA_PORT);
  }
}

static UINT32 BigEndian32(const UINT8 *Bytes) {
  return ((UINT32)Bytes[0] << 24) | ((UINT32)Bytes[1] << 16) | ((UINT32)Bytes[2] << 8) | Bytes[3];
}

// Equal only when both names end at the same place within the 56-byte field; a longer Name never
// matches.
static BOOLEAN NamesEqual(const char *First, const char *Second) {
  UINTN Index = 0;
  for (; Index < FW_CFG_NAME_SIZE && First[Index] == Second[Index]; Index++) {
    if (First[Index] == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

// Finds the fw_cfg file Name: its selector and size. FALSE when there is none.
static BOOLEAN FindFile(const char *Name, UINT16 *Selector, UINT32 *Size) {
  UINT8 Count[4];
  OutWord(FW_CFG_SELECTOR_PORT, FW_CFG_FILE_DIR);
  ReadData(Count, sizeof(Count));
  // Entries can only be read in sequence, so each one is read whole, even when its name does not
  // match.
  for (UINT32 Index = 0; Index < BigEndian32(Count); Index++) {
    // Each entry: size (big endian), selector (big endian), reserved, name.
    UINT8 Entry[8 + FW_CFG_NAME_SIZE];
    ReadData(Entry, sizeof(Entry));
    if (NamesEqual((const char *)&Entry[8], Name)) {
      *Selector = (UINT16)((Entry[4] << 8) | Entry[5]);
      *Size = BigEndian32(Entry);
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN ReadFwCfgFile(const char *Name, char *Buffer, UINTN BufferSize) {
  UINT16 Selector = 0;
  UINT32 Size = 0;
  // Equality is refused to keep a byte for the terminator: a 32-byte buffer takes at most 31 bytes
  // of file.
  if (!FindFile(Name, &Selector, &Size) || Size >= BufferSize) {
    return FALSE;
  }
  OutWord(FW_CFG_SELECTOR_PORT, Selector);
  ReadData(Buffer, Size);
  Buffer[Size] = 0;
  return TRUE;
}

UINT32 FwCfgFileSize(const char *Name) {
  UINT16 Selector = 0;
  UINT32 Size = 0;
  return FindFile(Name, &Selector, &Size) ? Size : 0;
}

BOOLEAN ReadFwCfgBytes(const char *Name, VOID *Buffer, UINTN BufferSize) {
  UINT16 Selector = 0;
  UINT32 Size = 0;
  if (!FindFile(Name, &Selector, &Size) || Size > BufferSize) {
    return FALSE;
  }
  OutWord(FW_CFG_SELECTOR_PORT, Selector);
  ReadData(Buffer, Size);
  return TRUE;
}

UINT64 ReadFwCfgHex(const char *Name) {
  char Text[32];
  UINT64 Value = 0;
  if (!ReadFwCfgFile(Name, Text, sizeof(Text))) {
    return 0;
  }
  for (const char *Digit = Text; *Digit != 0; Digit++) {
    char C = *Digit;
    UINT64 Nibble = (C >= '0' && C <= '9')   ? (UINT64)(C - '0')
                    : (C >= 'a' && C <= 'f') ? (UINT64)(C - 'a' + 10)
                    : (C >= 'A' && C <= 'F') ? (UINT64)(C - 'A' + 10)
                                             : 16;
    // The first character that is no hex digit ends the number: "1a" and a newline give 0x1A,
    // while "0x10" gives 0.
    if (Nibble == 16) {
      break;
    }
    Value = Value * 16 + Nibble;
  }
  return Value;
}
