/*
 * Hooks a callback into the reset notification protocol, so that a reset requested later logs its
 * type, status and the driver's vector bytes.
 */
#include "test_app/reset_watch.h"

#include "test_app/test_context.h"
#include "test_app/vector_state.h"
#include "tf_guids.h"

static VOID EFIAPI OnReset(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN, VOID *) {
  Log(Line().Text("RESET type ").Dec(ResetType).Text(" status ").Hex(ResetStatus));
  // The copies of the capsules the driver kept before asking for this reset.
  LogDriverVectorBytes("at the reset");
}

BOOLEAN WatchResets(VOID) {
  EFI_RESET_NOTIFICATION_PROTOCOL *Notification = nullptr;
  // Notification is read only once LocateProtocol has succeeded; a refused registration gives
  // FALSE too.
  return !EFI_ERROR(Test.BootServices->LocateProtocol(&EFI_RESET_NOTIFICATION_PROTOCOL_GUID, nullptr,
                                                      (VOID **)&Notification)) &&
         !EFI_ERROR(Notification->RegisterResetNotify(Notification, OnReset));
}
