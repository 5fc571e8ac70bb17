// Keeping capsules across a warm reset: the platform service client, the
// save path, republication at ready-to-boot and the capsule update protocol
// client.
#pragma once
#include "capsule_header.h"
#include "capsule_snapshot.h"
#include "platform_service.h"

// Finds the platform service now or waits for it to be installed.
VOID DiscoverPlatformService(VOID);

// Fills PlatformService; doubles as the arrival notification, which closes
// its own event once the service is found.
EFI_STATUS EFIAPI LocatePlatformService(EFI_EVENT Event, VOID *Context);

// Fallbacks handed to the platform service with each request.
EFI_STATUS EFIAPI SaveCapsulesFallback(VOID *Context);
EFI_STATUS EFIAPI FetchCapsulesFallback(VOID *Context);

// Hands a filled save context to the platform service; returns its result.
EFI_STATUS SavePersistedBlock(SAVE_CAPSULES_CONTEXT *Context);

// Asks the platform service for the block it kept. Size 0 means none.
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

// Adds Capsule, already checked, when it is to be kept across the reset.
VOID SelectCapsuleToPersist(PERSIST_SELECTION *Selection, const CAPSULE_SNAPSHOT *Capsule);

// Groups the selection by GUID and saves it through the platform service.
EFI_STATUS PersistCapsulesInMemory(PERSIST_SELECTION *Selection);

VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID *Context);

EFI_STATUS SubmitCapsulesToUpdateProtocol(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount);

EFI_STATUS QueryUpdateProtocolCapacity(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                       UINT32 *MaximumSize);
