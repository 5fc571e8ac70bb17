#include "test_app/update_log.h"

#include "test_app/test_context.h"
#include "tf_guids.h"
#include "tf_variables.h"

VOID ResetUpdateProvider(const UPDATE_PROVIDER_CONFIG *Config) {
  SetTestVariable(UPDATE_LOG_VARIABLE, 0, 0, nullptr);
  SetTestVariable(UPDATE_CONFIG_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(*Config), Config);
}

UPDATE_PROVIDER_CONFIG DefaultUpdateConfig(VOID) {
  return {EFI_SUCCESS, EFI_SUCCESS, UPDATE_PROVIDER_DEFAULT_QUERY_SIZE, EFI_SUCCESS};
}

static const char *CallName(UINT32 Call) {
  static const char *const Names[] = {"?", "HandleProtocol", "Prepare", "SetStage", "QueryCapsules",
                                      "SubmitCapsules"};
  return Call < sizeof(Names) / sizeof(Names[0]) ? Names[Call] : "?";
}

BOOLEAN UpdateLogMatches(const UPDATE_CALL_RECORD *Expected, UINT32 ExpectedCount, Line &Detail) {
  UPDATE_PROVIDER_LOG Log;
  UINTN Size = sizeof(Log);
  UINT32 Attributes = 0;
  if (EFI_ERROR(Test.RuntimeServices->GetVariable(UPDATE_LOG_VARIABLE, &TEST_VARIABLE_GUID, &Attributes, &Size,
                                                  &Log)) ||
      Size != sizeof(Log)) {
    Detail.Text("calls: none logged");
    return FALSE;
  }
  BOOLEAN Match = Log.Count == ExpectedCount;
  Detail.Text("calls:");
  for (UINT32 Index = 0; Index < Log.Count && Index < UPDATE_LOG_CAPACITY; Index++) {
    const UPDATE_CALL_RECORD &Call = Log.Calls[Index];
    Detail.Text(" ").Text(CallName(Call.Call));
    if (Call.Call == UPDATE_CALL_SET_STAGE || Call.Call == UPDATE_CALL_QUERY || Call.Call == UPDATE_CALL_SUBMIT) {
      Detail.Text("(").Dec(Call.Argument).Text(")");
    }
    if (!Call.ThisMatches) {
      Detail.Text("[other This]");
    }
    if (Index < ExpectedCount) {
      const UPDATE_CALL_RECORD &Want = Expected[Index];
      Match = Match && Call.Call == Want.Call && Call.ThisMatches == 1 && Call.Argument == Want.Argument &&
              Call.Digest == Want.Digest;
      if (Call.Digest != Want.Digest) {
        Detail.Text("[capsules differ]");
      }
    }
  }
  return Match;
}
