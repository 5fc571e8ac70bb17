// The UEFI system table, boot services and runtime services, laid out as the
// UEFI specification gives them. Slots the driver never calls are VOID *.
#pragma once
#include "efi_base.h"

// Maps the tables that firmware hands to a UEFI image, so that services are called through
// function pointers at fixed offsets. The system table leads to the boot services and the runtime
// services, and all three begin with the same 24-byte header. Member order and width are the
// binary contract: adding or dropping a slot would turn later calls into calls of a neighbouring
// service. Boot services end with ExitBootServices, while runtime services stay callable
// afterwards and may move to virtual addresses.
typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER");

// Four bytes of padding follow Type, which gives 4 + 4 + 4 * 8 = 40 bytes. Firmware may return
// larger descriptors, so a walk over a memory map must step by the DescriptorSize from
// GetMemoryMap, not by sizeof.
typedef struct {
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
} EFI_MEMORY_DESCRIPTOR;
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40, "EFI_MEMORY_DESCRIPTOR");

typedef struct {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
} EFI_CONFIGURATION_TABLE;
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24, "EFI_CONFIGURATION_TABLE");

// A forward declaration is enough because the capsule services below take only pointers to it.
// Code that reads the fields needs capsule_header.h.
struct EFI_CAPSULE_HEADER;

typedef struct {
  EFI_TABLE_HEADER Hdr;
  // Returns the previous level, which the caller must hand back to RestoreTPL.
  EFI_TPL(EFIAPI *RaiseTPL)(EFI_TPL NewTpl);
  VOID(EFIAPI *RestoreTPL)(EFI_TPL OldTpl);
  // Memory is read as well as written: with AllocateMaxAddress it holds the highest acceptable
  // address on entry and the base of the pages on success.
  EFI_STATUS(EFIAPI *AllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                    EFI_PHYSICAL_ADDRESS *Memory);
  EFI_STATUS(EFIAPI *FreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  EFI_STATUS(EFIAPI *GetMemoryMap)(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                                   UINTN *DescriptorSize, UINT32 *DescriptorVersion);
  EFI_STATUS(EFIAPI *AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
  EFI_STATUS(EFIAPI *FreePool)(VOID *Buffer);
  EFI_STATUS(EFIAPI *CreateEvent)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                  VOID *NotifyContext, EFI_EVENT *Event);
  VOID *SetTimer;
  VOID *WaitForEvent;
  EFI_STATUS(EFIAPI *SignalEvent)(EFI_EVENT Event);
  EFI_STATUS(EFIAPI *CloseEvent)(EFI_EVENT Event);
  VOID *CheckEvent;
  EFI_STATUS(EFIAPI *InstallProtocolInterface)(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                               EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
  VOID *ReinstallProtocolInterface;
  EFI_STATUS(EFIAPI *UninstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface);
  EFI_STATUS(EFIAPI *HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface);
  VOID *Reserved;
  // Event is signalled for installations after this call. A protocol that is already present needs
  // a separate signal or lookup.
  EFI_STATUS(EFIAPI *RegisterProtocolNotify)(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration);
  VOID *LocateHandle;
  VOID *LocateDevicePath;
  EFI_STATUS(EFIAPI *InstallConfigurationTable)(const EFI_GUID *Guid, VOID *Table);
  VOID *LoadImage;
  VOID *StartImage;
  VOID *Exit;
  VOID *UnloadImage;
  VOID *ExitBootServices;
  VOID *GetNextMonotonicCount;
  VOID *Stall;
  VOID *SetWatchdogTimer;
  VOID *ConnectController;
  VOID *DisconnectController;
  VOID *OpenProtocol;
  VOID *CloseProtocol;
  VOID *OpenProtocolInformation;
  VOID *ProtocolsPerHandle;
  // Buffer is allocated from pool by the firmware, and the caller releases it with FreePool.
  EFI_STATUS(EFIAPI *LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                         VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
  EFI_STATUS(EFIAPI *LocateProtocol)(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
  // Variadic in the UEFI specification: (Handle, Guid, Interface, ..., NULL).
  EFI_STATUS(EFIAPI *InstallMultipleProtocolInterfaces)(EFI_HANDLE *Handle, ...);
  // Takes the handle by value, unlike the install call. The list must end in a null pointer: a
  // bare 0 is passed as a 32-bit int, not as a full pointer.
  EFI_STATUS(EFIAPI *UninstallMultipleProtocolInterfaces)(EFI_HANDLE Handle, ...);
  VOID *CalculateCrc32;
  VOID *CopyMem;
  VOID *SetMem;
  // Present only from UEFI 2.00 on, so the table's revision must be checked before this slot is
  // read.
  EFI_STATUS(EFIAPI *CreateEventEx)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                    const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event);
} EFI_BOOT_SERVICES;
// The header takes 24 bytes and the two TPL services 8 each: 24 + 16 = 40 = 0x28.
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, AllocatePages) == 0x28, "AllocatePages");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, SignalEvent) == 0x68, "SignalEvent");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify) == 0xA8, "RegisterProtocolNotify");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 0x138, "LocateHandleBuffer");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 0x170, "CreateEventEx");

typedef struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID *GetTime;
  VOID *SetTime;
  VOID *GetWakeupTime;
  VOID *SetWakeupTime;
  EFI_STATUS(EFIAPI *SetVirtualAddressMap)(UINTN MemoryMapSize, UINTN DescriptorSize, UINT32 DescriptorVersion,
                                           EFI_MEMORY_DESCRIPTOR *VirtualMap);
  // Rewrites *Address in place and is valid only during the switch to virtual addressing. A null
  // pointer is an error unless EFI_OPTIONAL_PTR is passed.
  EFI_STATUS(EFIAPI *ConvertPointer)(UINTN DebugDisposition, VOID **Address);
  EFI_STATUS(EFIAPI *GetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                  UINTN *DataSize, VOID *Data);
  VOID *GetNextVariableName;
  // A DataSize of 0 deletes the variable, which is how OnSmmReadyToLock removes a stale record.
  EFI_STATUS(EFIAPI *SetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                  UINTN DataSize, const VOID *Data);
  VOID *GetNextHighMonotonicCount;
  VOID(EFIAPI *ResetSystem)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID *ResetData);
  EFI_STATUS(EFIAPI *UpdateCapsule)(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                    EFI_PHYSICAL_ADDRESS ScatterGatherList);
  EFI_STATUS(EFIAPI *QueryCapsuleCapabilities)(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                               UINT64 *MaximumCapsuleSize, EFI_RESET_TYPE *ResetType);
  VOID *QueryVariableInfo;
} EFI_RUNTIME_SERVICES;
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, ConvertPointer) == 0x40, "ConvertPointer");
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 0x68, "ResetSystem");
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, UpdateCapsule) == 0x70, "UpdateCapsule");
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 0x88, "EFI_RUNTIME_SERVICES");

typedef struct {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  VOID *ConOut;
  EFI_HANDLE StandardErrorHandle;
  VOID *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
} EFI_SYSTEM_TABLE;
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 0x58, "RuntimeServices");
static_assert(sizeof(EFI_SYSTEM_TABLE) == 0x78, "EFI_SYSTEM_TABLE");

#define EFI_2_00_SYSTEM_TABLE_REVISION 0x00020000U
