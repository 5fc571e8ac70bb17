// Stage two of the entry: the size limits, the capsule services in the
// runtime services table, the architectural protocol, the persist buffer and
// the ready-to-lock and ready-to-boot handlers.
#include "capsule/capsule_services.h"
#include "core/runtime_environment.h"
#include "driver_globals.h"
#include "guids.h"
#include "longmode/long_mode.h"
#include "persist/persistence.h"

#define MAX_PERSIST_CAPSULE_SIZE 0x6400000U
#define MAX_IMMEDIATE_CAPSULE_SIZE 0xA00000U

// Runs OnSmmReadyToLock now if the protocol is already there (the entry runs
// below TPL_CALLBACK) and again whenever it is installed; when the firmware
// refuses the registration, only now.
static VOID RegisterSmmReadyToLockHandler(VOID) {
  NotifyOnProtocolInstall(&EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, OnSmmReadyToLock, TRUE,
                          &DriverGlobals.SmmReadyToLockEvent);
}

static VOID WriteServiceEntries(VOID) {
  EFI_RUNTIME_SERVICES *RuntimeServices = DriverGlobals.RuntimeServices;

  DriverGlobals.PreviousUpdateCapsule = RuntimeServices->UpdateCapsule;
  DriverGlobals.PreviousQueryCapsuleCapabilities = RuntimeServices->QueryCapsuleCapabilities;
  DriverGlobals.ServicesInstalled = TRUE;
  RuntimeServices->UpdateCapsule = UpdateCapsule;
  RuntimeServices->QueryCapsuleCapabilities = QueryCapsuleCapabilities;
}

static EFI_STATUS AllocatePersistBuffer(VOID) {
  VOID *Buffer = nullptr;

  if (EFI_ERROR(DriverGlobals.BootServices->AllocatePool(EfiRuntimeServicesData, PERSIST_BUFFER_SIZE, &Buffer))) {
    Buffer = nullptr;
  }
  DriverGlobals.PersistBuffer = Buffer;
  if (Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  DriverGlobals.PersistBufferPhysical = (EFI_PHYSICAL_ADDRESS)(UINTN)Buffer;
  return EFI_SUCCESS;
}

EFI_STATUS InitializeCapsuleServices(VOID) {
  EFI_BOOT_SERVICES *BootServices = DriverGlobals.BootServices;
  EFI_STATUS Status;

  DriverGlobals.MaxPersistCapsuleSize = MAX_PERSIST_CAPSULE_SIZE;
  DriverGlobals.MaxImmediateCapsuleSize = MAX_IMMEDIATE_CAPSULE_SIZE;
  RegisterSmmReadyToLockHandler();
  WriteServiceEntries();

  Status = BootServices->InstallMultipleProtocolInterfaces(&DriverGlobals.CapsuleArchHandle,
                                                           &EFI_CAPSULE_ARCH_PROTOCOL_GUID, nullptr, nullptr);
  if (EFI_ERROR(Status)) {
    DriverGlobals.CapsuleArchHandle = nullptr;
    return Status;
  }
  // Without this conversion the runtime save path would write through a
  // physical pointer after the switch to virtual addressing.
  Status = CreateDriverEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnPersistBufferAddressChange,
                             &EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE, &DriverGlobals.PersistBufferAddressChangeEvent);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = AllocatePersistBuffer();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (DriverGlobals.SystemTable->Hdr.Revision < EFI_2_00_SYSTEM_TABLE_REVISION) {
    return EFI_UNSUPPORTED;
  }
  Status = CreateDriverEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnReadyToBoot, &EFI_EVENT_GROUP_READY_TO_BOOT,
                             &DriverGlobals.ReadyToBootEvent);
  // A warning means the event exists: the installation is complete, and the
  // entry reports success, not the firmware's news.
  return EFI_ERROR(Status) ? Status : EFI_SUCCESS;
}

VOID WithdrawCapsuleServices(VOID) {
  EFI_BOOT_SERVICES *BootServices = DriverGlobals.BootServices;

  CloseDriverEvent(&DriverGlobals.ReadyToBootEvent);
  if (DriverGlobals.PersistBuffer != nullptr) {
    BootServices->FreePool(DriverGlobals.PersistBuffer);
    DriverGlobals.PersistBuffer = nullptr;
    DriverGlobals.PersistBufferPhysical = 0;
  }
  CloseDriverEvent(&DriverGlobals.PersistBufferAddressChangeEvent);
  if (DriverGlobals.CapsuleArchHandle != nullptr) {
    BootServices->UninstallMultipleProtocolInterfaces(DriverGlobals.CapsuleArchHandle,
                                                      &EFI_CAPSULE_ARCH_PROTOCOL_GUID, nullptr, nullptr);
    DriverGlobals.CapsuleArchHandle = nullptr;
  }
  if (DriverGlobals.ServicesInstalled) {
    DriverGlobals.RuntimeServices->UpdateCapsule = DriverGlobals.PreviousUpdateCapsule;
    DriverGlobals.RuntimeServices->QueryCapsuleCapabilities = DriverGlobals.PreviousQueryCapsuleCapabilities;
    DriverGlobals.ServicesInstalled = FALSE;
  }
  CloseDriverEvent(&DriverGlobals.SmmReadyToLockEvent);
}

VOID EFIAPI OnPersistBufferAddressChange(EFI_EVENT, VOID *) {
  ConvertRuntimePointer(CONVERT_REQUIRED_POINTER, &DriverGlobals.PersistBuffer);
}
