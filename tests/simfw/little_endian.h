// Little-endian bytes, as records handed to peers lie in memory: the one
// writer and reader the tests' hand-written bytes use.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace simfw {

// Appends Value's Width low bytes, lowest first.
inline void PutLe(std::vector<uint8_t> &Out, uint64_t Value, int Width) {
  for (int Index = 0; Index < Width; Index++) Out.push_back(static_cast<uint8_t>(Value >> (8 * Index)));
}
inline void PutLe32(std::vector<uint8_t> &Out, uint32_t Value) { PutLe(Out, Value, 4); }
inline void PutLe64(std::vector<uint8_t> &Out, uint64_t Value) { PutLe(Out, Value, 8); }

// The Width bytes at Bytes as a value, lowest first.
inline uint64_t ReadLe(const uint8_t *Bytes, int Width) {
  uint64_t Value = 0;
  for (int Index = Width; Index-- > 0;) Value = (Value << 8) | Bytes[Index];
  return Value;
}
inline uint32_t ReadLe32(const uint8_t *Bytes) { return static_cast<uint32_t>(ReadLe(Bytes, 4)); }
inline uint64_t ReadLe64(const uint8_t *Bytes) { return ReadLe(Bytes, 8); }
// Throws std::out_of_range when From ends before the 8 bytes do.
inline uint64_t ReadLe64(const std::vector<uint8_t> &From, size_t Offset) {
  static_cast<void>(From.at(Offset + 7));
  return ReadLe64(From.data() + Offset);
}

}  // namespace simfw
