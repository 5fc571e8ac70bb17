// What the capsule update protocol provider answers and what it records.
// It installs UPDATE_PROVIDER_INSTANCES instances, each on its own handle.
// The test application sets UPDATE_CONFIG_VARIABLE (volatile) and reads
// UPDATE_LOG_VARIABLE (non-volatile, so it outlives the reset).
#pragma once
#include "capsule_update_protocol.h"

#define UPDATE_PROVIDER_INSTANCES 2U

// The interface installed: the protocol, then the instance's number (1, 2).
typedef struct {
  CAPSULE_UPDATE_PROTOCOL Protocol;
  UINT32 Number;
} UPDATE_PROVIDER_INSTANCE;

typedef struct {
  EFI_STATUS PrepareStatus;
  EFI_STATUS QueryStatus;
  UINT64 QuerySize;
  EFI_STATUS SubmitStatus;
} UPDATE_INSTANCE_ANSWERS;

// Indexed by instance number - 1.
typedef struct {
  UPDATE_INSTANCE_ANSWERS Instances[UPDATE_PROVIDER_INSTANCES];
} UPDATE_PROVIDER_CONFIG;

// Answers when no configuration is set: every call succeeds.
#define UPDATE_PROVIDER_DEFAULT_QUERY_SIZE 0x00123000ULL

#define UPDATE_CALL_HANDLE_PROTOCOL 1U
#define UPDATE_CALL_PREPARE 2U
#define UPDATE_CALL_SET_STAGE 3U
#define UPDATE_CALL_QUERY 4U
#define UPDATE_CALL_SUBMIT 5U

typedef struct {
  UINT32 Call;
  // The number of the instance This (for HandleProtocol: the handle) names;
  // 0 when it names none of them.
  UINT32 Instance;
  // The stage for SetStage, the capsule count for Query and Submit.
  UINT64 Argument;
  // For Query and Submit: the CRC-32 over the capsules, in array order.
  UINT32 Digest;
  UINT32 Reserved;
} UPDATE_CALL_RECORD;

#define UPDATE_LOG_CAPACITY 24U

typedef struct {
  UINT32 Count;
  UINT32 Reserved;
  UPDATE_CALL_RECORD Calls[UPDATE_LOG_CAPACITY];
} UPDATE_PROVIDER_LOG;
