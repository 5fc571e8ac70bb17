// Client of the capsule update protocol: every instance in handle order gets
// the same call sequence, and the first that completes it wins.
#include "driver_globals.h"
#include "guids.h"
#include "persist/persistence.h"
#include "capsule_update_protocol.h"

typedef struct {
  EFI_CAPSULE_HEADER **CapsuleHeaderArray;
  UINTN CapsuleCount;
  UINT64 Size;  // out: what QueryCapsules reported
} UPDATE_REQUEST;

// Prepare and the two opening stages, common to both sequences.
static EFI_STATUS OpenInstance(EFI_HANDLE Handle, CAPSULE_UPDATE_PROTOCOL **Interface) {
  EFI_STATUS Status = DriverGlobals.BootServices->HandleProtocol(Handle, &CAPSULE_UPDATE_PROTOCOL_GUID,
                                                                 (VOID **)Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A handle that answers with no interface has no instance to call.
  if (*Interface == nullptr) {
    return EFI_NOT_FOUND;
  }
  Status = (*Interface)->Prepare(*Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = (*Interface)->SetStage(*Interface, CAPSULE_UPDATE_STAGE_BEGIN);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return (*Interface)->SetStage(*Interface, CAPSULE_UPDATE_STAGE_READY);
}

static EFI_STATUS SubmitToInstance(EFI_HANDLE Handle, UPDATE_REQUEST *Request) {
  CAPSULE_UPDATE_PROTOCOL *Interface = nullptr;
  EFI_STATUS Status = OpenInstance(Handle, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = Interface->SubmitCapsules(Interface, Request->CapsuleHeaderArray, Request->CapsuleCount);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return Interface->SetStage(Interface, CAPSULE_UPDATE_STAGE_DONE);
}

static EFI_STATUS QueryInstance(EFI_HANDLE Handle, UPDATE_REQUEST *Request) {
  CAPSULE_UPDATE_PROTOCOL *Interface = nullptr;
  UINT64 Second = 0;
  EFI_STATUS Status;

  // An instance that succeeds without writing the size must not report the
  // one an earlier instance left.
  Request->Size = 0;
  Status = OpenInstance(Handle, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return Interface->QueryCapsules(Interface, Request->CapsuleHeaderArray, Request->CapsuleCount, &Request->Size,
                                  &Second);
}

// Runs Sequence on each instance until one succeeds; returns that status, or
// the last failure. The handle list is freed in every case. Success with no
// handles, or with no list, is no instance at all.
static EFI_STATUS ForEachInstance(EFI_STATUS (*Sequence)(EFI_HANDLE, UPDATE_REQUEST *), UPDATE_REQUEST *Request) {
  EFI_BOOT_SERVICES *BootServices = DriverGlobals.BootServices;
  EFI_HANDLE *Handles = nullptr;
  UINTN HandleCount = 0;
  EFI_STATUS Status = BootServices->LocateHandleBuffer(ByProtocol, &CAPSULE_UPDATE_PROTOCOL_GUID, nullptr,
                                                       &HandleCount, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = EFI_NOT_FOUND;
  // A count without a list names no handle the driver could read.
  for (UINTN Index = 0; Handles != nullptr && Index < HandleCount; Index++) {
    Status = Sequence(Handles[Index], Request);
    if (!EFI_ERROR(Status)) {
      break;
    }
  }
  if (Handles != nullptr) {
    BootServices->FreePool(static_cast<VOID *>(Handles));
  }
  return Status;
}

EFI_STATUS SubmitCapsulesToUpdateProtocol(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount) {
  UPDATE_REQUEST Request = {CapsuleHeaderArray, CapsuleCount, 0};

  if (DriverGlobals.AtRuntime) {
    return EFI_INVALID_PARAMETER;
  }
  return ForEachInstance(SubmitToInstance, &Request);
}

EFI_STATUS QueryUpdateProtocolCapacity(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                       UINT32 *MaximumSize) {
  UPDATE_REQUEST Request = {CapsuleHeaderArray, CapsuleCount, 0};

  if (EFI_ERROR(ForEachInstance(QueryInstance, &Request))) {
    return EFI_UNSUPPORTED;
  }
  // CapsuleImageSize is 32 bits, and so is the size the query reports at
  // boot time: the low half of the instance's answer, not a clamp.
  *MaximumSize = (UINT32)Request.Size;
  return EFI_SUCCESS;
}
