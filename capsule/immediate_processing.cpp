// The immediate route: each capsule's body is a firmware volume, copied to
// fresh pages, handed to the DXE core and dispatched.
#include "capsule/capsule_services.h"
#include "core/memory.h"
#include "driver_globals.h"
#include "guids.h"

#define SCRATCH_VARIABLE_MAX_SIZE 49U
#define SCRATCH_VARIABLE_CLEARED_BYTE 34U

// Clears one byte of the platform scratch variable when it exists and fits.
// The variable and its layout are the platform's: the driver knows only that
// byte 34 is to read 0 once a capsule volume goes to the DXE core. So it
// leaves a missing or longer variable alone and writes the rest back as read.
static VOID ClearScratchByte(VOID) {
  EFI_RUNTIME_SERVICES *RuntimeServices = DriverGlobals.RuntimeServices;
  UINT8 Data[SCRATCH_VARIABLE_MAX_SIZE];
  UINTN DataSize = sizeof(Data);
  UINT32 Attributes = 0;

  if (EFI_ERROR(RuntimeServices->GetVariable(u"QuorixScratchData", &SCRATCH_VARIABLE_GUID, &Attributes, &DataSize,
                                             Data)) ||
      DataSize > sizeof(Data)) {
    return;
  }
  Data[SCRATCH_VARIABLE_CLEARED_BYTE] = 0;
  RuntimeServices->SetVariable(u"QuorixScratchData", &SCRATCH_VARIABLE_GUID, Attributes, DataSize, Data);
}

static EFI_STATUS ProcessOneCapsule(const CAPSULE_SNAPSHOT *Capsule) {
  const UINT32 BodySize = Capsule->Header.CapsuleImageSize - Capsule->Header.HeaderSize;
  const UINTN Pages = EFI_SIZE_TO_PAGES(BodySize);
  const UINT8 *Body = (const UINT8 *)Capsule->Address + Capsule->Header.HeaderSize;
  DXE_SERVICES *DxeServices = DriverGlobals.DxeServices;
  EFI_HANDLE FvHandle = nullptr;
  VOID *Copy;

  if (BodySize == 0) {
    return EFI_SUCCESS;
  }
  if (DxeServices == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  Copy = AllocatePagesAnywhere(EfiBootServicesData, Pages);
  if (Copy == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  if (Copy != Body) {
    CopyMemory(Copy, Body, BodySize);
  }
  if (EFI_ERROR(DriverGlobals.RuntimeServicesForCalls->SetVariable(
          // NOLINTNEXTLINE(bugprone-sizeof-expression): the value is the capsule's address, the pointer itself
          u"CapsuleOnRam", &CAPSULE_VARIABLE_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(Capsule->Address),
          static_cast<const VOID *>(&Capsule->Address)))) {
    goto FreeCopy;
  }
  ClearScratchByte();
  // Once offered, the copy stays in memory whatever the answer: an accepted
  // volume's handle stays installed and the dispatcher may read it again, and
  // the DXE core may keep a record of a refused volume at that address too,
  // refusing any later volume placed there.
  if (DxeServices->ProcessFirmwareVolume(Copy, BodySize, &FvHandle) != EFI_SUCCESS) {
    return EFI_DEVICE_ERROR;
  }
  DxeServices->Dispatch();
  return EFI_SUCCESS;

FreeCopy:
  DriverGlobals.BootServices->FreePages((EFI_PHYSICAL_ADDRESS)(UINTN)Copy, Pages);
  return EFI_DEVICE_ERROR;
}

EFI_STATUS ProcessCapsuleImmediately(const CAPSULE_SNAPSHOT *Capsules, UINTN CapsuleCount) {
  for (UINTN Index = 0; Index < CapsuleCount; Index++) {
    const EFI_STATUS Status = ProcessOneCapsule(&Capsules[Index]);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}
