// The least firmware the capsule-route benchmarks need: boot services with
// AllocatePages and FreePages (a page pool reset per iteration) and
// InstallConfigurationTable, and a platform service whose save request
// succeeds and whose fetch request hands back a prepared block.
#pragma once
#include <cstddef>
#include <cstdint>

#include "capsule_header.h"

namespace bench_firmware {

// Points DriverGlobals at the stand-in tables; the rest of DriverGlobals is
// cleared. PersistBuffer is left for the caller.
void Install();

// Every page handed out so far is free again.
void ResetPagePool();
// The first page the pool hands out after a reset.
uint8_t *PagePoolStart();

// What the fetch request returns from now on.
void KeepBlock(const void *Buffer, uint32_t Size);

// The block named by the last save request.
const void *SavedBuffer();
uint32_t SavedSize();

// The capsule group tables installed so far, one per GUID.
size_t InstalledTableCount();
const CAPSULE_GROUP_TABLE *InstalledTable(size_t Index);

}  // namespace bench_firmware
