// Base UEFI types, status codes and constants used across the driver. A few
// memory, allocation, search, interface and reset types it does not use stay
// beside the ones it does: the test images and the simulated firmware use them.
#pragma once

#define EFIAPI __attribute__((ms_abi))

typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef long long INT64;
typedef UINT64 UINTN;
typedef UINT8 BOOLEAN;
typedef char16_t CHAR16;
typedef void VOID;

typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

static_assert(sizeof(UINT16) == 2 && sizeof(UINT32) == 4 && sizeof(UINT64) == 8, "fixed widths");
static_assert(sizeof(UINTN) == sizeof(VOID *), "UINTN is pointer sized");
static_assert(sizeof(CHAR16) == 2, "UCS-2 characters");

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID");

// Status codes: errors have the top bit set.
#define EFI_ERROR_BIT 0x8000000000000000ULL
#define EFIERR(Code) (EFI_ERROR_BIT | (Code))
#define EFI_ERROR(Status) (((EFI_STATUS)(Status) & EFI_ERROR_BIT) != 0)

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_INVALID_PARAMETER EFIERR(2)
#define EFI_UNSUPPORTED EFIERR(3)
#define EFI_BUFFER_TOO_SMALL EFIERR(5)
#define EFI_DEVICE_ERROR EFIERR(7)
#define EFI_OUT_OF_RESOURCES EFIERR(9)
#define EFI_NOT_FOUND EFIERR(14)
#define EFI_NOT_STARTED EFIERR(19)

#define EFI_PAGE_SIZE 4096ULL
#define EFI_SIZE_TO_PAGES(Size) (((UINT64)(Size) + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE)

// Task priority levels.
#define TPL_CALLBACK 8
#define TPL_NOTIFY 16

// Event types.
#define EVT_NOTIFY_SIGNAL 0x00000200U
#define EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE 0x60000202U

// Memory types (plain constants: firmware may hand back others).
typedef UINT32 EFI_MEMORY_TYPE;
#define EfiReservedMemoryType 0U
#define EfiLoaderCode 1U
#define EfiLoaderData 2U
#define EfiBootServicesCode 3U
#define EfiBootServicesData 4U
#define EfiRuntimeServicesCode 5U
#define EfiRuntimeServicesData 6U
#define EfiConventionalMemory 7U
#define EfiACPIReclaimMemory 9U
#define EfiACPIMemoryNVS 10U

typedef UINT32 EFI_ALLOCATE_TYPE;
#define AllocateAnyPages 0U
#define AllocateMaxAddress 1U
#define AllocateAddress 2U

typedef UINT32 EFI_LOCATE_SEARCH_TYPE;
#define AllHandles 0U
#define ByRegisterNotify 1U
#define ByProtocol 2U

typedef UINT32 EFI_INTERFACE_TYPE;
#define EFI_NATIVE_INTERFACE 0U

typedef UINT32 EFI_RESET_TYPE;
#define EfiResetCold 0U
#define EfiResetWarm 1U
#define EfiResetShutdown 2U

#define EFI_MEMORY_RUNTIME 0x8000000000000000ULL

// Variable attributes.
#define EFI_VARIABLE_NON_VOLATILE 0x1U
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x2U
#define EFI_VARIABLE_RUNTIME_ACCESS 0x4U

// ConvertPointer dispositions.
#define EFI_OPTIONAL_PTR 0x1U

typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);
