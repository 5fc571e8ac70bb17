// AVX in the image: runtime services run in whatever processor state the OS
// keeps and may use only x87 and SSE, so VEX-encoded instructions belong in
// the boot-time wide copy alone, which CopyMemory never calls at runtime
// (the host probe in tests/core shows that part).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disassembly.h"
#include "pe_image.h"

namespace {

// In AT&T syntax every VEX- or EVEX-encoded mnemonic starts with v; the only
// older ones that do are verr and verw.
bool IsVexEncoded(const Instruction &Code) {
  return Code.Mnemonic[0] == 'v' && Code.Mnemonic != "verr" && Code.Mnemonic != "verw";
}

TEST(VectorInstructions, AvxOnlyInTheBootTimeCopy) {
  PeImage Image;
  ASSERT_EQ(Image.Load(DRIVER_IMAGE), "");
  std::vector<Instruction> Instructions;
  ASSERT_EQ(Disassemble(DRIVER_IMAGE, &Instructions), "");
  std::vector<Function> Functions = TextFunctions(Image, DRIVER_IMAGE_MAP);
  size_t InWideCopy = 0;
  for (const Instruction &Code : Instructions) {
    if (!IsVexEncoded(Code)) {
      continue;
    }
    size_t Index = FunctionAt(Functions, Code.Address);
    std::string Where = Index < Functions.size() ? Functions[Index].Name : "outside .text";
    if (Where.rfind("?CopyWide@@", 0) == 0) {
      InWideCopy++;
    } else {
      ADD_FAILURE() << Code.Mnemonic << " " << Code.Operands << " in " << Where;
    }
  }
  EXPECT_GT(InWideCopy, 0u) << "the wide copy has no AVX instruction: is the check still reading the image?";
}

}  // namespace
