/*
 * Prepares the capsule update provider for a scenario and judges the calls it logged. Both
 * directions go through variables: ResetUpdateProvider clears the old log and writes the answers,
 * and after the driver has run UpdateLogMatches reads the new log. The scenario describes the
 * calls it wants in an EXPECTED_CALLS, whose Count must start at 0, adding them in the order they
 * should come.
 */
#include "test_app/update_log.h"

#include "guids.h"
#include "test_app/test_context.h"
#include "tf_guids.h"
#include "tf_variables.h"

UPDATE_PROVIDER_CONFIG DefaultUpdateConfig(VOID) {
  UPDATE_PROVIDER_CONFIG Config;
  for (UPDATE_INSTANCE_ANSWERS &Answers : Config.Instances) {
    Answers = {EFI_SUCCESS, EFI_SUCCESS, UPDATE_PROVIDER_DEFAULT_QUERY_SIZE, EFI_SUCCESS};
  }
  return Config;
}

VOID ResetUpdateProvider(const UPDATE_PROVIDER_CONFIG *Config) {
  SetTestVariable(UPDATE_LOG_VARIABLE, 0, 0, nullptr);
  // Without the non-volatile attribute the answers are gone after a reset and must be set again.
  SetTestVariable(UPDATE_CONFIG_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(*Config), Config);
}

BOOLEAN UpdateInstanceOrder(UINT32 Order[UPDATE_PROVIDER_INSTANCES]) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(Test.BootServices->LocateHandleBuffer(ByProtocol, &CAPSULE_UPDATE_PROTOCOL_GUID, nullptr, &Count,
                                                      &Handles))) {
    return FALSE;
  }
  // A different number of handles skips the loop, which keeps the writes inside Order; the answer
  // is then FALSE and Order is untouched.
  BOOLEAN Found = Count == UPDATE_PROVIDER_INSTANCES;
  for (UINTN Index = 0; Found && Index < Count; Index++) {
    UPDATE_PROVIDER_INSTANCE *Instance = nullptr;
    Found = !EFI_ERROR(((EFI_OPEN_PROTOCOL)Test.BootServices->OpenProtocol)(
        Handles[Index], &CAPSULE_UPDATE_PROTOCOL_GUID, (VOID **)&Instance, Test.ImageHandle, nullptr,
        EFI_OPEN_PROTOCOL_GET_PROTOCOL));
    Order[Index] = Found ? Instance->Number : 0;
  }
  Test.BootServices->FreePool(Handles);
  return Found;
}

// Calls past the capacity are dropped without a sign, so Count stops at UPDATE_LOG_CAPACITY.
VOID ExpectCall(EXPECTED_CALLS *Expected, UINT32 Call, UINT32 Instance, UINT64 Argument, UINT32 Digest) {
  if (Expected->Count < UPDATE_LOG_CAPACITY) {
    Expected->Calls[Expected->Count++] = {Call, Instance, Argument, Digest, 0};
  }
}

VOID ExpectOpening(EXPECTED_CALLS *Expected, UINT32 Instance, UINT32 Through) {
  ExpectCall(Expected, UPDATE_CALL_HANDLE_PROTOCOL, Instance, 0, 0);
  ExpectCall(Expected, UPDATE_CALL_PREPARE, Instance, 0, 0);
  if (Through != UPDATE_CALL_PREPARE) {
    ExpectCall(Expected, UPDATE_CALL_SET_STAGE, Instance, CAPSULE_UPDATE_STAGE_BEGIN, 0);
    ExpectCall(Expected, UPDATE_CALL_SET_STAGE, Instance, CAPSULE_UPDATE_STAGE_READY, 0);
  }
}

static const char *CallName(UINT32 Call) {
  // Indexed by the call number, so the order here must follow the UPDATE_CALL_ values; 6 or more
  // gives "?".
  static const char *const Names[] = {"?", "HandleProtocol", "Prepare", "SetStage", "QueryCapsules", "SubmitCapsules"};
  return Call < sizeof(Names) / sizeof(Names[0]) ? Names[Call] : "?";
}

BOOLEAN UpdateLogMatches(const EXPECTED_CALLS *Expected, Line &Detail) {
  UPDATE_PROVIDER_LOG Log;
  UINTN Size = sizeof(Log);
  UINT32 Attributes = 0;
  if (EFI_ERROR(
          Test.RuntimeServices->GetVariable(UPDATE_LOG_VARIABLE, &TEST_VARIABLE_GUID, &Attributes, &Size, &Log)) ||
      Size != sizeof(Log)) {
    // A missing log is FALSE even when Expected is empty.
    Detail.Text("calls: none logged");
    return FALSE;
  }
  // A count that differs already settles the answer, but the loop still runs to fill Detail: with
  // three calls logged and four expected, the three are listed.
  BOOLEAN Match = Log.Count == Expected->Count;
  Detail.Text("calls:");
  for (UINT32 Index = 0; Index < Log.Count && Index < UPDATE_LOG_CAPACITY; Index++) {
    const UPDATE_CALL_RECORD &Call = Log.Calls[Index];
    Detail.Text(" ").Text(CallName(Call.Call)).Text("#").Dec(Call.Instance);
    if (Call.Call == UPDATE_CALL_SET_STAGE || Call.Call == UPDATE_CALL_QUERY || Call.Call == UPDATE_CALL_SUBMIT) {
      Detail.Text("(").Dec(Call.Argument).Text(")");
    }
    if (Index < Expected->Count) {
      const UPDATE_CALL_RECORD &Want = Expected->Calls[Index];
      Match = Match && Call.Call == Want.Call && Call.Instance == Want.Instance && Call.Argument == Want.Argument &&
              Call.Digest == Want.Digest;
      if (Call.Digest != Want.Digest) {
        Detail.Text("[capsules differ]");
      }
    }
  }
  return Match;
}
