/*
 * Scans the map line by line and keeps rows of section:offset, name, 16-digit address and object;
 * an unreadable file gives an empty list.
 */
#include "linker_map.h"

#include <fstream>
#include <regex>

std::vector<MapSymbol> ReadMapSymbols(const std::string &Path) {
  std::ifstream Stream(Path);
  std::vector<MapSymbol> Symbols;
  std::regex Line(R"(^\s*[0-9a-f]{4}:[0-9a-f]{8}\s+(\S+)\s+([0-9a-f]{16})\s+(\S+)\s*$)");
  for (std::string Text; std::getline(Stream, Text);) {
    std::smatch Match;
    if (std::regex_match(Text, Match, Line)) {
      Symbols.push_back({Match[1], std::stoull(Match[2], nullptr, 16), Match[3]});
    }
  }
  return Symbols;
}
