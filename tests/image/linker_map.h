// The symbols of the linker map that lld-link writes beside the image.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct MapSymbol {
  std::string Name;
  uint64_t Address;
  std::string Object;
};

// Public and static symbols, in the order the map lists them.
std::vector<MapSymbol> ReadMapSymbols(const std::string &Path);
