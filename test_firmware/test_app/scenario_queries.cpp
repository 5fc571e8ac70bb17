// "flags" and "query": the argument rules of both services, and
// QueryCapsuleCapabilities at boot time for a non-persistent set and for a
// persistent one: answered by the first update protocol instance in handle
// order, by the second when the first refuses, by none, and with no
// instance at all.
#include "capsule_update_protocol.h"
#include "guids.h"
#include "test_app/scenarios.h"
#include "test_app/test_capsules.h"
#include "test_app/test_context.h"
#include "test_app/update_log.h"
#include "tf_guids.h"

// Calls the two capsule services at boot time and reports case by case whether the answer is the
// expected one. The argument rules need only a status comparison. The persistent queries that
// instances answer or refuse go further: the provider is given a configuration, one query is sent,
// and the provider's log is compared with a list of expected calls. Those cases share one
// configuration and build on each other, so their order matters.
static VOID ExpectUpdateStatus(const char *Scenario, const char *Case, EFI_CAPSULE_HEADER **Array, UINTN Count,
                               EFI_PHYSICAL_ADDRESS List, EFI_STATUS Expected) {
  EFI_STATUS Status = Test.RuntimeServices->UpdateCapsule(Array, Count, List);
  Report(Scenario, Status == Expected,
         Line().Text(Case).Text(": status ").Hex(Status).Text(" expected ").Hex(Expected));
}

// Each capsule is meant to break one rule, so that a refusal can be put down to that rule. All of
// them are built before the first call, and running out of memory is reported once instead of as a
// wrong status.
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
  // One byte less than the 28-byte capsule header, the largest size that is still too small.
  Short->CapsuleImageSize = 27;
  ExpectUpdateStatus("flags", "CapsuleImageSize 27", &Short, 1, 0, EFI_INVALID_PARAMETER);
  // Back to the true size, 28 + 16 = 44, so that only HeaderSize is wrong in the next call, by one
  // byte.
  Short->CapsuleImageSize = 44;
  Short->HeaderSize = 45;
  ExpectUpdateStatus("flags", "HeaderSize above CapsuleImageSize", &Short, 1, 0, EFI_INVALID_PARAMETER);
  // This capsule's flags are a valid combination; the list address of 0 is what must be refused.
  ExpectUpdateStatus("flags", "persist without scatter-gather list", &Persist, 1, 0, EFI_INVALID_PARAMETER);
}

// Sends one capsule. When an error is expected, ExpectedSize and ExpectedReset play no part, and
// callers pass 0 for both.
static VOID ExpectQuery(const char *Case, EFI_CAPSULE_HEADER **Array, EFI_STATUS ExpectedStatus, UINT64 ExpectedSize,
                        EFI_RESET_TYPE ExpectedReset) {
  // Filler values that no case expects, so a service that returns success without writing its
  // outputs fails the comparison.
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

// The provider's log against Expected.
static VOID ExpectCalls(const EXPECTED_CALLS *Expected) {
  Line Detail;
  Report("query", UpdateLogMatches(Expected, Detail), Detail);
}

// Takes every instance off its handle for one query, then puts them back.
static VOID QueryWithoutInstance(EFI_CAPSULE_HEADER **Array) {
  EFI_HANDLE Handles[UPDATE_PROVIDER_INSTANCES];
  VOID *Interfaces[UPDATE_PROVIDER_INSTANCES];
  // Room for exactly the expected number of handles. With one more, LocateHandle returns
  // EFI_BUFFER_TOO_SMALL and the loop removes nothing.
  UINTN Size = sizeof(Handles);
  EFI_STATUS Status = ((EFI_LOCATE_HANDLE)Test.BootServices->LocateHandle)(ByProtocol, &CAPSULE_UPDATE_PROTOCOL_GUID,
                                                                           nullptr, &Size, Handles);
  for (UINTN Index = 0; !EFI_ERROR(Status) && Index < UPDATE_PROVIDER_INSTANCES; Index++) {
    // The interface pointer is kept because uninstalling needs the exact pointer, and installing
    // again must use the same one.
    Status = Test.BootServices->HandleProtocol(Handles[Index], &CAPSULE_UPDATE_PROTOCOL_GUID, &Interfaces[Index]);
    if (!EFI_ERROR(Status)) {
      Status = Test.BootServices->UninstallProtocolInterface(Handles[Index], &CAPSULE_UPDATE_PROTOCOL_GUID,
                                                             Interfaces[Index]);
    }
  }
  if (EFI_ERROR(Status) || Size != sizeof(Handles)) {
    Report("query", FALSE, Line().Text("persistent, no instance: could not take the instances away"));
    return;
  }
  ExpectQuery("persistent, no instance", Array, EFI_UNSUPPORTED, 0, 0);
  for (UINTN Index = 0; Index < UPDATE_PROVIDER_INSTANCES; Index++) {
    Test.BootServices->InstallProtocolInterface(&Handles[Index], &CAPSULE_UPDATE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                Interfaces[Index]);
  }
}

// Config carries over from one case to the next, so each case sets only what differs, and
// ResetUpdateProvider must follow every change before the next query. The case without instances
// comes last because it takes the protocol off the handles.
VOID RunCapabilityQueries(VOID) {
  EFI_CAPSULE_HEADER *Plain = BuildCapsule(&TEST_CAPSULE_GUID_A, 0, 28, 64, 5);
  EFI_CAPSULE_HEADER *Persistent = BuildCapsule(&TEST_CAPSULE_GUID_B, CAPSULE_FLAGS_PERSIST_ACROSS_RESET, 28, 64, 6);
  UINT32 Order[UPDATE_PROVIDER_INSTANCES];
  if (Plain == nullptr || Persistent == nullptr || !UpdateInstanceOrder(Order)) {
    Report("query", FALSE, Line().Text("out of memory, or the provider's two instances are not there"));
    return;
  }
  // Instance numbers start at 1, hence the "- 1" wherever they index Config.Instances.
  UINT32 First = Order[0];
  UINT32 Second = Order[1];
  // The expected query calls carry this digest, which ties the log to the capsule that was sent.
  UINT32 Digest = DigestCapsules(&Persistent, 1);
  ExpectQuery("not persistent", &Plain, EFI_SUCCESS, 0xA00000, EfiResetCold);

  // The first instance answers; a size above 4 GiB shows that only its low
  // 32 bits come back.
  UPDATE_PROVIDER_CONFIG Config = DefaultUpdateConfig();
  // Without its upper half, 0x100345000 becomes 0x345000, the size expected below.
  Config.Instances[First - 1].QuerySize = 0x100345000ULL;
  ResetUpdateProvider(&Config);
  ExpectQuery("persistent, first instance answers 0x100345000", &Persistent, EFI_SUCCESS, 0x345000, EfiResetWarm);
  EXPECTED_CALLS Calls = {};
  ExpectOpening(&Calls, First, UPDATE_CALL_QUERY);
  ExpectCall(&Calls, UPDATE_CALL_QUERY, First, 1, Digest);
  ExpectCalls(&Calls);

  // The first refuses, the second answers.
  Config.Instances[First - 1].QueryStatus = EFI_DEVICE_ERROR;
  // The first instance still has its old QuerySize, so a result of 0x222000 can only have come
  // from the second.
  Config.Instances[Second - 1].QuerySize = 0x222000;
  ResetUpdateProvider(&Config);
  ExpectQuery("persistent, first refuses, second answers 0x222000", &Persistent, EFI_SUCCESS, 0x222000, EfiResetWarm);
  // Emptied first, or the calls expected in the previous case would still be in the list.
  Calls = {};
  ExpectOpening(&Calls, First, UPDATE_CALL_QUERY);
  ExpectCall(&Calls, UPDATE_CALL_QUERY, First, 1, Digest);
  ExpectOpening(&Calls, Second, UPDATE_CALL_QUERY);
  ExpectCall(&Calls, UPDATE_CALL_QUERY, Second, 1, Digest);
  ExpectCalls(&Calls);

  // The first fails Prepare, the second refuses the query.
  Config.Instances[First - 1].PrepareStatus = EFI_DEVICE_ERROR;
  Config.Instances[Second - 1].QueryStatus = EFI_DEVICE_ERROR;
  ResetUpdateProvider(&Config);
  // The instances fail with EFI_DEVICE_ERROR but EFI_UNSUPPORTED is expected: a query does not
  // pass on an instance's own error.
  ExpectQuery("persistent, both instances refuse", &Persistent, EFI_UNSUPPORTED, 0, 0);
  Calls = {};
  // No query call is expected for the first instance, since its Prepare already failed; the
  // QueryStatus left from the case before has no effect here.
  ExpectOpening(&Calls, First, UPDATE_CALL_PREPARE);
  ExpectOpening(&Calls, Second, UPDATE_CALL_QUERY);
  ExpectCall(&Calls, UPDATE_CALL_QUERY, Second, 1, Digest);
  ExpectCalls(&Calls);

  QueryWithoutInstance(&Persistent);
  // Puts the default configuration back, so that the refusals set above do not carry over into
  // later use of the provider.
  Config = DefaultUpdateConfig();
  ResetUpdateProvider(&Config);
}
