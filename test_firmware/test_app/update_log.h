// Setting the capsule update provider's answers, and comparing its call log
// with the calls a scenario expects.
#pragma once
#include "common/line.h"
#include "tf_update_provider.h"

// Every instance succeeds; QueryCapsules answers the default size.
UPDATE_PROVIDER_CONFIG DefaultUpdateConfig(VOID);

// Deletes the log and sets the provider's answers for the next calls.
VOID ResetUpdateProvider(const UPDATE_PROVIDER_CONFIG *Config);

// The provider's instance numbers in the order LocateHandleBuffer lists
// their handles, which is the order the driver tries them in. Uses no
// HandleProtocol, so nothing is logged.
BOOLEAN UpdateInstanceOrder(UINT32 Order[UPDATE_PROVIDER_INSTANCES]);

typedef struct {
  UPDATE_CALL_RECORD Calls[UPDATE_LOG_CAPACITY];
  UINT32 Count;
} EXPECTED_CALLS;

VOID ExpectCall(EXPECTED_CALLS *Expected, UINT32 Call, UINT32 Instance, UINT64 Argument, UINT32 Digest);

// What the driver does before it queries or submits: HandleProtocol,
// Prepare, SetStage 0, SetStage 3 (Through = UPDATE_CALL_PREPARE stops after
// Prepare, for an instance whose Prepare fails).
VOID ExpectOpening(EXPECTED_CALLS *Expected, UINT32 Instance, UINT32 Through);

// TRUE when the log holds exactly Expected. Detail lists what was logged.
BOOLEAN UpdateLogMatches(const EXPECTED_CALLS *Expected, Line &Detail);
