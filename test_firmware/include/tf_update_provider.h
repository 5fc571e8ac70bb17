// What the capsule update protocol provider answers and what it records.
// The test application sets UPDATE_CONFIG_VARIABLE (volatile) and reads
// UPDATE_LOG_VARIABLE (non-volatile, so it outlives the reset).
#pragma once
#include "efi_base.h"

typedef struct {
  EFI_STATUS PrepareStatus;
  EFI_STATUS QueryStatus;
  UINT64 QuerySize;
  EFI_STATUS SubmitStatus;
} UPDATE_PROVIDER_CONFIG;

// Answers when no configuration is set.
#define UPDATE_PROVIDER_DEFAULT_QUERY_SIZE 0x00123000ULL

#define UPDATE_CALL_HANDLE_PROTOCOL 1U
#define UPDATE_CALL_PREPARE 2U
#define UPDATE_CALL_SET_STAGE 3U
#define UPDATE_CALL_QUERY 4U
#define UPDATE_CALL_SUBMIT 5U

typedef struct {
  UINT32 Call;
  // 1 when This (or, for HandleProtocol, the handle) is the provider's own.
  UINT32 ThisMatches;
  // The stage for SetStage, the capsule count for Query and Submit.
  UINT64 Argument;
  // For Query and Submit: the CRC-32 over the capsules, in array order.
  UINT32 Digest;
  UINT32 Reserved;
} UPDATE_CALL_RECORD;

#define UPDATE_LOG_CAPACITY 16U

typedef struct {
  UINT32 Count;
  UINT32 Reserved;
  UPDATE_CALL_RECORD Calls[UPDATE_LOG_CAPACITY];
} UPDATE_PROVIDER_LOG;
