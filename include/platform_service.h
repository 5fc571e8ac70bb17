// The platform service that keeps a block of capsules across a warm reset.
#pragma once
#include "efi_base.h"

#define PLATFORM_SERVICE_SAVE_CAPSULES 0x30001U
#define PLATFORM_SERVICE_FETCH_CAPSULES 0x30002U

typedef EFI_STATUS(EFIAPI *PLATFORM_SERVICE_FALLBACK)(VOID *Context);

typedef struct {
  EFI_STATUS(EFIAPI *Invoke)(UINTN FunctionCode, PLATFORM_SERVICE_FALLBACK Fallback, VOID *Context,
                             UINTN ContextSize);
} PLATFORM_SERVICE_PROTOCOL;

typedef struct {
  UINT32 Size;
  UINT32 Reserved;
  UINT64 Buffer;
  EFI_PHYSICAL_ADDRESS PhysicalBuffer;
  EFI_STATUS Status;
} SAVE_CAPSULES_CONTEXT;
static_assert(sizeof(SAVE_CAPSULES_CONTEXT) == 32, "SAVE_CAPSULES_CONTEXT");
static_assert(__builtin_offsetof(SAVE_CAPSULES_CONTEXT, Buffer) == 8, "Buffer");
static_assert(__builtin_offsetof(SAVE_CAPSULES_CONTEXT, PhysicalBuffer) == 16, "PhysicalBuffer");
static_assert(__builtin_offsetof(SAVE_CAPSULES_CONTEXT, Status) == 24, "Status");

typedef struct {
  UINT32 Size;
  UINT32 Reserved;
  UINT64 Buffer;
  EFI_STATUS Status;
} FETCH_CAPSULES_CONTEXT;
static_assert(sizeof(FETCH_CAPSULES_CONTEXT) == 24, "FETCH_CAPSULES_CONTEXT");
static_assert(__builtin_offsetof(FETCH_CAPSULES_CONTEXT, Buffer) == 8, "Buffer");
static_assert(__builtin_offsetof(FETCH_CAPSULES_CONTEXT, Status) == 16, "Status");

// The block holds capsules back to back; this is the most the driver keeps.
#define PERSIST_BUFFER_SIZE 0x41000U
