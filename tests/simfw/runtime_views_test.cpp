// The two views of runtime memory, the revocation of the first at the switch
// to virtual addressing, and the guard pages behind every allocation: what
// makes a stale pointer or an overrun fault instead of passing unnoticed.
#include <cstring>

#include "simfw/fixture.h"
#include "simfw/named_cases.h"

namespace simfw {
namespace {


// Reads through a pointer the compiler may not fold away.
uint8_t ReadByte(const void *Pointer) { return *static_cast<const volatile uint8_t *>(Pointer); }
// The volatile store must really happen: the death tests depend on its fault, and an ordinary
// store with no later read could be dropped.
void WriteByte(void *Pointer) { *static_cast<volatile uint8_t *>(Pointer) = 1; }

class RuntimeViewTest : public DriverTest {
 protected:
  // Boot services end before the address switch, the order UEFI requires. A failed ASSERT leaves
  // only this helper, not the calling test, so a test that relies on revocation asserts it again
  // after the call.
  void Switch() {
    fw.ExitBootServices();
    ASSERT_EQ(fw.SetVirtualAddressMap(), EFI_SUCCESS);
  }
};

using RuntimeViewDeathTest = RuntimeViewTest;

TEST_F(RuntimeViewTest, SwitchHandsOutTheSecondViewOfTheSystemTableAndItsPointers) {
  // These pointers are taken before the switch, because afterwards the firmware hands out
  // second-view addresses and the originals can no longer be obtained from it. They are only
  // compared as numbers from then on, as dereferencing them would fault.
  EFI_SYSTEM_TABLE *BootTimeSystem = fw.SystemTable();
  EFI_RUNTIME_SERVICES *BootTimeRuntime = fw.RuntimeServices();
  VOID *BootTimeConfiguration = BootTimeSystem->ConfigurationTable;
  Switch();
  ASSERT_TRUE(fw.arena.BootTimeViewRevoked());
  EFI_SYSTEM_TABLE *System = fw.SystemTable();
  EXPECT_EQ(AddressOf(System), AddressOf(BootTimeSystem) + RuntimeArena::kVirtualOffset);
  EXPECT_EQ(AddressOf(fw.RuntimeServices()), AddressOf(BootTimeRuntime) + RuntimeArena::kVirtualOffset);
  // The pointer stored inside the system table must have moved too, not just the one the accessor
  // returns.
  EXPECT_EQ(System->RuntimeServices, fw.RuntimeServices());
  EXPECT_EQ(AddressOf(System->ConfigurationTable), AddressOf(BootTimeConfiguration) + RuntimeArena::kVirtualOffset);
  EXPECT_EQ(System->ConfigurationTable[0].VendorGuid, fw.tables.Entries()[0].VendorGuid);
  // The header CRC covers the pointers that the switch rewrote, so it holds only if the table was
  // sealed again afterwards.
  EXPECT_TRUE(TableCrcIsValid(System->Hdr));
  EXPECT_EQ(fw.RuntimeServices()->Hdr.Signature, 0x56524553544E5552ULL);
}

TEST_F(RuntimeViewDeathTest, AfterTheSwitchAPointerKeptFromBootTimeFaults) {
  EFI_RUNTIME_SERVICES *BootTimeRuntime = fw.RuntimeServices();
  // Reading before the switch proves the pointer was good, so the later death comes from the
  // revocation and not from a bad address.
  ASSERT_EQ(ReadByte(BootTimeRuntime), ReadByte(BootTimeRuntime));
  Switch();
  // The empty pattern accepts whatever the dying process prints. The statement runs in a child
  // process, so the fault does not end the test program.
  EXPECT_DEATH(ReadByte(BootTimeRuntime), "");
}

// The plainest case of a pointer the driver forgot to convert: a copy of its
// persist buffer pointer taken before the switch.
using StaleCopyDeathTest = RuntimeViewTest;

TEST_F(StaleCopyDeathTest, ReadingThroughACopyOfThePersistBufferPointerFaults) {
  fw.InstallPlatformService();
  fw.InstallCapsuleUpdate();
  fw.InstallSmmReadyToLock();
  ASSERT_EQ(RunDriverEntry(), EFI_SUCCESS);
  // This copy lives on the test's stack, where the driver's address-change handler does not know
  // of it, so it keeps the boot-time address while DriverGlobals.PersistBuffer is converted.
  const volatile uint8_t *Copy = static_cast<const uint8_t *>(DriverGlobals.PersistBuffer);
  Switch();
  ASSERT_TRUE(fw.arena.BootTimeViewRevoked());
  EXPECT_EQ(AddressOf(DriverGlobals.PersistBuffer),
            AddressOf(const_cast<const uint8_t *>(Copy)) + RuntimeArena::kVirtualOffset);
  // The predicate judges how the child ended, so a plain exit or a failed check does not pass for
  // a fault as easily as with EXPECT_DEATH.
  EXPECT_EXIT((void)*Copy, DiedOfAFault, "");
}

// One way to keep the boot-time view alive. Prepare runs before Switch, since the switch is what
// acts on the setting; being a plain function pointer, it takes only lambdas without captures.
struct KeptCase {
  const char *Name;
  void (*Prepare)(Firmware &Fw);
};

PRINT_CASE_BY_NAME(KeptCase)

class KeptViewTest : public RuntimeViewTest, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(KeptViewTest, BootTimeViewStaysReadableAndTablesKeepTheirAddresses) {
  EFI_RUNTIME_SERVICES *BootTimeRuntime = fw.RuntimeServices();
  GetParam().Prepare(fw);
  Switch();
  EXPECT_FALSE(fw.arena.BootTimeViewRevoked());
  EXPECT_EQ(fw.RuntimeServices(), BootTimeRuntime);
  EXPECT_EQ(fw.SystemTable()->RuntimeServices, BootTimeRuntime);
  // This reads through the old pointer itself, so the test would crash here if the view had been
  // revoked after all.
  EXPECT_EQ(BootTimeRuntime->Hdr.Signature, 0x56524553544E5552ULL);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptViewTest,
    ::testing::Values(KeptCase{"kept on request", [](Firmware &Fw) { Fw.KeepBootTimeMapping(); }},
                      KeptCase{"identity conversion", [](Firmware &Fw) { Fw.conversion.UseIdentity(); }},
                      KeptCase{
                          "custom conversion",
                          [](Firmware &Fw) { Fw.conversion.UseMapping([](uint64_t Address) { return Address; }); }}),
    [](const auto &Info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so "kept on
      // request" becomes "kept_on_request".
      std::string Name = Info.param.Name;
      // std::isalnum is undefined for negative values, which a plain char can hold, hence the
      // cast.
      for (char &Each : Name) Each = std::isalnum(static_cast<unsigned char>(Each)) ? Each : '_';
      return Name;
    });

TEST_F(RuntimeViewTest, SaveAfterRevocationKeepsTheBlockAndInstallsReachTheSecondView) {
  PlatformServiceProvider &Service = fw.InstallPlatformService();
  Switch();
  std::vector<uint8_t> Block = {1, 2, 3, 4, 5};
  SAVE_CAPSULES_CONTEXT Context = {};
  Context.Size = static_cast<UINT32>(Block.size());
  Context.Buffer = AddressOf(Block.data());
  // The service object lives in runtime memory, and its boot-time address faults by now; Usable
  // adds the offset before the call.
  fw.arena.Usable(Service.Interface())->Invoke(PLATFORM_SERVICE_SAVE_CAPSULES, nullptr, &Context, sizeof(Context));
  ASSERT_EQ(Service.SavedBlock, Block);
  // The saved block is checked twice: in the provider's own record above, and here in the memory
  // that a later fetch would be pointed to.
  const uint8_t *Held = reinterpret_cast<const uint8_t *>(fw.arena.Usable(Service.FetchBlockAddress()));
  EXPECT_EQ(std::vector<uint8_t>(Held, Held + Block.size()), Block);

  static constexpr EFI_GUID kLate = {0x1A7E, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
  int Table = 0;
  ASSERT_EQ(fw.tables.Install(&kLate, &Table), EFI_SUCCESS);
  EFI_SYSTEM_TABLE *System = fw.SystemTable();
  // A new GUID is appended, so its entry is the last one. Only the address of Table is compared;
  // its content does not matter.
  EXPECT_EQ(System->ConfigurationTable[System->NumberOfTableEntries - 1].VendorTable, &Table);
  EXPECT_TRUE(TableCrcIsValid(System->Hdr));
}

TEST_F(RuntimeViewTest, FetchRegionIsAnsweredAsGiven) {
  PlatformServiceProvider &Service = fw.InstallPlatformService();
  static const uint8_t kBytes[3] = {7, 8, 9};
  // The null buffer still comes with size 3: the provider must pass on an inconsistent region
  // unchanged, so that tests can feed one to the driver.
  for (const void *Buffer : {static_cast<const void *>(kBytes), static_cast<const void *>(nullptr)}) {
    Service.SetFetchRegion(Buffer, 3);
    FETCH_CAPSULES_CONTEXT Context = {};
    Service.Interface()->Invoke(PLATFORM_SERVICE_FETCH_CAPSULES, nullptr, &Context, sizeof(Context));
    EXPECT_EQ(Context.Buffer, AddressOf(Buffer));
    EXPECT_EQ(Context.Size, 3u);
    EXPECT_EQ(Context.Status, EFI_SUCCESS);
  }
}

TEST_F(RuntimeViewTest, PageAllocationsAboveTheLimitFail) {
  fw.memory.SetPageAllocationLimit(2 * EFI_PAGE_SIZE);
  EFI_PHYSICAL_ADDRESS Address = 0;
  // Three pages exceed the limit of two and fail. The following request for exactly two succeeds,
  // so the limit is inclusive and the refused request used none of it.
  EXPECT_EQ(fw.BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 3, &Address), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &Address), EFI_SUCCESS);
}

struct OverrunCase {
  const char *Name;
  EFI_MEMORY_TYPE Type;
  bool Pages;  // else pool
  // Must be a multiple of the page size. A guard starts at a page boundary, so with a size such as
  // 100 the byte after the block would still be accessible padding.
  UINTN Bytes;
};

PRINT_CASE_BY_NAME(OverrunCase)

class GuardPageDeathTest : public RuntimeViewTest, public ::testing::WithParamInterface<OverrunCase> {};

TEST_P(GuardPageDeathTest, TheByteAfterTheLastPageFaults) {
  const OverrunCase &Case = GetParam();
  uint8_t *Block = nullptr;
  if (Case.Pages) {
    EFI_PHYSICAL_ADDRESS Address = 0;
    ASSERT_EQ(fw.BootServices()->AllocatePages(AllocateAnyPages, Case.Type, Case.Bytes / EFI_PAGE_SIZE, &Address),
              EFI_SUCCESS);
    Block = reinterpret_cast<uint8_t *>(Address);
  } else {
    VOID *Pool = nullptr;
    ASSERT_EQ(fw.BootServices()->AllocatePool(Case.Type, Case.Bytes, &Pool), EFI_SUCCESS);
    Block = static_cast<uint8_t *>(Pool);
  }
  // The last byte must be writable, which shows that the guard begins right after the block and
  // not a page early.
  WriteByte(Block + Case.Bytes - 1);
  EXPECT_DEATH(WriteByte(Block + Case.Bytes), "");
}

// The pool case is 0x41000 bytes, exactly 65 pages, so its end also meets the guard page.
INSTANTIATE_TEST_SUITE_P(Cases, GuardPageDeathTest,
                         ::testing::Values(OverrunCase{"BootServicesPages", EfiBootServicesData, true,
                                                       2 * EFI_PAGE_SIZE},
                                           OverrunCase{"RuntimePages", EfiRuntimeServicesData, true, EFI_PAGE_SIZE},
                                           OverrunCase{"RuntimePool", EfiRuntimeServicesData, false, 0x41000}),
                         simfw::CaseName());

}  // namespace
}  // namespace simfw
