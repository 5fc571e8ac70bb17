// A runtime image across SetVirtualAddressMap: relocated again for its
// virtual copy and run from there once the boot-time view is revoked, so a
// pointer into the image kept from boot time faults at its first use.
#include "runtime_image.h"

#include <gtest/gtest.h>

#include "fault_catcher.h"
#include "image/linker_map.h"

namespace simfw {
namespace {

uint64_t RvaOf(const std::string &Name, const std::string &Map, uint64_t ImageBase) {
  for (const MapSymbol &Symbol : ReadMapSymbols(Map)) {
    if (Symbol.Name == Name) return Symbol.Address - ImageBase;
  }
  ADD_FAILURE() << "no " << Name << " in " << Map;
  return 0;
}

class KeptPointerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PeImage File;
    ASSERT_EQ(File.Load(KEPT_POINTER_IMAGE), "");
    ValueRva = RvaOf("Value", KEPT_POINTER_IMAGE ".map", File.ImageBase);
    ASSERT_EQ(Image.Load(fw, File), "");
    BootBase = reinterpret_cast<uint64_t>(Image.Base());
    ASSERT_EQ(Image.CallEntry(nullptr, fw.SystemTable()), 0u);
    fw.ExitBootServices();
    ASSERT_EQ(fw.SetVirtualAddressMap(), EFI_SUCCESS);
  }
  // The value read through the initialised pointer (Mode null) or the one
  // kept at boot time, or the address of the fault.
  std::optional<uint64_t> FaultReading(void *Mode, EFI_STATUS *Read) {
    return FaultIn([&] { *Read = Image.CallEntry(Mode, nullptr); });
  }

  Firmware fw;
  RuntimeImage Image;
  uint64_t BootBase = 0;
  uint64_t ValueRva = 0;
};

TEST_F(KeptPointerTest, ImageRunsFromItsVirtualCopyWithItsRelocationsAppliedAgain) {
  EXPECT_TRUE(fw.arena.BootTimeViewRevoked());
  EXPECT_EQ(reinterpret_cast<uint64_t>(Image.Base()), BootBase + RuntimeArena::kVirtualOffset);
  EFI_STATUS Read = 0;
  std::optional<uint64_t> Fault = FaultReading(nullptr, &Read);
  EXPECT_FALSE(Fault.has_value()) << "fault at 0x" << std::hex << Fault.value_or(0);
  EXPECT_EQ(Read, 0x2Au);
}

TEST_F(KeptPointerTest, PointerKeptFromBootTimeFaultsAtTheBootTimeAddress) {
  EFI_STATUS Read = 0;
  std::optional<uint64_t> Fault = FaultReading(reinterpret_cast<void *>(1), &Read);
  ASSERT_TRUE(Fault.has_value()) << "the pointer kept from boot time still worked after the switch";
  EXPECT_EQ(*Fault, BootBase + ValueRva) << std::hex << "fault at 0x" << *Fault;
}

}  // namespace
}  // namespace simfw
