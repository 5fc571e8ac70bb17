// Client of the platform service that keeps the capsule block across a reset.
#include "core/memory.h"
#include "core/runtime_environment.h"
#include "driver_globals.h"
#include "guids.h"
#include "persist/persistence.h"

EFI_STATUS EFIAPI LocatePlatformService(EFI_EVENT Event, VOID *) {
  const EFI_STATUS Status = DriverGlobals.BootServices->LocateProtocol(&PLATFORM_SERVICE_PROTOCOL_GUID, nullptr,
                                                                 (VOID **)&DriverGlobals.PlatformService);
  if (EFI_ERROR(Status)) {
    DriverGlobals.PlatformService = nullptr;
  } else if (Event != nullptr) {
    DriverGlobals.BootServices->CloseEvent(Event);
    if (Event == DriverGlobals.PlatformServiceArrivalEvent) {
      DriverGlobals.PlatformServiceArrivalEvent = nullptr;
    }
  }
  return Status;
}

// The notification type returns nothing; the status is not needed there.
static VOID EFIAPI OnPlatformServiceArrival(EFI_EVENT Event, VOID *Context) { LocatePlatformService(Event, Context); }

VOID DiscoverPlatformService(VOID) {
  // No event exists yet, so null is passed and there is nothing to close on success.
  if (!EFI_ERROR(LocatePlatformService(nullptr, nullptr))) {
    return;
  }
  // Not signalled: only a later installation runs the notification.
  NotifyOnProtocolInstall(&PLATFORM_SERVICE_PROTOCOL_GUID, OnPlatformServiceArrival, FALSE,
                          &DriverGlobals.PlatformServiceArrivalEvent);
}

EFI_STATUS EFIAPI SaveCapsulesFallback(VOID *Context) {
  ((SAVE_CAPSULES_CONTEXT *)Context)->Status = EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FetchCapsulesFallback(VOID *Context) {
  ((FETCH_CAPSULES_CONTEXT *)Context)->Status = EFI_NOT_FOUND;
  return EFI_SUCCESS;
}

// Only the runtime address-change event converts the service; without it
// (the memory map could not show the image in runtime memory) the service
// may still have been found, and after the switch its boot-time address
// would fault.
static BOOLEAN IsPlatformServiceCallable(VOID) {
  return DriverGlobals.PlatformService != nullptr &&
         (!DriverGlobals.VirtualAddressing || DriverGlobals.RuntimeAddressChangeEvent != nullptr);
}

EFI_STATUS SavePersistedBlock(SAVE_CAPSULES_CONTEXT *Context) {
  PLATFORM_SERVICE_PROTOCOL *Service = DriverGlobals.PlatformService;

  if (!IsPlatformServiceCallable()) {
    return EFI_UNSUPPORTED;
  }
  // A provider may refuse a request through Invoke's own status alone (an
  // unknown code, a short context) and leave the context's Status at 0.
  const EFI_STATUS Status =
      Service->Invoke(PLATFORM_SERVICE_SAVE_CAPSULES, SaveCapsulesFallback, Context, sizeof(*Context));
  return EFI_ERROR(Status) ? Status : Context->Status;
}

VOID FetchPersistedBlock(FETCH_CAPSULES_CONTEXT *Context) {
  PLATFORM_SERVICE_PROTOCOL *Service = DriverGlobals.PlatformService;

  if (Service == nullptr) {
    Context->Status = EFI_NOT_FOUND;
    return;
  }
  // A refused request describes no block, whatever it left in the context.
  if (EFI_ERROR(Service->Invoke(PLATFORM_SERVICE_FETCH_CAPSULES, FetchCapsulesFallback, Context, sizeof(*Context)))) {
    ZeroMemory(Context, sizeof(*Context));
  }
}
