// PI declarations the driver uses: the DXE services table and the HOB records.
#pragma once
#include "efi_tables.h"

// Gives the layouts for two things the firmware's DXE phase provides: a service table called
// through fixed slots, and the HOB list. The list is a run of variable-length records, each
// starting with a generic header whose type tells which structure to read it as.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  VOID *AddMemorySpace;
  VOID *AllocateMemorySpace;
  VOID *FreeMemorySpace;
  VOID *RemoveMemorySpace;
  VOID *GetMemorySpaceDescriptor;
  VOID *SetMemorySpaceAttributes;
  VOID *GetMemorySpaceMap;
  VOID *AddIoSpace;
  VOID *AllocateIoSpace;
  VOID *FreeIoSpace;
  VOID *RemoveIoSpace;
  VOID *GetIoSpaceDescriptor;
  VOID *GetIoSpaceMap;
  EFI_STATUS(EFIAPI *Dispatch)(VOID);
  VOID *Schedule;
  VOID *Trust;
  EFI_STATUS(EFIAPI *ProcessFirmwareVolume)(const VOID *FirmwareVolumeHeader, UINTN Size,
                                            EFI_HANDLE *FirmwareVolumeHandle);
  VOID *SetMemorySpaceCapabilities;
} DXE_SERVICES;
static_assert(__builtin_offsetof(DXE_SERVICES, Dispatch) == 0x80, "Dispatch");
static_assert(__builtin_offsetof(DXE_SERVICES, ProcessFirmwareVolume) == 0x98, "ProcessFirmwareVolume");

#define EFI_HOB_TYPE_CPU 0x0006
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFF

// HobLength counts this header too, so adding it to a record's address gives the next record.
// FindCpuHob stops on lengths below 8, since 0 would loop forever.
typedef struct {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8, "EFI_HOB_GENERIC_HEADER");

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  UINT8 SizeOfMemorySpace;
  UINT8 SizeOfIoSpace;
  UINT8 Reserved[6];
} EFI_HOB_CPU;
static_assert(__builtin_offsetof(EFI_HOB_CPU, SizeOfMemorySpace) == 8, "SizeOfMemorySpace");
static_assert(sizeof(EFI_HOB_CPU) == 16, "EFI_HOB_CPU");
