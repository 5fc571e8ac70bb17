// Reading the capsule update provider's call log and setting its answers.
#pragma once
#include "common/line.h"
#include "tf_update_provider.h"

// Deletes the log and sets the provider's answers for the next calls.
VOID ResetUpdateProvider(const UPDATE_PROVIDER_CONFIG *Config);

// The default answers: every call succeeds.
UPDATE_PROVIDER_CONFIG DefaultUpdateConfig(VOID);

// TRUE when the log holds exactly Expected (calls, stages, counts, digests,
// This matching). Detail lists what was logged.
BOOLEAN UpdateLogMatches(const UPDATE_CALL_RECORD *Expected, UINT32 ExpectedCount, Line &Detail);
