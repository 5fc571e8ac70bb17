// Evidence about the driver's lock box route, taken from the SMM
// communication protocol directly: the same restore request for the resume
// context's address, once with the message and the destination on the
// stack (as the driver sends it), once with both in EfiACPIMemoryNVS memory,
// then the in-place restore of the resume context. Logged as OBSERVED
// lines; it asserts nothing about the driver.
#include "common/bytes.h"
#include "guids.h"
#include "smm_communication.h"
#include "test_app/scenarios.h"
#include "test_app/test_context.h"

typedef struct {
  LOCK_BOX_RESTORE_MESSAGE Message;
  UINT64 Destination;
} PROBE_AREA;

static VOID Restore(EFI_SMM_COMMUNICATION_PROTOCOL *Communication, PROBE_AREA *Area, const EFI_GUID *Guid,
                    BOOLEAN InPlace, const char *What) {
  LOCK_BOX_RESTORE_MESSAGE *Message = &Area->Message;
  ZeroBytes(Area, sizeof(*Area));
  Message->HeaderGuid = LOCK_BOX_COMMUNICATION_GUID;
  Message->MessageLength = LOCK_BOX_RESTORE_PARAMETER_SIZE;
  Message->Command = LOCK_BOX_COMMAND_RESTORE;
  Message->DataLength = LOCK_BOX_RESTORE_PARAMETER_SIZE;
  Message->ReturnStatus = ~(EFI_STATUS)0;
  CopyBytes(&Message->Guid, Guid, sizeof(EFI_GUID));
  Message->Buffer = InPlace ? 0 : (EFI_PHYSICAL_ADDRESS)(UINTN)&Area->Destination;
  Message->Length = InPlace ? 0 : sizeof(Area->Destination);
  UINTN Size = sizeof(*Message);
  EFI_STATUS Status = Communication->Communicate(Communication, Message, &Size);
  Log(Line()
          .Text("OBSERVED lock-box ")
          .Text(What)
          .Text(" at ")
          .Hex((UINT64)(UINTN)Area)
          .Text(": Communicate ")
          .Hex(Status)
          .Text(", lock box status ")
          .Hex(Message->ReturnStatus)
          .Text(", value ")
          .Hex(Area->Destination));
}

VOID ProbeLockBox(VOID) {
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = nullptr;
  PROBE_AREA OnStack;
  PROBE_AREA *Reserved = nullptr;
  if (EFI_ERROR(
          Test.BootServices->LocateProtocol(&EFI_SMM_COMMUNICATION_PROTOCOL_GUID, nullptr, (VOID **)&Communication))) {
    Log(Line().Text("OBSERVED lock-box: no SMM communication protocol"));
    return;
  }
  Restore(Communication, &OnStack, &RESUME_CONTEXT_ADDRESS_GUID, FALSE, "resume context address, on the stack");
  if (EFI_ERROR(Test.BootServices->AllocatePool(EfiACPIMemoryNVS, sizeof(*Reserved), (VOID **)&Reserved))) {
    return;
  }
  Restore(Communication, Reserved, &RESUME_CONTEXT_ADDRESS_GUID, FALSE, "resume context address, in ACPI NVS");
  Restore(Communication, Reserved, &RESUME_CONTEXT_GUID, TRUE, "resume context in place, in ACPI NVS");
  Test.BootServices->FreePool(Reserved);
}
