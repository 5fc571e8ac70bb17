// Stage one of the entry: service tables, the passage to runtime and the
// switch to virtual addressing.
#pragma once
#include "efi_tables.h"

VOID InitializeRuntimeEnvironment(EFI_SYSTEM_TABLE *SystemTable);

// Closes every event stage one created (the two group events first).
VOID ShutdownRuntimeEnvironment(VOID);

// TRUE when the driver's own code lies in memory marked EFI_MEMORY_RUNTIME.
BOOLEAN IsImageInRuntimeMemory(VOID);

// Creates *Event: with CreateEventEx in Group, or with CreateEvent when Group
// is null. On failure *Event is null, whatever the firmware left there, so
// that no later step takes it for an event; success with a null handle is
// EFI_OUT_OF_RESOURCES.
EFI_STATUS CreateDriverEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, const EFI_GUID *Group,
                             EFI_EVENT *Event);

// Creates *Event at TPL_CALLBACK, registers it for installations of
// Protocol and, with SignalNow, signals it once at once. When the firmware
// refuses the registration no installation would signal the event, so it is
// closed (after that one signal); *Event is null whenever it is not open.
VOID NotifyOnProtocolInstall(const EFI_GUID *Protocol, EFI_EVENT_NOTIFY NotifyFunction, BOOLEAN SignalNow,
                             EFI_EVENT *Event);

// Closes *Event when it is open and marks it closed.
VOID CloseDriverEvent(EFI_EVENT *Event);

// ConvertRuntimePointer dispositions. Neither sets EFI_OPTIONAL_PTR: every
// pointer converted here must be non-null. The pointers converted only when
// the image lies in runtime memory pass bit 2, which has no published
// meaning; firmware that knows only EFI_OPTIONAL_PTR treats both alike.
#define CONVERT_REQUIRED_POINTER 0U
#define CONVERT_IMAGE_POINTER 4U

// Converts one of the driver's runtime pointers during the address switch;
// a pointer the firmware cannot convert becomes null.
VOID ConvertRuntimePointer(UINTN DebugDisposition, VOID **Address);

VOID EFIAPI OnExitBootServices(EFI_EVENT Event, VOID *Context);
VOID EFIAPI OnVirtualAddressChange(EFI_EVENT Event, VOID *Context);
VOID EFIAPI OnRuntimeAddressChange(EFI_EVENT Event, VOID *Context);
