// Configuration tables, the variable store, failure injection, address
// conversion, and the driver entry against the default firmware.
#include <gtest/gtest-spi.h>

#include <cstring>

#include "guids.h"
#include "simfw/fixture.h"

namespace simfw {
namespace {

constexpr EFI_GUID kTable = {0xC0FFEE, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

TEST_F(DriverTest, ConfigurationTablesAddReplaceAndRemoveByAnUnalignedGuid) {
  // One spare byte on 8-aligned storage makes Storage + 1 an odd address, so code that reads the
  // GUID with aligned loads can be caught by a sanitizer.
  alignas(8) uint8_t Storage[sizeof(EFI_GUID) + 1];
  std::memcpy(Storage + 1, &kTable, sizeof(kTable));
  const EFI_GUID *Unaligned = reinterpret_cast<const EFI_GUID *>(Storage + 1);
  int First = 0, Second = 0;
  EFI_BOOT_SERVICES *Boot = fw.BootServices();
  // The firmware starts with tables of its own, so positions below are counted from this number:
  // the first added entry has index Defaults.
  UINTN Defaults = fw.SystemTable()->NumberOfTableEntries;

  ASSERT_EQ(Boot->InstallConfigurationTable(Unaligned, &First), EFI_SUCCESS);
  // The same GUID again replaces the pointer in place; the count therefore grows by one over both
  // calls, and &Second is what remains.
  ASSERT_EQ(Boot->InstallConfigurationTable(Unaligned, &Second), EFI_SUCCESS);
  ASSERT_EQ(fw.SystemTable()->NumberOfTableEntries, Defaults + 1);
  EXPECT_EQ(fw.SystemTable()->ConfigurationTable[Defaults].VendorGuid, kTable);
  EXPECT_EQ(fw.SystemTable()->ConfigurationTable[Defaults].VendorTable, &Second);
  EXPECT_TRUE(TableCrcIsValid(fw.SystemTable()->Hdr));
  // A null table removes the entry. Doing so twice must report EFI_NOT_FOUND the second time.
  ASSERT_EQ(Boot->InstallConfigurationTable(Unaligned, nullptr), EFI_SUCCESS);
  EXPECT_EQ(fw.tables.Find(kTable), nullptr);
  EXPECT_EQ(Boot->InstallConfigurationTable(Unaligned, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(fw.log.Named("InstallConfigurationTable")[0].GuidArg(0), kTable);
}

// One variable operation and what it must answer.
struct VariableStep {
  const char *What;
  bool IsSet;
  UINT32 Attributes;
  std::vector<uint8_t> Data;  // Set: written; Get: DataSize offered (its size)
  EFI_STATUS Expected;
  UINTN ExpectedSize;  // Get: DataSize afterwards
};

constexpr UINT32 kBoot = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kBootRuntime = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The steps run in order on a single variable, so each depends on the state left by those before
// it. "too small" offers 1 byte and learns that 3 are needed; "kept" reads all 3 again to prove
// that the refused writes in between changed nothing; "delete by attributes 0" passes a byte of
// data and still deletes. Insert new steps with that state in mind.
const VariableStep kVariableSteps[] = {
    {"missing", false, 0, {0}, EFI_NOT_FOUND, 1},
    {"create", true, kBoot, {1, 2, 3}, EFI_SUCCESS, 0},
    {"too small", false, 0, {0}, EFI_BUFFER_TOO_SMALL, 3},
    {"read", false, 0, {0, 0, 0, 0}, EFI_SUCCESS, 3},
    {"other attributes", true, kBootRuntime, {4}, EFI_INVALID_PARAMETER, 0},
    {"runtime without boot", true, EFI_VARIABLE_RUNTIME_ACCESS, {4}, EFI_INVALID_PARAMETER, 0},
    // A delete names the variable's own attributes, or 0.
    {"size 0 with other attributes", true, kBootRuntime, {}, EFI_INVALID_PARAMETER, 0},
    {"size 0 non-volatile only", true, EFI_VARIABLE_NON_VOLATILE, {}, EFI_INVALID_PARAMETER, 0},
    {"kept", false, 0, {0, 0, 0}, EFI_SUCCESS, 3},
    {"delete by size 0", true, kBoot, {}, EFI_SUCCESS, 0},
    {"deleted", false, 0, {0}, EFI_NOT_FOUND, 1},
    {"delete missing", true, 0, {}, EFI_NOT_FOUND, 0},
    {"recreate", true, kBootRuntime, {9}, EFI_SUCCESS, 0},
    {"delete by attributes 0", true, 0, {9}, EFI_SUCCESS, 0},
    {"deleted again", false, 0, {0}, EFI_NOT_FOUND, 1},
};

TEST_F(DriverTest, VariableStoreFollowsTheStepTable) {
  EFI_RUNTIME_SERVICES *Runtime = fw.RuntimeServices();
  for (const VariableStep &Step : kVariableSteps) {
    // A copy, because GetVariable writes into the buffer and the table is const.
    std::vector<uint8_t> Data = Step.Data;
    UINTN Size = Data.size();
    EFI_STATUS Status = Step.IsSet ? Runtime->SetVariable(u"Name", &kTable, Step.Attributes, Size, Data.data())
                                   : Runtime->GetVariable(u"Name", &kTable, nullptr, &Size, Data.data());
    EXPECT_EQ(Status, Step.Expected) << Step.What;
    // The size is compared only when the variable was found, including the too-small answer, where
    // it carries the size needed.
    if (!Step.IsSet && Status != EFI_NOT_FOUND) EXPECT_EQ(Size, Step.ExpectedSize) << Step.What;
  }
  EXPECT_EQ(fw.log.Named("SetVariable")[0].TextArg(0), u"Name");
}

TEST_F(DriverTest, BootOnlyVariablesVanishAfterExitBootServices) {
  // Seed writes straight to the store, without the service's attribute checks and without a log
  // entry.
  fw.variables.Seed(u"Boot", kTable, kBoot, {1});
  fw.variables.Seed(u"Both", kTable, kBootRuntime, {2});
  fw.ExitBootServices();
  uint8_t Byte = 0;
  UINTN Size = 1;
  EXPECT_EQ(fw.RuntimeServices()->GetVariable(u"Boot", &kTable, nullptr, &Size, &Byte), EFI_NOT_FOUND);
  EXPECT_EQ(fw.RuntimeServices()->GetVariable(u"Both", &kTable, nullptr, &Size, &Byte), EFI_SUCCESS);
  // Creating a boot-only variable at this point is refused, as it would be invisible from the
  // start.
  EXPECT_EQ(fw.RuntimeServices()->SetVariable(u"New", &kTable, kBoot, 1, &Byte), EFI_INVALID_PARAMETER);
}

TEST_F(DriverTest, FailureRulesFireOnTheNthCallFromWhenTheyWereSet) {
  EFI_BOOT_SERVICES *Boot = fw.BootServices();
  VOID *Buffer = nullptr;
  // This call comes before the rule and must not count towards it. The rule's second call is thus
  // the third in the log, index 2 below.
  ASSERT_EQ(Boot->AllocatePool(EfiBootServicesData, 8, &Buffer), EFI_SUCCESS);
  fw.FailCall("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
  std::vector<EFI_STATUS> Statuses;
  for (int Call = 0; Call < 3; Call++) {
    // Resetting the pointer keeps the failing call from leaving the previous, already freed block
    // in Buffer, which would then be freed twice.
    Buffer = nullptr;
    Statuses.push_back(Boot->AllocatePool(EfiBootServicesData, 8, &Buffer));
    if (Buffer != nullptr) Boot->FreePool(Buffer);
  }
  EXPECT_EQ(Statuses, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_SUCCESS}));
  EXPECT_EQ(fw.log.Named("AllocatePool")[2].Status, EFI_OUT_OF_RESOURCES);

  // Injecting EFI_SUCCESS skips the work and claims it was done. Size staying 0 shows that no map
  // size was ever written.
  fw.FailEveryCall("GetMemoryMap", EFI_SUCCESS);
  UINTN Size = 0;
  EXPECT_EQ(Boot->GetMemoryMap(&Size, nullptr, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Boot->GetMemoryMap(&Size, nullptr, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Size, 0u);
}

TEST_F(DriverTest, AnswerRulesDoTheWorkThenAnswerTheirStatusOnlyInPlaceOfSuccess) {
  EFI_BOOT_SERVICES *Boot = fw.BootServices();
  const EFI_STATUS Warning = 5;  // a warning: top bit clear, not zero
  fw.AnswerCall("AllocatePool", 1, Warning);
  VOID *Buffer = nullptr;
  EXPECT_EQ(Boot->AllocatePool(EfiBootServicesData, 8, &Buffer), Warning);
  // The block exists although the status is not EFI_SUCCESS, so the work ran first. It must be
  // freed like one from an ordinary call.
  ASSERT_NE(Buffer, nullptr);
  EXPECT_EQ(Boot->FreePool(Buffer), EFI_SUCCESS);

  // A call that fails on its own keeps its error.
  fw.AnswerCall("FreePool", 1, Warning);
  // Freeing null fails by itself, and Serve puts the rule's status only in place of EFI_SUCCESS,
  // so the error comes through.
  EXPECT_EQ(Boot->FreePool(nullptr), EFI_INVALID_PARAMETER);
}

// Runs while the address switch is in progress, the only time ConvertPointer is accepted. Context
// must point to an array of exactly two pointers, which are converted in place.
VOID EFIAPI ConvertContext(EFI_EVENT, VOID *Context) {
  VOID **Pointers = static_cast<VOID **>(Context);
  for (int Index = 0; Index < 2; Index++) Firmware::Current().RuntimeServices()->ConvertPointer(0, &Pointers[Index]);
}

TEST_F(DriverTest, DefaultConversionMovesOnlyRuntimePointersIntoTheSecondView) {
  VOID *Runtime = nullptr;
  ASSERT_EQ(fw.BootServices()->AllocatePool(EfiRuntimeServicesData, 16, &Runtime), EFI_SUCCESS);
  std::memset(Runtime, 0x42, 16);
  int Elsewhere = 0;
  // One pointer into runtime memory and one to the stack, to tell conversion from a blanket shift.
  VOID *Pointers[2] = {Runtime, &Elsewhere};
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(
      fw.BootServices()->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, ConvertContext, Pointers, &Event),
      EFI_SUCCESS);
  fw.ExitBootServices();
  ASSERT_EQ(fw.SetVirtualAddressMap(), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<uint64_t>(Pointers[0]),
            reinterpret_cast<uint64_t>(Runtime) + RuntimeArena::kVirtualOffset);
  // Reading 0x42 through the new address shows that it is an alias of the same memory, not merely
  // a number with the offset added.
  EXPECT_EQ(*static_cast<uint8_t *>(Pointers[0]), 0x42);
  EXPECT_EQ(Pointers[1], &Elsewhere);
  std::vector<CallRecord> Conversions = fw.log.Named("ConvertPointer");
  ASSERT_EQ(Conversions.size(), 2u);
  // Args[2] is the pointer held on entry, so it still shows the address before conversion.
  EXPECT_EQ(Conversions[0].Args[2], reinterpret_cast<uint64_t>(Runtime));
  // An address outside runtime memory is answered with EFI_NOT_FOUND and left as it was.
  EXPECT_EQ(Conversions[1].Status, EFI_NOT_FOUND);
}

TEST_F(DriverTest, DriverEntryReplacesTheCapsuleServicesOfTheDefaultFirmware) {
  ASSERT_EQ(RunDriverEntry(), EFI_SUCCESS);
  EXPECT_NE(fw.RuntimeServices()->UpdateCapsule, DefaultUpdateCapsule);
  EXPECT_NE(fw.RuntimeServices()->QueryCapsuleCapabilities, DefaultQueryCapsuleCapabilities);
  EXPECT_EQ(fw.protocols.HandlesWith(EFI_CAPSULE_ARCH_PROTOCOL_GUID).size(), 1u);
  EXPECT_EQ(fw.log.Count("GetMemoryMap"), 2u);
}

TEST_F(DriverTest, RebootLeavesAFreshFirmwareBehindTheSameReference) {
  ASSERT_EQ(RunDriverEntry(), EFI_SUCCESS);
  Reboot();
  // Tests hold fw by reference, so a reboot must renew the firmware in place; a new object would
  // leave them with a dangling reference.
  EXPECT_EQ(&Firmware::Current(), &fw);
  EXPECT_TRUE(fw.log.All().empty());
  EXPECT_TRUE(fw.events.OpenEvents().empty());
  // The driver's globals are cleared as well, as if its image had been loaded anew; otherwise the
  // second entry would start from old state.
  EXPECT_EQ(DriverGlobals.SystemTable, nullptr);
  EXPECT_EQ(RunDriverEntry(), EFI_SUCCESS);
}

}  // namespace
}  // namespace simfw
