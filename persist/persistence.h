// Keeping capsules across a warm reset: the platform service client, the
// save path, republication at ready-to-boot and the capsule update protocol
// client.
#pragma once
#include "capsule_header.h"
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

EFI_STATUS PersistCapsulesInMemory(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount);

VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID *Context);

EFI_STATUS SubmitCapsulesToUpdateProtocol(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount);

EFI_STATUS QueryUpdateProtocolCapacity(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                       UINT32 *MaximumSize);
