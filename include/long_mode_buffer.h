// The record a later 64-bit capsule phase reads from "CapsuleLongModeBuffer",
// and the fields of the platform's resume context that the driver reuses.
#pragma once
#include "efi_base.h"

typedef struct {
  EFI_PHYSICAL_ADDRESS PageTableBase;
  EFI_PHYSICAL_ADDRESS StackBase;
  UINT64 StackSize;
} CAPSULE_LONG_MODE_BUFFER;
static_assert(sizeof(CAPSULE_LONG_MODE_BUFFER) == 24, "CAPSULE_LONG_MODE_BUFFER");

#define CAPSULE_LONG_MODE_BUFFER_ATTRIBUTES \
  (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)

// Offsets of the fields read from the platform's RESUME_CONTEXT.
#define RESUME_CONTEXT_PAGE_TABLE_OFFSET 16U
#define RESUME_CONTEXT_STACK_BASE_OFFSET 24U
#define RESUME_CONTEXT_STACK_SIZE_OFFSET 32U

#define DEFAULT_PHYSICAL_ADDRESS_BITS 36U
#define MAX_PHYSICAL_ADDRESS_BITS 48U
#define LONG_MODE_STACK_SIZE 0x8000U
