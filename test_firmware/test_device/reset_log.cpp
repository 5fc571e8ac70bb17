/*
 * Registers a callback with the reset notification protocol, when the firmware offers it, so that
 * a reset's type and status reach the debug console; without the protocol LogResets does nothing
 * and reports no error.
 */
#include "common/debug_console.h"
#include "test_device/test_device.h"
#include "tf_guids.h"

static VOID EFIAPI OnReset(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN, VOID *) {
  DebugLine(Line().Text("RESET type ").Dec(ResetType).Text(" status ").Hex(ResetStatus));
}

VOID LogResets(VOID) {
  EFI_RESET_NOTIFICATION_PROTOCOL *Notification = nullptr;
  if (!EFI_ERROR(Device.BootServices->LocateProtocol(&EFI_RESET_NOTIFICATION_PROTOCOL_GUID, nullptr,
                                                     (VOID **)&Notification))) {
    Notification->RegisterResetNotify(Notification, OnReset);
  }
}
