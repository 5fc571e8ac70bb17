/*
 * Turns the built image into address-ranged functions and decoded instructions. TextFunctions
 * joins the .text bounds with the map's symbols, and FunctionAt places an address, such as one
 * from Disassemble, in those ranges. Addresses include the image base throughout.
 */
#include "disassembly.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>

#include "linker_map.h"

std::vector<Function> TextFunctions(const PeImage &Image, const std::string &MapPath) {
  auto Text = std::find_if(Image.Sections.begin(), Image.Sections.end(),
                           [](const PeSection &Section) { return Section.Name == ".text"; });
  if (Text == Image.Sections.end()) {
    return {};
  }
  uint64_t Start = Image.ImageBase + Text->VirtualAddress;
  uint64_t End = Start + Text->VirtualSize;
  std::vector<Function> Functions;
  for (const MapSymbol &Symbol : ReadMapSymbols(MapPath)) {
    if (Symbol.Address >= Start && Symbol.Address < End) {
      // The section end is provisional; after the sort only the last function keeps it.
      Functions.push_back({Symbol.Name, Symbol.Address, End});
    }
  }
  std::sort(Functions.begin(), Functions.end(),
            [](const Function &A, const Function &B) { return A.Start < B.Start; });
  // Starts 0x1000 and 0x1040 give the first function 0x1000 up to, not including, 0x1040. Symbols
  // sharing an address leave all but the last with an empty range, which FunctionAt never matches.
  for (size_t Index = 0; Index + 1 < Functions.size(); Index++) {
    Functions[Index].End = Functions[Index + 1].Start;
  }
  return Functions;
}

size_t FunctionAt(const std::vector<Function> &Functions, uint64_t Address) {
  for (size_t Index = 0; Index < Functions.size(); Index++) {
    if (Address >= Functions[Index].Start && Address < Functions[Index].End) {
      return Index;
    }
  }
  return Functions.size();
}

std::string Disassemble(const std::string &ImagePath, std::vector<Instruction> *Instructions) {
  std::string Command = std::string(LLVM_OBJDUMP) + " -d --no-show-raw-insn " + ImagePath;
  std::unique_ptr<FILE, int (*)(FILE *)> Output(popen(Command.c_str(), "r"), pclose);
  if (!Output) {
    return "cannot run " LLVM_OBJDUMP;
  }
  // Symbol labels have no colon right after the address, so they don't match.
  std::regex Line(R"(^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$)");
  char Text[512];
  while (fgets(Text, sizeof(Text), Output.get()) != nullptr) {
    std::cmatch Match;
    // The pattern's dot doesn't match the newline that fgets keeps.
    Text[strcspn(Text, "\n")] = '\0';
    if (std::regex_match(Text, Match, Line)) {
      Instructions->push_back({std::stoull(Match[1], nullptr, 16), Match[2], Match[3]});
    }
  }
  return Instructions->empty() ? "no instruction in the disassembly" : "";
}
