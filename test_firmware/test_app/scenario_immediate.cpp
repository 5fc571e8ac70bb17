// "immediate": a capsule whose body is a firmware volume holding the marker
// DXE driver. The driver hands the volume to the DXE core and dispatches it:
// the marker protocol appears and "CapsuleOnRam" holds the address of the
// caller's capsule header. A damaged volume is refused with
// EFI_DEVICE_ERROR and the boot goes on; a good volume after it succeeds and
// its driver runs too (a second marker instance).
#include "common/bytes.h"
#include "guids.h"
#include "test_app/embedded_volumes.h"
#include "test_app/scenarios.h"
#include "test_app/test_capsules.h"
#include "test_app/test_context.h"
#include "tf_guids.h"

static EFI_CAPSULE_HEADER *VolumeCapsule(const UINT8 *Volume, UINTN Size) {
  EFI_CAPSULE_HEADER *Capsule = BuildCapsule(&IMMEDIATE_CAPSULE_GUID, 0, 28, (UINT32)Size, 0);
  if (Capsule != nullptr) {
    CopyBytes((UINT8 *)Capsule + 28, Volume, Size);
  }
  return Capsule;
}

static UINTN MarkerCount(VOID) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(Test.BootServices->LocateHandleBuffer(ByProtocol, &MARKER_PROTOCOL_GUID, nullptr, &Count, &Handles))) {
    return 0;
  }
  Test.BootServices->FreePool(Handles);
  return Count;
}

static BOOLEAN MarkerInstalled(UINT64 *Value) {
  UINT64 *Interface = nullptr;
  if (EFI_ERROR(Test.BootServices->LocateProtocol(&MARKER_PROTOCOL_GUID, nullptr, (VOID **)&Interface))) {
    return FALSE;
  }
  *Value = *Interface;
  return TRUE;
}

// "CapsuleOnRam": attributes, size and the address it holds.
static BOOLEAN CapsuleOnRamNames(const EFI_CAPSULE_HEADER *Capsule, Line &Detail) {
  UINT64 Address = 0;
  UINTN Size = sizeof(Address);
  UINT32 Attributes = 0;
  EFI_STATUS Status =
      Test.RuntimeServices->GetVariable(u"CapsuleOnRam", &CAPSULE_VARIABLE_GUID, &Attributes, &Size, &Address);
  Detail.Text("; CapsuleOnRam status ")
      .Hex(Status)
      .Text(" attributes ")
      .Dec(Attributes)
      .Text(" size ")
      .Dec(Size)
      .Text(" value ")
      .Hex(Address)
      .Text(" header at ")
      .Hex((UINT64)(UINTN)Capsule);
  return Status == EFI_SUCCESS && Attributes == EFI_VARIABLE_BOOTSERVICE_ACCESS && Size == 8 &&
         Address == (UINT64)(UINTN)Capsule;
}

// One capsule through UpdateCapsule; Detail gets its status.
static EFI_STATUS Send(EFI_CAPSULE_HEADER *Capsule, Line &Detail) {
  EFI_STATUS Status = Test.RuntimeServices->UpdateCapsule(&Capsule, 1, 0);
  Detail.Text("status ").Hex(Status);
  return Status;
}

VOID RunImmediate(VOID) {
  EFI_CAPSULE_HEADER *Good = VolumeCapsule(MarkerVolume, MarkerVolumeSize);
  EFI_CAPSULE_HEADER *Damaged = VolumeCapsule(DamagedVolume, DamagedVolumeSize);
  EFI_CAPSULE_HEADER *Again = VolumeCapsule(MarkerVolume, MarkerVolumeSize);
  UINT64 Marker = 0;
  if (Good == nullptr || Damaged == nullptr || Again == nullptr) {
    Report("immediate", FALSE, Line().Text("out of memory"));
    return;
  }
  if (MarkerInstalled(&Marker)) {
    Report("immediate", FALSE, Line().Text("marker protocol present before any capsule"));
    return;
  }

  Line GoodDetail;
  GoodDetail.Text("marker volume: ");
  EFI_STATUS Status = Send(Good, GoodDetail);
  BOOLEAN Installed = MarkerInstalled(&Marker);
  GoodDetail.Text(", marker installed ").Dec(Installed).Text(" value ").Hex(Marker);
  BOOLEAN Names = CapsuleOnRamNames(Good, GoodDetail);
  Report("immediate", Status == EFI_SUCCESS && Installed && Marker == 0x4B52414D && Names, GoodDetail);

  Line DamagedDetail;
  DamagedDetail.Text("damaged volume (bad header checksum): ");
  Status = Send(Damaged, DamagedDetail);
  DamagedDetail.Text(" expected ").Hex(EFI_DEVICE_ERROR);
  Report("immediate", Status == EFI_DEVICE_ERROR, DamagedDetail);

  // A good volume after a rejected one, in the same boot.
  Line AgainDetail;
  AgainDetail.Text("marker volume after the damaged one: ");
  Status = Send(Again, AgainDetail);
  UINTN Markers = MarkerCount();
  AgainDetail.Text(", marker protocol instances ").Dec(Markers);
  BOOLEAN NamesAgain = CapsuleOnRamNames(Again, AgainDetail);
  Report("immediate", Status == EFI_SUCCESS && Markers == 2 && NamesAgain, AgainDetail);
}
