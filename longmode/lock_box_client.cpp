// Lock box restore requests over SMM communication.
#include "core/memory.h"
#include "driver_globals.h"
#include "guids.h"
#include "longmode/long_mode.h"
#include "smm_communication.h"

EFI_STATUS RestoreLockBox(const EFI_GUID *Guid, VOID *Buffer, UINT64 *Length) {
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = nullptr;
  LOCK_BOX_RESTORE_MESSAGE Message;
  UINTN CommSize = sizeof(Message);

  if ((Buffer == nullptr) != (Length == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // Found with no interface, there is nothing to send through.
  if (EFI_ERROR(DriverGlobals.BootServices->LocateProtocol(&EFI_SMM_COMMUNICATION_PROTOCOL_GUID, nullptr,
                                                           (VOID **)&Communication)) ||
      Communication == nullptr) {
    return EFI_NOT_STARTED;
  }
  ZeroMemory(&Message, sizeof(Message));
  Message.HeaderGuid = LOCK_BOX_COMMUNICATION_GUID;
  Message.MessageLength = LOCK_BOX_RESTORE_PARAMETER_SIZE;
  Message.Command = LOCK_BOX_COMMAND_RESTORE;
  Message.DataLength = LOCK_BOX_RESTORE_PARAMETER_SIZE;
  // Stays as it is when the request never reaches the lock box: an error.
  Message.ReturnStatus = ~(EFI_STATUS)0;
  CopyMemory(&Message.Guid, Guid, sizeof(EFI_GUID));
  Message.Buffer = (EFI_PHYSICAL_ADDRESS)(UINTN)Buffer;
  Message.Length = Length != nullptr ? *Length : 0;

  Communication->Communicate(Communication, &Message, &CommSize);
  if (Length != nullptr) {
    *Length = Message.Length;
  }
  return Message.ReturnStatus;
}
