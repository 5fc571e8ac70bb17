// "flags" and "query": the argument rules of both services, and
// QueryCapsuleCapabilities at boot time for a non-persistent set, for a
// persistent set answered by the update provider, refused by it, and with
// no provider instance at all.
#include "capsule_update_protocol.h"
#include "guids.h"
#include "test_app/scenarios.h"
#include "test_app/test_capsules.h"
#include "test_app/test_context.h"
#include "test_app/update_log.h"
#include "tf_guids.h"

static VOID ExpectUpdateStatus(const char *Scenario, const char *Case, EFI_CAPSULE_HEADER **Array, UINTN Count,
                               EFI_PHYSICAL_ADDRESS List, EFI_STATUS Expected) {
  EFI_STATUS Status = Test.RuntimeServices->UpdateCapsule(Array, Count, List);
  Report(Scenario, Status == Expected, Line().Text(Case).Text(": status ").Hex(Status).Text(" expected ").Hex(Expected));
}

VOID RunFlagRules(VOID) {
  EFI_CAPSULE_HEADER *Populate = BuildCapsule(&TEST_CAPSULE_GUID_A, CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE, 28, 16, 1);
  EFI_CAPSULE_HEADER *Reset = BuildCapsule(&TEST_CAPSULE_GUID_A, CAPSULE_FLAGS_INITIATE_RESET, 28, 16, 2);
  EFI_CAPSULE_HEADER *Short = BuildCapsule(&TEST_CAPSULE_GUID_A, 0, 28, 16, 3);
  EFI_CAPSULE_HEADER *Persist = BuildCapsule(&TEST_CAPSULE_GUID_A, CAPSULE_FLAGS_PERSIST_AND_POPULATE, 28, 16, 4);
  EFI_CAPSULE_HEADER *Null = nullptr;
  if (Populate == nullptr || Reset == nullptr || Short == nullptr || Persist == nullptr) {
    Report("flags", FALSE, Line().Text("out of memory"));
    return;
  }
  ExpectUpdateStatus("flags", "populate without persist", &Populate, 1, 0, EFI_INVALID_PARAMETER);
  ExpectUpdateStatus("flags", "initiate-reset without persist", &Reset, 1, 0, EFI_INVALID_PARAMETER);
  ExpectUpdateStatus("flags", "null array", nullptr, 1, 0, EFI_INVALID_PARAMETER);
  ExpectUpdateStatus("flags", "null entry", &Null, 1, 0, EFI_INVALID_PARAMETER);
  Short->CapsuleImageSize = 27;
  ExpectUpdateStatus("flags", "CapsuleImageSize 27", &Short, 1, 0, EFI_INVALID_PARAMETER);
  Short->CapsuleImageSize = 44;
  Short->HeaderSize = 45;
  ExpectUpdateStatus("flags", "HeaderSize above CapsuleImageSize", &Short, 1, 0, EFI_INVALID_PARAMETER);
  ExpectUpdateStatus("flags", "persist without scatter-gather list", &Persist, 1, 0, EFI_INVALID_PARAMETER);
}

static VOID ExpectQuery(const char *Case, EFI_CAPSULE_HEADER **Array, EFI_STATUS ExpectedStatus, UINT64 ExpectedSize,
                        EFI_RESET_TYPE ExpectedReset) {
  UINT64 Size = 0x5A5A5A5A;
  EFI_RESET_TYPE Reset = 0x5A5A;
  EFI_STATUS Status = Test.RuntimeServices->QueryCapsuleCapabilities(Array, 1, &Size, &Reset);
  BOOLEAN Pass = Status == ExpectedStatus && (EFI_ERROR(Status) || (Size == ExpectedSize && Reset == ExpectedReset));
  Line Detail;
  Detail.Text(Case).Text(": status ").Hex(Status);
  if (!EFI_ERROR(Status)) {
    Detail.Text(" size ").Hex(Size).Text(" reset ").Dec(Reset);
  }
  Detail.Text(" expected ").Hex(ExpectedStatus);
  if (!EFI_ERROR(ExpectedStatus)) {
    Detail.Text(" size ").Hex(ExpectedSize).Text(" reset ").Dec(ExpectedReset);
  }
  Report("query", Pass, Detail);
}

// The opening sequence the driver runs on an instance before QueryCapsules.
static VOID ExpectQueryCalls(EFI_CAPSULE_HEADER **Array) {
  const UPDATE_CALL_RECORD Expected[] = {
      {UPDATE_CALL_HANDLE_PROTOCOL, 1, 0, 0, 0}, {UPDATE_CALL_PREPARE, 1, 0, 0, 0},
      {UPDATE_CALL_SET_STAGE, 1, CAPSULE_UPDATE_STAGE_BEGIN, 0, 0},
      {UPDATE_CALL_SET_STAGE, 1, CAPSULE_UPDATE_STAGE_READY, 0, 0},
      {UPDATE_CALL_QUERY, 1, 1, DigestCapsules(Array, 1), 0}};
  Line Detail;
  Report("query", UpdateLogMatches(Expected, 5, Detail), Detail);
}

// Takes the provider's instance off its handle for one query, then puts it
// back, so that no instance exists during the call.
static VOID QueryWithoutInstance(EFI_CAPSULE_HEADER **Array) {
  EFI_HANDLE Handles[8];
  UINTN Size = sizeof(Handles);
  VOID *Interface = nullptr;
  if (EFI_ERROR(((EFI_LOCATE_HANDLE)Test.BootServices->LocateHandle)(ByProtocol, &CAPSULE_UPDATE_PROTOCOL_GUID,
                                                                    nullptr, &Size, Handles)) ||
      Size != sizeof(EFI_HANDLE) ||
      EFI_ERROR(Test.BootServices->HandleProtocol(Handles[0], &CAPSULE_UPDATE_PROTOCOL_GUID, &Interface)) ||
      EFI_ERROR(Test.BootServices->UninstallProtocolInterface(Handles[0], &CAPSULE_UPDATE_PROTOCOL_GUID, Interface))) {
    Report("query", FALSE, Line().Text("persistent, no instance: could not take the one instance away"));
    return;
  }
  ExpectQuery("persistent, no instance", Array, EFI_UNSUPPORTED, 0, 0);
  Test.BootServices->InstallProtocolInterface(&Handles[0], &CAPSULE_UPDATE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                              Interface);
}

VOID RunCapabilityQueries(VOID) {
  EFI_CAPSULE_HEADER *Plain = BuildCapsule(&TEST_CAPSULE_GUID_A, 0, 28, 64, 5);
  EFI_CAPSULE_HEADER *Persistent = BuildCapsule(&TEST_CAPSULE_GUID_B, CAPSULE_FLAGS_PERSIST_ACROSS_RESET, 28, 64, 6);
  if (Plain == nullptr || Persistent == nullptr) {
    Report("query", FALSE, Line().Text("out of memory"));
    return;
  }
  ExpectQuery("not persistent", &Plain, EFI_SUCCESS, 0xA00000, EfiResetCold);

  // The size above 4 GiB shows that only its low 32 bits come back.
  UPDATE_PROVIDER_CONFIG Config = DefaultUpdateConfig();
  Config.QuerySize = 0x100345000ULL;
  ResetUpdateProvider(&Config);
  ExpectQuery("persistent, provider answers 0x100345000", &Persistent, EFI_SUCCESS, 0x345000, EfiResetWarm);
  ExpectQueryCalls(&Persistent);

  Config.QueryStatus = EFI_DEVICE_ERROR;
  ResetUpdateProvider(&Config);
  ExpectQuery("persistent, provider refuses", &Persistent, EFI_UNSUPPORTED, 0, 0);

  QueryWithoutInstance(&Persistent);
  Config = DefaultUpdateConfig();
  ResetUpdateProvider(&Config);
}
