// "fwupd": fwupd delivers a firmware update for the test device through the
// driver. fw_cfg opt/capsule-test/fwupd-route names the route: "persist"
// (a capsule kept through the platform service and republished),
// "fallback" (taken by the capsule update protocol) or "refused" (the
// immediate route, refused). Phase 1 starts Linux (test_firmware/fwupd/)
// to install that route's cabinet: fwupd stages the capsule on this volume
// and makes its boot-time updater the next boot, which calls the driver
// and resets (this application does not run then). Phase 2 compares what
// was published under the device's GUID with the staged capsule file, then
// starts Linux again for fwupd's result; the guest ends the run.
#include "capsule_header.h"
#include "common/bytes.h"
#include "common/fw_cfg.h"
#include "test_app/kernel_start.h"
#include "test_app/scenarios.h"
#include "test_app/test_capsules.h"
#include "test_app/test_context.h"
#include "test_app/volume_files.h"
#include "tf_esrt.h"
#include "tf_test_device.h"

typedef struct {
  const char *Name;
  // Whether the driver is to publish the capsule as a group table.
  BOOLEAN Published;
} FWUPD_ROUTE;

static const FWUPD_ROUTE Routes[] = {{"persist", TRUE}, {"fallback", FALSE}, {"refused", FALSE}};

// Where fwupd stages the device's capsule on the ESP.
static const CHAR16 StagedCapsule[] = u"\\EFI\\debian\\fw\\fwupd-4f48ca1f-712e-486d-afec-b2420f6723bd.cap";

static const FWUPD_ROUTE *ReadRoute(VOID) {
  char Name[16] = "";
  ReadFwCfgFile("opt/capsule-test/fwupd-route", Name, sizeof(Name));
  for (const FWUPD_ROUTE &Route : Routes) {
    if (TextEqual(Route.Name, Name)) {
      return &Route;
    }
  }
  return nullptr;
}

// The kernel's command line for a step of the guest ("install", "results").
static VOID StartGuest(const FWUPD_ROUTE *Route, const char *Step, UINT32 NextPhase) {
  static CHAR16 CommandLine[160];
  Line Text;
  Text.Text("initrd=\\initrd.img console=ttyS0 panic=-1 capsule_test.step=")
      .Text(Step)
      .Text(" capsule_test.route=")
      .Text(Route->Name);
  UINTN Length = 0;
  for (; Length < Text.Size() && Length + 1 < sizeof(CommandLine) / sizeof(CommandLine[0]); Length++) {
    CommandLine[Length] = (CHAR16)Text.Get()[Length];
  }
  CommandLine[Length] = 0;
  StartKernel("fwupd", CommandLine, NextPhase);
}

static EFI_CAPSULE_HEADER *ReadStagedCapsule(VOID) {
  UINTN Size = 0;
  EFI_CAPSULE_HEADER *Staged = (EFI_CAPSULE_HEADER *)ReadFileOnOwnVolume(StagedCapsule, &Size);
  BOOLEAN Whole = Staged != nullptr && Size >= sizeof(EFI_CAPSULE_HEADER) && Staged->CapsuleImageSize == Size;
  Line Detail;
  Detail.Text("staged capsule ").Wide(StagedCapsule);
  if (Whole) {
    Detail.Text(": ")
        .Dec(Size)
        .Text(" bytes, GUID ")
        .Guid(&Staged->CapsuleGuid)
        .Text(" header ")
        .Dec(Staged->HeaderSize)
        .Text(" flags ")
        .Hex(Staged->Flags);
  } else {
    Detail.Text(Staged == nullptr ? " cannot be read" : " is not one whole capsule");
  }
  Report("fwupd", Whole, Detail);
  return Whole ? Staged : nullptr;
}

static VOID CheckPublication(const FWUPD_ROUTE *Route) {
  EFI_CAPSULE_HEADER *Staged = ReadStagedCapsule();
  if (Staged == nullptr) {
    return;
  }
  if (Route->Published) {
    Line Detail;
    Detail.Text("the staged capsule republished byte for byte:");
    Report("fwupd", GroupTableHolds(&TEST_DEVICE_GUID, &Staged, 1, Detail), Detail);
    return;
  }
  Report("fwupd", FindTable(&TEST_DEVICE_GUID) == nullptr,
         Line().Text("nothing published under ").Guid(&TEST_DEVICE_GUID));
}

// The ESRT the kernel will find.
static VOID LogEsrt(VOID) {
  const EFI_SYSTEM_RESOURCE_TABLE *Table =
      (const EFI_SYSTEM_RESOURCE_TABLE *)FindTable(&EFI_SYSTEM_RESOURCE_TABLE_GUID);
  Line Text;
  Text.Text("OBSERVED esrt ");
  if (Table == nullptr) {
    Log(Text.Text("none"));
    return;
  }
  Text.Text("at ").Hex((UINT64)(UINTN)Table).Text(": ").Dec(Table->FwResourceCount).Text(" entries");
  const EFI_SYSTEM_RESOURCE_ENTRY *Entry = (const EFI_SYSTEM_RESOURCE_ENTRY *)(Table + 1);
  for (UINT32 Index = 0; Index < Table->FwResourceCount && Index < 4; Index++) {
    Text.Text(", ").Guid(&Entry[Index].FwClass).Text(" version ").Dec(Entry[Index].FwVersion);
  }
  Log(Text);
}

VOID RunFwupd(VOID) {
  LogEsrt();
  const FWUPD_ROUTE *Route = ReadRoute();
  if (Route == nullptr) {
    Report("fwupd", FALSE, Line().Text("fw_cfg opt/capsule-test/fwupd-route names no route"));
    return;
  }
  UINT32 Phase = ReadPhase();
  if (Phase == 1) {
    StartGuest(Route, "install", 2);
    return;
  }
  if (Phase == 2) {
    CheckPublication(Route);
    StartGuest(Route, "results", 3);
    return;
  }
  ClearPhase();
  Report("fwupd", FALSE, Line().Text("a boot after the guest's last step"));
}
