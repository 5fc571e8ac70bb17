// A small builder for HOB lists.
#pragma once
#include <cstdint>
#include <vector>

#include "pi_dxe.h"

namespace simfw {

class HobListBuilder {
 public:
  // A HOB of any type whose header claims Length bytes; the body is zero.
  // A Length below the header size still writes the whole header, so that
  // broken lists can be built.
  HobListBuilder &Generic(UINT16 Type, UINT16 Length);
  HobListBuilder &Cpu(UINT8 SizeOfMemorySpace, UINT8 SizeOfIoSpace = 16);
  HobListBuilder &End();
  std::vector<uint8_t> Bytes() const { return List; }

 private:
  std::vector<uint8_t> List;
};

// What a new firmware installs: a handoff-sized HOB, a CPU HOB with 39
// address bits and the end.
std::vector<uint8_t> DefaultHobList();

}  // namespace simfw
