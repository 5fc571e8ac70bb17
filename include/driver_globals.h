// The driver's single set of global state, zero at load.
#pragma once
#include "efi_tables.h"
#include "pi_dxe.h"
#include "platform_service.h"

typedef struct {
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_BOOT_SERVICES *BootServices;
  // Converted only when the image lies in runtime memory.
  EFI_RUNTIME_SERVICES *RuntimeServices;
  // Converted at every switch to virtual addressing; used for calls that
  // must work at runtime.
  EFI_RUNTIME_SERVICES *RuntimeServicesForCalls;
  // The table at its boot-time address, never converted. The address-change
  // notifications reach ConvertPointer through it, since they may run in any
  // order and one of them converts RuntimeServices while the switch is still
  // running in physical mode.
  EFI_RUNTIME_SERVICES *RuntimeServicesAtBoot;
  DXE_SERVICES *DxeServices;
  EFI_HOB_GENERIC_HEADER *HobList;
  BOOLEAN AtRuntime;
  // Set at the switch to virtual addressing: from then on a pointer that was
  // not converted holds an address the OS may no longer map.
  BOOLEAN VirtualAddressing;
  EFI_EVENT ExitBootServicesEvent;
  EFI_EVENT VirtualAddressChangeEvent;
  PLATFORM_SERVICE_PROTOCOL *PlatformService;
  VOID *PersistBuffer;
  EFI_PHYSICAL_ADDRESS PersistBufferPhysical;
  UINT32 MaxPersistCapsuleSize;
  UINT32 MaxImmediateCapsuleSize;
  // The copies' processor choice, made by the entry (core/copy_choices.h);
  // zero until then, which the copies take as 16 and FALSE. Bytes per
  // vector in boot-time copies: 32 when the firmware enabled AVX, else 16;
  // runtime copies use 16.
  UINT8 BootVectorBytes;
  // From the processor's identity, which the OS cannot change, so runtime
  // copies follow it too: whether forward copies of 2 KiB and more take
  // rep movsb.
  BOOLEAN ForwardStringCopies;
  // Also from the identity: whether backward copies of 64 KiB and more align
  // their loads rather than their stores.
  BOOLEAN AlignBackwardLoads;

  // Everything below is kept so that a failed entry can undo itself: the
  // firmware unloads an image whose entry fails, and nothing may still
  // point into it. An event field is null once its event is closed.
  // Also tells the save path whether the platform service is converted.
  EFI_EVENT RuntimeAddressChangeEvent;
  EFI_EVENT PlatformServiceArrivalEvent;
  EFI_EVENT SmmReadyToLockEvent;
  EFI_EVENT PersistBufferAddressChangeEvent;
  EFI_EVENT ReadyToBootEvent;
  EFI_HANDLE CapsuleArchHandle;
  BOOLEAN ServicesInstalled;
  decltype(EFI_RUNTIME_SERVICES::UpdateCapsule) PreviousUpdateCapsule;
  decltype(EFI_RUNTIME_SERVICES::QueryCapsuleCapabilities) PreviousQueryCapsuleCapabilities;
} DRIVER_GLOBALS;

// NOLINTNEXTLINE(bugprone-dynamic-static-initializers): a declaration; its one definition is zero-initialised
extern DRIVER_GLOBALS DriverGlobals;
