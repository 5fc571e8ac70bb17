// The virtual machine's fw_cfg interface over I/O ports 0x510 (selector) and 0x511 (data).
#pragma once
#include "efi_base.h"

// Reads the fw_cfg file Name (e.g. "opt/capsule-test/scenario") into Buffer,
// NUL-terminated. FALSE when there is no such file or it does not fit.
BOOLEAN ReadFwCfgFile(const char *Name, char *Buffer, UINTN BufferSize);

// The fw_cfg file Name read as hex digits (the runner passes offsets in the
// driver's image this way); 0 when there is no such file.
UINT64 ReadFwCfgHex(const char *Name);

// The size of the fw_cfg file Name in bytes; 0 when there is none.
UINT32 FwCfgFileSize(const char *Name);

// Reads the whole fw_cfg file Name (binary) into Buffer. FALSE when there
// is no such file or it does not fit.
BOOLEAN ReadFwCfgBytes(const char *Name, VOID *Buffer, UINTN BufferSize);
