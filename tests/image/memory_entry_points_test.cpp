// The image's copy and clear helpers and the C library entry points it
// supplies: none may reach itself again through calls or tail jumps. A loop
// that the compiler recognised as memmove inside CopyMemory would become a
// call of memmove, which is CopyMemory: endless recursion at the first such
// copy. Read from the disassembled image and its linker map.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "disassembly.h"
#include "pe_image.h"

namespace {

// Direct branches between functions, and the functions with an indirect one.
struct CallGraph {
  std::vector<Function> Functions;
  std::map<size_t, std::set<size_t>> Callees;
  std::set<size_t> IndirectBranches;

  size_t Named(const std::string &Name) const {
    for (size_t Index = 0; Index < Functions.size(); Index++) {
      if (Functions[Index].Name == Name) {
        return Index;
      }
    }
    return Functions.size();
  }
};

// Calls to any function, the function itself included, and jumps out of the
// function (tail calls) are edges; jumps inside it are its own control flow.
void AddBranches(const std::vector<Instruction> &Instructions, CallGraph *Graph) {
  for (const Instruction &Branch : Instructions) {
    bool Call = Branch.Mnemonic.rfind("call", 0) == 0;
    if (!Call && Branch.Mnemonic[0] != 'j') {
      continue;
    }
    size_t From = FunctionAt(Graph->Functions, Branch.Address);
    if (Branch.Operands.rfind("0x", 0) != 0) {
      Graph->IndirectBranches.insert(From);
      continue;
    }
    size_t To = FunctionAt(Graph->Functions, std::stoull(Branch.Operands, nullptr, 16));
    if (To != From || Call) {
      Graph->Callees[From].insert(To);
    }
  }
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
  std::vector<Instruction> Instructions;
  ASSERT_EQ(Disassemble(DRIVER_IMAGE, &Instructions), "");
  CallGraph Graph;
  Graph.Functions = TextFunctions(Image, DRIVER_IMAGE_MAP);
  AddBranches(Instructions, &Graph);
  ASSERT_FALSE(Graph.Callees.empty()) << "no direct branch found";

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
