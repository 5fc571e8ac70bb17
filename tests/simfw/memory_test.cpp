// Allocation, the limits honoured, and the memory map the driver reads.
#include <cstring>

#include "core/runtime_environment.h"
#include "simfw/fixture.h"

namespace simfw {
namespace {

// Exercises page and pool allocation and the memory map through the boot services table, as a
// driver would call them, then compares the answers with the simulator's allocation records and
// call log. The map tests share one reader that makes the usual two calls. Settings that shape the
// map have to be made before it is read, because the returned vector is a copy that later changes
// do not reach.
constexpr EFI_PHYSICAL_ADDRESS kBelow4G = 0xFFFFFFFFULL;

class MemoryTest : public DriverTest {
 protected:
  // The first call offers zero bytes, so it fails but reports the size needed; the second fills a
  // buffer of that size. The checks are EXPECT because gtest's ASSERT cannot be used in a function
  // that returns a value.
  std::vector<EFI_MEMORY_DESCRIPTOR> ReadMap(UINTN *DescriptorSize) {
    UINTN Size = 0, Key = 0;
    UINT32 Version = 0;
    EXPECT_EQ(Boot->GetMemoryMap(&Size, nullptr, &Key, DescriptorSize, &Version), EFI_BUFFER_TOO_SMALL);
    std::vector<uint8_t> Bytes(Size);
    EXPECT_EQ(Boot->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Bytes.data()), &Key, DescriptorSize,
                                 &Version),
              EFI_SUCCESS);
    std::vector<EFI_MEMORY_DESCRIPTOR> Map(Size / *DescriptorSize);
    for (size_t Index = 0; Index < Map.size(); Index++) {
      // Entries lie *DescriptorSize bytes apart, which may be more than the struct. With a 40-byte
      // struct and a stride of 48, entry 1 starts at byte 48; indexing the buffer as an array
      // would read it from byte 40.
      std::memcpy(&Map[Index], Bytes.data() + Index * *DescriptorSize, sizeof(EFI_MEMORY_DESCRIPTOR));
    }
    return Map;
  }

  EFI_BOOT_SERVICES *Boot = fw.BootServices();
};

struct BelowLimitCase {
  EFI_MEMORY_TYPE Type;
  UINTN Pages;
};

class AllocateBelowLimitTest : public MemoryTest, public ::testing::WithParamInterface<BelowLimitCase> {};

TEST_P(AllocateBelowLimitTest, EveryPageLiesBelowTheLimitAndIsWritable) {
  // For AllocateMaxAddress this is in and out: the highest acceptable address going in, the base
  // of the allocation coming back.
  EFI_PHYSICAL_ADDRESS Address = kBelow4G;
  ASSERT_EQ(Boot->AllocatePages(AllocateMaxAddress, GetParam().Type, GetParam().Pages, &Address), EFI_SUCCESS);
  // Address of the last byte, not one past it: 3 pages at 0x1000 end at 0x3FFF. It may therefore
  // equal the limit.
  uint64_t Last = Address + GetParam().Pages * EFI_PAGE_SIZE - 1;
  EXPECT_LE(Last, kBelow4G);
  *reinterpret_cast<volatile uint8_t *>(Address) = 1;
  *reinterpret_cast<volatile uint8_t *>(Last) = 1;
  // ASSERT, because the next lines index element 0.
  ASSERT_EQ(fw.memory.Allocations().size(), 1u);
  EXPECT_EQ(fw.memory.Allocations()[0].Type, GetParam().Type);
  EXPECT_FALSE(fw.memory.Allocations()[0].IsPool);
  EXPECT_EQ(Boot->FreePages(Address, GetParam().Pages), EFI_SUCCESS);
  EXPECT_TRUE(fw.memory.Allocations().empty());
}

// The largest is a page-table area for 48 address bits (about 1 GiB).
INSTANTIATE_TEST_SUITE_P(Sizes, AllocateBelowLimitTest,
                         ::testing::Values(BelowLimitCase{EfiACPIMemoryNVS, 1},
                                           BelowLimitCase{EfiACPIMemoryNVS, 513 * 512 + 1},
                                           BelowLimitCase{EfiRuntimeServicesData, 3}));

TEST_F(MemoryTest, FreeingWhatWasNotAllocatedIsRefusedAndLogged) {
  // A stack variable has an address that no pool allocation can have returned.
  int NotPool = 0;
  EXPECT_EQ(Boot->FreePool(&NotPool), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Boot->FreePages(0x10000, 1), EFI_NOT_FOUND);
  ASSERT_EQ(fw.log.Count("FreePool"), 1u);
  EXPECT_EQ(fw.log.Named("FreePages")[0].Status, EFI_NOT_FOUND);
}

class MemoryMapTest : public MemoryTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MemoryMapTest, DescribesPageAllocationsAndTheDriverCodeWithItsRuntimeBit) {
  fw.SetImageInRuntimeMemory(GetParam());
  fw.memory.SetDescriptorSize(sizeof(EFI_MEMORY_DESCRIPTOR) + 8);
  EFI_PHYSICAL_ADDRESS Pages = 0;
  ASSERT_EQ(Boot->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 2, &Pages), EFI_SUCCESS);
  UINTN DescriptorSize = 0;
  std::vector<EFI_MEMORY_DESCRIPTOR> Map = ReadMap(&DescriptorSize);
  EXPECT_EQ(DescriptorSize, sizeof(EFI_MEMORY_DESCRIPTOR) + 8);

  // Finds the descriptor covering an address, or null. The first comparison keeps the subtraction
  // from wrapping, and subtracting avoids computing a region end that could overflow. The result
  // points into Map.
  auto Holding = [&](uint64_t Address) -> const EFI_MEMORY_DESCRIPTOR * {
    for (const EFI_MEMORY_DESCRIPTOR &Each : Map) {
      if (Address >= Each.PhysicalStart && Address - Each.PhysicalStart < Each.NumberOfPages * EFI_PAGE_SIZE) {
        return &Each;
      }
    }
    return nullptr;
  };
  // The address of one of the driver's functions stands for its code.
  const EFI_MEMORY_DESCRIPTOR *Code = Holding(reinterpret_cast<uint64_t>(&IsImageInRuntimeMemory));
  ASSERT_NE(Code, nullptr);
  EXPECT_EQ((Code->Attribute & EFI_MEMORY_RUNTIME) != 0, GetParam());
  // Looks up the second page, so a descriptor covering just the first one would not do.
  const EFI_MEMORY_DESCRIPTOR *Data = Holding(Pages + EFI_PAGE_SIZE);
  ASSERT_NE(Data, nullptr);
  EXPECT_EQ(Data->Type, EfiRuntimeServicesData);
  EXPECT_EQ(Data->NumberOfPages, 2u);
  EXPECT_NE(Data->Attribute & EFI_MEMORY_RUNTIME, 0u);
}

INSTANTIATE_TEST_SUITE_P(ImageInRuntimeMemory, MemoryMapTest, ::testing::Bool());

TEST_F(MemoryTest, CodeRegionsAreListedByAddressAroundTheCodePage) {
  // Given out of address order on purpose: the checks below expect the region at -4 pages first.
  // Each entry is a page offset from the code page, a page count and the runtime flag.
  fw.memory.DescribeCodeAs({{0, 2, true}, {-4, 4, false}});
  // Integer division rounds down to the page start: 0x12345 becomes 0x12000.
  const uint64_t CodePage = reinterpret_cast<uint64_t>(&IsImageInRuntimeMemory) / EFI_PAGE_SIZE * EFI_PAGE_SIZE;
  UINTN DescriptorSize = 0;
  std::vector<EFI_MEMORY_DESCRIPTOR> Map = ReadMap(&DescriptorSize);

  ASSERT_EQ(Map.size(), 2u);
  EXPECT_EQ(Map[0].PhysicalStart, CodePage - 4 * EFI_PAGE_SIZE);
  EXPECT_EQ(Map[0].NumberOfPages, 4u);
  EXPECT_EQ(Map[0].Attribute & EFI_MEMORY_RUNTIME, 0u);
  EXPECT_EQ(Map[1].PhysicalStart, CodePage);
  EXPECT_EQ(Map[1].NumberOfPages, 2u);
  EXPECT_NE(Map[1].Attribute & EFI_MEMORY_RUNTIME, 0u);
}

}  // namespace
}  // namespace simfw
