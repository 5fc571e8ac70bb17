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

static BOOLEAN NamesEqual(const char *First, const char *Second) {
  UINTN Index = 0;
  for (; Index < FW_CFG_NAME_SIZE && First[Index] == Second[Index]; Index++) {
    if (First[Index] == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN ReadFwCfgBytes(const char *Name, VOID *Buffer, UINTN BufferSize, UINTN *Size) {
  UINT8 Count[4];
  OutWord(FW_CFG_SELECTOR_PORT, FW_CFG_FILE_DIR);
  ReadData(Count, sizeof(Count));
  for (UINT32 Index = 0; Index < BigEndian32(Count); Index++) {
    // Each entry: size (big endian), selector (big endian), reserved, name.
    UINT8 Entry[8 + FW_CFG_NAME_SIZE];
    ReadData(Entry, sizeof(Entry));
    if (!NamesEqual((const char *)&Entry[8], Name)) {
      continue;
    }
    *Size = BigEndian32(Entry);
    if (*Size > BufferSize) {
      return FALSE;
    }
    OutWord(FW_CFG_SELECTOR_PORT, (UINT16)((Entry[4] << 8) | Entry[5]));
    ReadData(Buffer, *Size);
    return TRUE;
  }
  return FALSE;
}

BOOLEAN ReadFwCfgFile(const char *Name, char *Buffer, UINTN BufferSize) {
  UINTN Size = 0;
  if (BufferSize == 0 || !ReadFwCfgBytes(Name, Buffer, BufferSize - 1, &Size)) {
    return FALSE;
  }
  Buffer[Size] = 0;
  return TRUE;
}
