/*
 * Builds a HOB list by appending each HOB to one byte vector right behind the previous one. The
 * order of the chained calls is the order in the list, and the list has no end marker until End is
 * called.
 */
#include "hob_list.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace simfw {

static constexpr UINT16 kHandoffType = 0x0001;
static constexpr UINT16 kHandoffLength = 56;
static constexpr UINT8 kDefaultAddressBits = 39;

HobListBuilder &HobListBuilder::Generic(UINT16 Type, UINT16 Length) {
  size_t Start = List.size();
  // With a Length of 4 the vector still grows by a whole header, while that header goes on
  // claiming 4.
  List.resize(Start + std::max<size_t>(Length, sizeof(EFI_HOB_GENERIC_HEADER)), 0);
  EFI_HOB_GENERIC_HEADER Header = {Type, Length, 0};
  std::memcpy(List.data() + Start, &Header, sizeof(Header));
  return *this;
}

HobListBuilder &HobListBuilder::Cpu(UINT8 SizeOfMemorySpace, UINT8 SizeOfIoSpace) {
  size_t Start = List.size();
  Generic(EFI_HOB_TYPE_CPU, sizeof(EFI_HOB_CPU));
  // Start was taken before Generic grew the vector, so it is the offset of the new HOB.
  List[Start + offsetof(EFI_HOB_CPU, SizeOfMemorySpace)] = SizeOfMemorySpace;
  List[Start + offsetof(EFI_HOB_CPU, SizeOfIoSpace)] = SizeOfIoSpace;
  return *this;
}

HobListBuilder &HobListBuilder::End() { return Generic(EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER)); }

std::vector<uint8_t> DefaultHobList() {
  return HobListBuilder().Generic(kHandoffType, kHandoffLength).Cpu(kDefaultAddressBits).End().Bytes();
}

}  // namespace simfw
