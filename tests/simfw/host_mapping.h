// Host address space for simulated memory. Mappings are MAP_NORESERVE, so a
// gigabyte of pages costs nothing until it is touched.
#pragma once
#include <cstdint>

namespace simfw {

// Size bytes of zeroed memory anywhere, or nullptr.
void *MapAnywhere(uint64_t Size);

// Size bytes (of Fd when it is not -1) whose last byte lies at or below
// Limit, or nullptr when no room is free there.
void *MapBelow(uint64_t Limit, uint64_t Size, int Fd = -1);

// Size bytes of Fd at exactly Address, or nullptr when that range is taken.
void *MapAt(uint64_t Address, uint64_t Size, int Fd);

void Unmap(void *Address, uint64_t Size);

}  // namespace simfw
