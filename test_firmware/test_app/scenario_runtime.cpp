// "runtime": the services after ExitBootServices and a switch to virtual
// addressing that takes the old physical addresses away. The capsule entries
// were converted; a non-persistent query answers 0xA00000 and cold, a
// persistent one 0x6400000 and warm; the immediate route is refused, and so
// is a persistent set the platform service refuses (no fallback at
// runtime); accepted, the persistent set is saved through the platform
// service (runtime SetVariable) and the machine resets, and the next boot
// publishes it.
#include "test_app/runtime_switch.h"
#include "test_app/scenarios.h"
#include "test_app/test_capsules.h"
#include "test_app/test_context.h"
#include "tf_guids.h"

static VOID ExpectQuery(const char *Case, EFI_CAPSULE_HEADER **Array, UINT64 ExpectedSize,
                        EFI_RESET_TYPE ExpectedReset) {
  UINT64 Size = 0;
  EFI_RESET_TYPE Reset = 0x5A5A;
  EFI_STATUS Status = Test.RuntimeServices->QueryCapsuleCapabilities(Array, 1, &Size, &Reset);
  Report("runtime", Status == EFI_SUCCESS && Size == ExpectedSize && Reset == ExpectedReset,
         Line()
             .Text(Case)
             .Text(": status ")
             .Hex(Status)
             .Text(" size ")
             .Hex(Size)
             .Text(" reset ")
             .Dec(Reset)
             .Text(" expected size ")
             .Hex(ExpectedSize)
             .Text(" reset ")
             .Dec(ExpectedReset));
}

static VOID RunAfterSwitch(PERSISTENT_SET *Set, EFI_CAPSULE_HEADER *Plain, UINT64 UpdateAtBoot) {
  UINT64 Update = (UINT64)(UINTN)Test.RuntimeServices->UpdateCapsule;
  Report("runtime", Update == UpdateAtBoot + RUNTIME_VIRTUAL_OFFSET,
         Line().Text("UpdateCapsule entry ").Hex(UpdateAtBoot).Text(" -> ").Hex(Update));
  ExpectQuery("not persistent", &Plain, 0xA00000, EfiResetCold);
  ExpectQuery("persistent", Set->Capsules, 0x6400000, EfiResetWarm);
  EFI_STATUS Status = Test.RuntimeServices->UpdateCapsule(&Plain, 1, 0);
  Report("runtime", Status == EFI_INVALID_PARAMETER,
         Line().Text("immediate route: status ").Hex(Status).Text(" expected ").Hex(EFI_INVALID_PARAMETER));
  // The platform service refuses (set before ExitBootServices): there is no
  // fallback at runtime, so the set is refused and nothing resets.
  Status =
      Test.RuntimeServices->UpdateCapsule(Set->Capsules, PERSISTENT_SET_COUNT, (EFI_PHYSICAL_ADDRESS)(UINTN)Set->List);
  EFI_STATUS Allowed = SetPlatformRefusal(FALSE);
  Report("runtime", Status == EFI_INVALID_PARAMETER && Allowed == EFI_SUCCESS,
         Line()
             .Text("platform service refuses: status ")
             .Hex(Status)
             .Text(" expected ")
             .Hex(EFI_INVALID_PARAMETER)
             .Text("; refusal withdrawn with runtime SetVariable, status ")
             .Hex(Allowed));
  LogPersistentSet(Set);
  Status =
      Test.RuntimeServices->UpdateCapsule(Set->Capsules, PERSISTENT_SET_COUNT, (EFI_PHYSICAL_ADDRESS)(UINTN)Set->List);
  Report("runtime", FALSE, Line().Text("UpdateCapsule returned ").Hex(Status).Text(" instead of resetting"));
}

VOID RunAtRuntime(VOID) {
  PERSISTENT_SET Set;
  EFI_CAPSULE_HEADER *Plain = BuildCapsule(&TEST_CAPSULE_GUID_A, 0, 28, 64, 7);
  if (!BuildPersistentSet(&Set) || Plain == nullptr) {
    Report("runtime", FALSE, Line().Text("out of memory"));
    return;
  }
  if (ReadPhase() == 2) {
    ClearPhase();
    Line Detail;
    Report("runtime", PersistentSetPublished(&Set, Detail), Detail);
    return;
  }
  if (!PrepareRuntimeSwitch()) {
    Report("runtime", FALSE, Line().Text("no memory for the switch"));
    return;
  }
  WritePhase(2);
  SetPlatformRefusal(TRUE);
  UINT64 UpdateAtBoot = (UINT64)(UINTN)Test.RuntimeServices->UpdateCapsule;
  Line Detail;
  BOOLEAN Switched = SwitchToRuntime(Detail);
  Report("runtime", Switched, Detail);
  if (Switched) {
    RunAfterSwitch(&Set, Plain, UpdateAtBoot);
  }
}
