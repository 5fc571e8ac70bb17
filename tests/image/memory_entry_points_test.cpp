// The image's copy and clear helpers and the C library entry points it
// supplies: none may reach itself again through calls or tail jumps. A loop
// that the compiler recognised as memmove inside CopyMemory would become a
// call of memmove, which is CopyMemory: endless recursion at the first such
// copy. Read from the disassembled image and its linker map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "linker_map.h"
#include "pe_image.h"

namespace {

struct Function {
  std::string Name;
  uint64_t Start;
  uint64_t End;
};

// Direct branches between functions, and the functions with an indirect one.
struct CallGraph {
  std::vector<Function> Functions;
  std::map<size_t, std::set<size_t>> Callees;
  std::set<size_t> IndirectBranches;

  // The function holding Address, or Functions.size().
  size_t FunctionAt(uint64_t Address) const {
    for (size_t Index = 0; Index < Functions.size(); Index++) {
      if (Address >= Functions[Index].Start && Address < Functions[Index].End) {
        return Index;
      }
    }
    return Functions.size();
  }

  size_t Named(const std::string &Name) const {
    for (size_t Index = 0; Index < Functions.size(); Index++) {
      if (Functions[Index].Name == Name) {
        return Index;
      }
    }
    return Functions.size();
  }
};

// Every map symbol in .text starts a function that ends where the next
// begins.
std::vector<Function> TextFunctions(const PeImage &Image) {
  auto Text = std::find_if(Image.Sections.begin(), Image.Sections.end(),
                           [](const PeSection &Section) { return Section.Name == ".text"; });
  if (Text == Image.Sections.end()) {
    return {};
  }
  uint64_t Start = Image.ImageBase + Text->VirtualAddress;
  uint64_t End = Start + Text->VirtualSize;
  std::vector<Function> Functions;
  for (const MapSymbol &Symbol : ReadMapSymbols(DRIVER_IMAGE_MAP)) {
    if (Symbol.Address >= Start && Symbol.Address < End) {
      Functions.push_back({Symbol.Name, Symbol.Address, End});
    }
  }
  std::sort(Functions.begin(), Functions.end(),
            [](const Function &A, const Function &B) { return A.Start < B.Start; });
  for (size_t Index = 0; Index + 1 < Functions.size(); Index++) {
    Functions[Index].End = Functions[Index + 1].Start;
  }
  return Functions;
}

// Calls to any function, the function itself included, and jumps out of the
// function (tail calls) are edges; jumps inside it are its own control flow.
std::string ReadBranches(CallGraph *Graph) {
  std::unique_ptr<FILE, int (*)(FILE *)> Disassembly(
      popen(LLVM_OBJDUMP " -d --no-show-raw-insn " DRIVER_IMAGE, "r"), pclose);
  if (!Disassembly) {
    return "cannot run " LLVM_OBJDUMP;
  }
  std::regex Branch(R"(^\s*([0-9a-f]+):\s+(call\S*|j\S+)\s+(\S+).*$)");
  char Line[512];
  size_t Branches = 0;
  while (fgets(Line, sizeof(Line), Disassembly.get()) != nullptr) {
    std::cmatch Match;
    std::string Text(Line, strcspn(Line, "\n"));
    if (!std::regex_match(Text.c_str(), Match, Branch)) {
      continue;
    }
    Branches++;
    size_t From = Graph->FunctionAt(std::stoull(Match[1], nullptr, 16));
    std::string Operand = Match[3];
    if (Operand.rfind("0x", 0) != 0) {
      Graph->IndirectBranches.insert(From);
      continue;
    }
    size_t To = Graph->FunctionAt(std::stoull(Operand, nullptr, 16));
    if (To != From || Match[2].str().rfind("call", 0) == 0) {
      Graph->Callees[From].insert(To);
    }
  }
  return Branches == 0 ? "no branch found in the disassembly" : "";
}

// Depth first from Index; Path holds the functions on the way. Returns the
// first cycle or indirect branch met, as text.
std::string FindRecursion(const CallGraph &Graph, size_t Index, std::vector<size_t> *Path) {
  auto Name = [&](size_t At) { return At < Graph.Functions.size() ? Graph.Functions[At].Name : "outside .text"; };
  if (std::find(Path->begin(), Path->end(), Index) != Path->end()) {
    std::string Cycle;
    for (size_t At : *Path) {
      Cycle += Name(At) + " -> ";
    }
    return Cycle + Name(Index);
  }
  if (Graph.IndirectBranches.count(Index) != 0) {
    return Name(Index) + " branches indirectly";
  }
  Path->push_back(Index);
  auto Callees = Graph.Callees.find(Index);
  if (Callees != Graph.Callees.end()) {
    for (size_t Callee : Callees->second) {
      std::string Found = FindRecursion(Graph, Callee, Path);
      if (!Found.empty()) {
        return Found;
      }
    }
  }
  Path->pop_back();
  return "";
}

TEST(MemoryEntryPoints, NoneReachesItselfAgain) {
  PeImage Image;
  ASSERT_EQ(Image.Load(DRIVER_IMAGE), "");
  CallGraph Graph;
  Graph.Functions = TextFunctions(Image);
  ASSERT_EQ(ReadBranches(&Graph), "");

  const std::string Helpers[] = {"?CopyMemory@@YAPEAXPEAXPEBX_K@Z", "?ZeroMemory@@YAPEAXPEAX_K@Z"};
  const std::string CLibrary[] = {"memcpy", "memmove", "memset"};
  for (const std::string &Name : Helpers) {
    EXPECT_NE(Graph.Named(Name), Graph.Functions.size()) << Name << " is not in the image's map";
  }
  std::vector<std::string> EntryPoints(std::begin(Helpers), std::end(Helpers));
  EntryPoints.insert(EntryPoints.end(), std::begin(CLibrary), std::end(CLibrary));
  for (const std::string &Name : EntryPoints) {
    size_t Index = Graph.Named(Name);
    if (Index == Graph.Functions.size()) {
      continue;  // a C entry point the compiler never needed
    }
    std::vector<size_t> Path;
    EXPECT_EQ(FindRecursion(Graph, Index, &Path), "") << "from " << Name;
  }
}

}  // namespace
