// "immediate": a capsule whose body is a firmware volume holding the marker
// DXE driver. The driver hands the volume to the DXE core and dispatches it:
// the marker protocol appears and "CapsuleOnRam" holds the address of the
// caller's capsule header. A damaged volume is refused with
// EFI_DEVICE_ERROR and the boot goes on.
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
  EFI_STATUS Status = Test.RuntimeServices->GetVariable(u"CapsuleOnRam", &CAPSULE_VARIABLE_GUID, &Attributes, &Size,
                                                        &Address);
  Detail.Text("; CapsuleOnRam status ").Hex(Status).Text(" attributes ").Dec(Attributes).Text(" size ").Dec(Size)
      .Text(" value ").Hex(Address).Text(" header at ").Hex((UINT64)(UINTN)Capsule);
  return Status == EFI_SUCCESS && Attributes == EFI_VARIABLE_BOOTSERVICE_ACCESS && Size == 8 &&
         Address == (UINT64)(UINTN)Capsule;
}

VOID RunImmediate(VOID) {
  EFI_CAPSULE_HEADER *Damaged = VolumeCapsule(DamagedVolume, DamagedVolumeSize);
  EFI_CAPSULE_HEADER *Good = VolumeCapsule(MarkerVolume, MarkerVolumeSize);
  UINT64 Marker = 0;
  if (Damaged == nullptr || Good == nullptr) {
    Report("immediate", FALSE, Line().Text("out of memory"));
    return;
  }
  if (MarkerInstalled(&Marker)) {
    Report("immediate", FALSE, Line().Text("marker protocol present before any capsule"));
    return;
  }

  EFI_STATUS Status = Test.RuntimeServices->UpdateCapsule(&Damaged, 1, 0);
  BOOLEAN Installed = MarkerInstalled(&Marker);
  Line DamagedDetail;
  DamagedDetail.Text("damaged volume: status ").Hex(Status).Text(" expected ").Hex(EFI_DEVICE_ERROR)
      .Text(", marker installed ").Dec(Installed);
  // Only logged: whether the variable is written before the volume is
  // refused is no promise of the driver's.
  CapsuleOnRamNames(Damaged, DamagedDetail);
  Report("immediate", Status == EFI_DEVICE_ERROR && !Installed, DamagedDetail);

  Status = Test.RuntimeServices->UpdateCapsule(&Good, 1, 0);
  Installed = MarkerInstalled(&Marker);
  Line GoodDetail;
  GoodDetail.Text("marker volume: status ").Hex(Status).Text(", marker installed ").Dec(Installed).Text(" value ")
      .Hex(Marker);
  BOOLEAN NamesGood = CapsuleOnRamNames(Good, GoodDetail);
  Report("immediate", Status == EFI_SUCCESS && Installed && Marker == 0x4B52414D && NamesGood, GoodDetail);
}
