// SMM communication (PI) and the lock box restore request sent through it.
#pragma once
#include "efi_base.h"

// Lays out a request to SMM code and the protocol that delivers it. The caller fills one buffer,
// Communicate passes it on, and the handler's answer comes back in that same buffer, so the
// offsets below are shared with the handler.
typedef struct EFI_SMM_COMMUNICATION_PROTOCOL EFI_SMM_COMMUNICATION_PROTOCOL;
struct EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_STATUS(EFIAPI *Communicate)(const EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer, UINTN *CommSize);
};

#define LOCK_BOX_COMMAND_RESTORE 3U

// An EFI_SMM_COMMUNICATE_HEADER followed by the restore parameters.
typedef struct {
  EFI_GUID HeaderGuid;
  // Counts only the bytes after this field: 72 - 16 - 8 = 48, the value of
  // LOCK_BOX_RESTORE_PARAMETER_SIZE.
  UINTN MessageLength;
  UINT32 Command;
  UINT32 DataLength;
  EFI_STATUS ReturnStatus;
  EFI_GUID Guid;
  // An integer address, with 0 together with a zero Length asking for a restore in place.
  EFI_PHYSICAL_ADDRESS Buffer;
  UINT64 Length;
} LOCK_BOX_RESTORE_MESSAGE;
static_assert(sizeof(LOCK_BOX_RESTORE_MESSAGE) == 72, "LOCK_BOX_RESTORE_MESSAGE");
static_assert(__builtin_offsetof(LOCK_BOX_RESTORE_MESSAGE, MessageLength) == 16, "MessageLength");
static_assert(__builtin_offsetof(LOCK_BOX_RESTORE_MESSAGE, Command) == 24, "Command");
static_assert(__builtin_offsetof(LOCK_BOX_RESTORE_MESSAGE, DataLength) == 28, "DataLength");
static_assert(__builtin_offsetof(LOCK_BOX_RESTORE_MESSAGE, ReturnStatus) == 32, "ReturnStatus");
static_assert(__builtin_offsetof(LOCK_BOX_RESTORE_MESSAGE, Guid) == 40, "Guid");
static_assert(__builtin_offsetof(LOCK_BOX_RESTORE_MESSAGE, Buffer) == 56, "Buffer");
static_assert(__builtin_offsetof(LOCK_BOX_RESTORE_MESSAGE, Length) == 64, "Length");

// The restore parameters after the communicate header.
#define LOCK_BOX_RESTORE_PARAMETER_SIZE 48U
