// A capsule as one service call read it from its caller: where it lies and
// its header, read once. Another processor, a device or the caller itself
// may change that memory during the call, so sizes, flags and GUID are taken
// from Header alone, and the bytes after the header are read only within the
// sizes checked there.
#pragma once
#include "capsule_header.h"

typedef struct {
  const EFI_CAPSULE_HEADER *Address;
  EFI_CAPSULE_HEADER Header;
} CAPSULE_SNAPSHOT;
