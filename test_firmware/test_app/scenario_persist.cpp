// "persist": capsules of two GUIDs with persist, populate-system-table and
// initiate-reset, sent at boot time. The driver saves them through the
// platform service and resets warm; on the next boot each GUID has a
// CAPSULE_GROUP_TABLE holding the capsules sent, byte for byte. The
// diagnostics application runs then too. A third boot shows that the
// tables were published once.
//
// "fallback": the same set while the platform service refuses. The update
// protocol instances receive it in the driver's call sequence, in handle
// order, the first refusing and the second taking it, and the reset still
// happens; nothing is published after it. Then, with every instance
// refusing as well, UpdateCapsule fails and does not reset.
#include "capsule_update_protocol.h"
#include "test_app/reset_watch.h"
#include "test_app/scenarios.h"
#include "test_app/test_capsules.h"
#include "test_app/test_context.h"
#include "test_app/update_log.h"
#include "tf_guids.h"

// Sends the set; the driver is expected to reset before this returns.
static VOID SendExpectingReset(const char *Scenario, PERSISTENT_SET *Set) {
  if (!WatchResets()) {
    Report(Scenario, FALSE, Line().Text("no reset notification protocol"));
    return;
  }
  LogPersistentSet(Set);
  WritePhase(2);
  EFI_STATUS Status =
      Test.RuntimeServices->UpdateCapsule(Set->Capsules, PERSISTENT_SET_COUNT, (EFI_PHYSICAL_ADDRESS)(UINTN)Set->List);
  ClearPhase();
  Report(Scenario, FALSE, Line().Text("UpdateCapsule returned ").Hex(Status).Text(" instead of resetting"));
}

static BOOLEAN BlockDropped(VOID) {
  UINT64 Record = 0;
  UINTN Size = sizeof(Record);
  UINT32 Attributes = 0;
  return Test.RuntimeServices->GetVariable(u"CapsuleBlock", &TEST_VARIABLE_GUID, &Attributes, &Size, &Record) ==
         EFI_NOT_FOUND;
}

VOID RunPersist(VOID) {
  PERSISTENT_SET Set;
  if (!BuildPersistentSet(&Set)) {
    Report("persist", FALSE, Line().Text("out of memory"));
    return;
  }
  UINT32 Phase = ReadPhase();
  if (Phase == 1) {
    SendExpectingReset("persist", &Set);
    return;
  }
  if (Phase == 2) {
    Line Detail;
    BOOLEAN Published = PersistentSetPublished(&Set, Detail);
    BOOLEAN Dropped = BlockDropped();
    Detail.Text("; platform block dropped after fetch ").Dec(Dropped);
    Report("persist", Published && Dropped, Detail);
    RunDiagnostics();
    WritePhase(3);
    Test.RuntimeServices->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
  }
  ClearPhase();
  BOOLEAN Gone = FindTable(&TEST_CAPSULE_GUID_A) == nullptr && FindTable(&TEST_CAPSULE_GUID_B) == nullptr;
  Report("persist", Gone, Line().Text("boot after the publishing one: group tables present ").Dec(!Gone));
}

// The driver's fallback, in handle order: the first instance refuses the
// set, the second takes it.
static BOOLEAN FallbackCallsLogged(const PERSISTENT_SET *Set, const UINT32 *Order, Line &Detail) {
  UINT32 Digest = DigestCapsules(Set->Capsules, PERSISTENT_SET_COUNT);
  EXPECTED_CALLS Calls = {};
  ExpectOpening(&Calls, Order[0], UPDATE_CALL_SUBMIT);
  ExpectCall(&Calls, UPDATE_CALL_SUBMIT, Order[0], PERSISTENT_SET_COUNT, Digest);
  ExpectOpening(&Calls, Order[1], UPDATE_CALL_SUBMIT);
  ExpectCall(&Calls, UPDATE_CALL_SUBMIT, Order[1], PERSISTENT_SET_COUNT, Digest);
  ExpectCall(&Calls, UPDATE_CALL_SET_STAGE, Order[1], CAPSULE_UPDATE_STAGE_DONE, 0);
  return UpdateLogMatches(&Calls, Detail);
}

VOID RunFallback(VOID) {
  PERSISTENT_SET Set;
  if (!BuildPersistentSet(&Set)) {
    Report("fallback", FALSE, Line().Text("out of memory"));
    return;
  }
  UINT32 Order[UPDATE_PROVIDER_INSTANCES];
  if (!UpdateInstanceOrder(Order)) {
    Report("fallback", FALSE, Line().Text("the provider's two instances are not there"));
    return;
  }
  UPDATE_PROVIDER_CONFIG Config = DefaultUpdateConfig();
  Config.Instances[Order[0] - 1].SubmitStatus = EFI_DEVICE_ERROR;
  if (ReadPhase() == 1) {
    SetPlatformRefusal(TRUE);
    ResetUpdateProvider(&Config);
    SendExpectingReset("fallback", &Set);
    return;
  }
  ClearPhase();
  Line Detail;
  BOOLEAN Calls = FallbackCallsLogged(&Set, Order, Detail);
  BOOLEAN Unpublished = FindTable(&TEST_CAPSULE_GUID_A) == nullptr && FindTable(&TEST_CAPSULE_GUID_B) == nullptr;
  Detail.Text("; group tables after the reset ").Dec(!Unpublished);
  Report("fallback", Calls && Unpublished, Detail);

  // All refuse: the last failure comes back and nothing resets.
  SetPlatformRefusal(TRUE);
  Config.Instances[Order[1] - 1].SubmitStatus = EFI_DEVICE_ERROR;
  ResetUpdateProvider(&Config);
  EFI_STATUS Status =
      Test.RuntimeServices->UpdateCapsule(Set.Capsules, PERSISTENT_SET_COUNT, (EFI_PHYSICAL_ADDRESS)(UINTN)Set.List);
  Report("fallback", Status == EFI_DEVICE_ERROR,
         Line().Text("platform and provider refuse: status ").Hex(Status).Text(" expected ").Hex(EFI_DEVICE_ERROR));
  SetPlatformRefusal(FALSE);
}
