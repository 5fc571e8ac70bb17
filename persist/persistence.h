// Keeping capsules across a warm reset: the platform service client, the
// save path, republication at ready-to-boot and the capsule update protocol
// client.
#pragma once
#include "capsule_header.h"
#include "capsule_snapshot.h"
#include "platform_service.h"

// Boot time, at the entry. Fills PlatformService when the service is
// installed; otherwise registers a notification (TPL_CALLBACK) that fills it
// on the service's arrival. Neither failing is reported: PlatformService
// stays null and the save path answers EFI_UNSUPPORTED.
VOID DiscoverPlatformService(VOID);

// Boot time. Fills PlatformService, or sets it null, and returns the lookup's
// status. On success it closes Event when one is given: the arrival
// notification's wrapper passes its own.
EFI_STATUS EFIAPI LocatePlatformService(EFI_EVENT Event, VOID *Context);

// Handed to the platform service with each request, for it to call when it
// cannot serve one: they answer through the context's Status
// (EFI_UNSUPPORTED, EFI_NOT_FOUND) and return EFI_SUCCESS.
EFI_STATUS EFIAPI SaveCapsulesFallback(VOID *Context);
EFI_STATUS EFIAPI FetchCapsulesFallback(VOID *Context);

// Boot time or runtime; uses no boot service. Hands a filled save context to
// the platform service and returns the Status it leaves there, or Invoke's
// own when that is an error; EFI_UNSUPPORTED without a service, or after the
// switch to virtual addressing when nothing converted the service.
EFI_STATUS SavePersistedBlock(SAVE_CAPSULES_CONTEXT *Context);

// Boot time (ready-to-boot). Asks the platform service for the block it
// kept; Context->Size 0 means none, also when Invoke answers an error.
// Without a service, Status is EFI_NOT_FOUND. The block stays the
// service's: the caller copies it out.
VOID FetchPersistedBlock(FETCH_CAPSULES_CONTEXT *Context);

// The maximum number of capsules one call can keep.
#define MAX_PERSISTED_CAPSULES 50U

// The capsules of one call that carry persist and populate, as the call read
// them, in array order; the first MAX_PERSISTED_CAPSULES are kept. Count
// starts at 0.
typedef struct {
  CAPSULE_SNAPSHOT Capsules[MAX_PERSISTED_CAPSULES];
  UINTN Count;  // every capsule that qualified, kept or not
} PERSIST_SELECTION;

// Adds Capsule, already checked, when it carries persist and populate.
// Capsule may be the next free entry itself, read in place.
VOID SelectCapsuleToPersist(PERSIST_SELECTION *Selection, const CAPSULE_SNAPSHOT *Capsule);

// Boot time or runtime; uses no boot service. Reorders the selection by GUID,
// copies it into PersistBuffer and returns the platform service's status.
// EFI_NOT_FOUND with nothing selected; EFI_OUT_OF_RESOURCES with more than
// MAX_PERSISTED_CAPSULES, more than PERSIST_BUFFER_SIZE bytes or no buffer,
// before anything is copied.
EFI_STATUS PersistCapsulesInMemory(PERSIST_SELECTION *Selection);

// Ready-to-boot notification (TPL_NOTIFY). Installs the kept capsules as
// group tables in runtime pages that stay the system table's; ends silently
// on any failure.
VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID *Context);

// Boot time only (EFI_INVALID_PARAMETER at runtime). Hands the set as the
// caller passed it to each capsule update instance in handle order; the
// first that completes the sequence wins. With none: the last failing call's
// status, the handle lookup's error, or EFI_NOT_FOUND when it finds no handle.
EFI_STATUS SubmitCapsulesToUpdateProtocol(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount);

// Boot time only (it calls boot services; the query asks only then).
// *MaximumSize is the first instance's answer in handle order, cut to 32
// bits; EFI_UNSUPPORTED, *MaximumSize untouched, when no instance answers.
EFI_STATUS QueryUpdateProtocolCapacity(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                       UINT32 *MaximumSize);
