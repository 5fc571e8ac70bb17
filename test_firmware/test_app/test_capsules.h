// The capsules the scenarios send, built the same on every boot so that a
// later boot can compare what came back with what was sent.
#pragma once
#include "capsule_header.h"
#include "common/line.h"
#include "tf_uefi.h"

#define PERSISTENT_SET_COUNT 4U
#define PERSIST_POPULATE_RESET \
  (CAPSULE_FLAGS_PERSIST_ACROSS_RESET | CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE | CAPSULE_FLAGS_INITIATE_RESET)

typedef struct {
  EFI_CAPSULE_HEADER *Capsules[PERSISTENT_SET_COUNT];
  // The scatter-gather list: one descriptor per capsule, then a zero pair.
  EFI_CAPSULE_BLOCK_DESCRIPTOR *List;
} PERSISTENT_SET;

// A capsule in fresh pool memory: the header, HeaderSize - 28 zero bytes,
// then BodySize bytes of a pattern that Seed picks.
EFI_CAPSULE_HEADER *BuildCapsule(const EFI_GUID *Guid, UINT32 Flags, UINT32 HeaderSize, UINT32 BodySize, UINT8 Seed);

// Capsules of two GUIDs, interleaved (A, B, A), with persist,
// populate-system-table and initiate-reset, then one of a third GUID (C)
// with persist and initiate-reset only, which is not to be published.
// FALSE when memory ran out.
BOOLEAN BuildPersistentSet(PERSISTENT_SET *Set);

// The CRC-32 over the capsules in array order (as the update provider logs).
UINT32 DigestCapsules(EFI_CAPSULE_HEADER *const *Capsules, UINTN Count);

// Logs "SENT <guid> size <n> ..." for each capsule of the set.
VOID LogPersistentSet(const PERSISTENT_SET *Set);

// Checks that the configuration table under Guid is a CAPSULE_GROUP_TABLE
// holding exactly Expected, byte for byte and in order. Detail says why not.
BOOLEAN GroupTableHolds(const EFI_GUID *Guid, EFI_CAPSULE_HEADER *const *Expected, UINTN ExpectedCount, Line &Detail);

// Checks both group tables of the persistent set after the reset, and that
// C has none.
BOOLEAN PersistentSetPublished(const PERSISTENT_SET *Set, Line &Detail);
