// The virtual machine's fw_cfg interface over I/O ports 0x510 (selector) and 0x511 (data).
#pragma once
#include "efi_base.h"

// Reads the fw_cfg file Name (e.g. "opt/capsule-test/scenario") into Buffer,
// NUL-terminated. FALSE when there is no such file or it does not fit.
BOOLEAN ReadFwCfgFile(const char *Name, char *Buffer, UINTN BufferSize);

// Reads the fw_cfg file Name as bytes into Buffer. FALSE when there is no
// such file or it is larger than BufferSize. *Size is the file's size
// whenever it exists, and stays as it was otherwise.
BOOLEAN ReadFwCfgBytes(const char *Name, VOID *Buffer, UINTN BufferSize, UINTN *Size);
