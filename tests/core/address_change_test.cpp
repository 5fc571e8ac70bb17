// The passage to runtime and the switch to virtual addressing: which of the
// driver's pointers are converted, with which disposition, in every order
// the firmware may run the address-change notifications in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime_environment.h"
#include "guids.h"
#include "simfw/fixture.h"

using namespace simfw;
using ::testing::UnorderedElementsAreArray;

namespace {

// Where the runtime services table lands after conversion. During the switch
// the firmware still runs at physical addresses, so a notification that
// reaches ConvertPointer through an already converted table pointer ends up
// here.
EFI_STATUS EFIAPI ConvertThroughConvertedTable(UINTN, VOID **) {
  // Records the failure without returning, since the fatal form can be used only in functions that
  // return void.
  ADD_FAILURE() << "ConvertPointer reached through a table pointer already converted";
  return EFI_UNSUPPORTED;
}

// ConvertPointer is the only member filled in. The others stay null, so this table serves for
// comparing addresses and catching misuse, not for making calls.
EFI_RUNTIME_SERVICES ConvertedRuntimeServices = [] {
  EFI_RUNTIME_SERVICES Table = {};
  Table.ConvertPointer = ConvertThroughConvertedTable;
  return Table;
}();

TEST_F(DriverTest, ExitBootServicesSetsAtRuntime) {
  ASSERT_EQ(RunDriverEntry(), EFI_SUCCESS);
  // Checked before the transition too, so the flag is known to be set by ExitBootServices and not
  // by the entry.
  EXPECT_FALSE(DriverGlobals.AtRuntime);
  fw.ExitBootServices();
  EXPECT_TRUE(DriverGlobals.AtRuntime);
  // Leaving boot services does not yet change addressing, so no pointer may be converted at this
  // point.
  EXPECT_EQ(fw.log.Count("ConvertPointer"), 0u);
}

struct SwitchCase {
  bool ImageInRuntimeMemory;
  bool PlatformServicePresent;
  // Order[i]: position, in creation order, of the notification run i-th.
  std::vector<size_t> Order;
};

// Parameterized test names must be unique, so every field goes in. Order {2, 0, 1} with both flags
// set gives RuntimeImage_WithService_Order201.
std::string CaseName(const SwitchCase &Case) {
  std::string Name = Case.ImageInRuntimeMemory ? "RuntimeImage" : "BootImage";
  Name += Case.PlatformServicePresent ? "_WithService_Order" : "_WithoutService_Order";
  for (size_t Position : Case.Order) Name += std::to_string(Position);
  return Name;
}

// Gives 16 cases: 3! = 6 orders for each of two service states with a runtime image, and 2! = 2
// orders for each with a boot image.
std::vector<SwitchCase> AllSwitchCases() {
  std::vector<SwitchCase> Cases;
  for (bool InRuntime : {true, false}) {
    for (bool Present : {true, false}) {
      // Three notifications when the image has its own conversion event.
      std::vector<size_t> Order(InRuntime ? 3 : 2);
      // next_permutation returns false on wrapping round to ascending order, so starting from {0,
      // 1, 2} visits each order once. Any other start would miss some.
      std::iota(Order.begin(), Order.end(), 0);
      do {
        Cases.push_back({InRuntime, Present, Order});
      } while (std::next_permutation(Order.begin(), Order.end()));
    }
  }
  return Cases;
}

void PrintTo(const SwitchCase &Case, std::ostream *Out) { *Out << CaseName(Case); }

class VirtualSwitchTest : public DriverTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(VirtualSwitchTest, ConvertsEachPointerOnceThroughAUsableTable) {
  const SwitchCase &Case = GetParam();
  // The image's memory type and the service are settled before the entry runs, because the entry
  // decides from them which events to create and which pointers to hold.
  fw.SetImageInRuntimeMemory(Case.ImageInRuntimeMemory);
  if (Case.PlatformServicePresent) fw.InstallPlatformService();
  ASSERT_EQ(RunDriverEntry(), EFI_SUCCESS);

  // These are copies of the boot-time values; the switch overwrites the driver's own fields.
  EFI_RUNTIME_SERVICES *Runtime = fw.RuntimeServices();
  VOID *Buffer = DriverGlobals.PersistBuffer;
  PLATFORM_SERVICE_PROTOCOL *Service = DriverGlobals.PlatformService;
  ASSERT_NE(Buffer, nullptr);
  ASSERT_EQ(Service != nullptr, Case.PlatformServicePresent);
  // The order lists one position for each notification, so a different number of registered events
  // would make the case meaningless.
  ASSERT_EQ(fw.events.GroupMembers(EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE).size(), Case.Order.size());

  const RuntimeArena &Arena = fw.arena;
  fw.conversion.UseMapping([Runtime, &Arena](uint64_t Address) -> std::optional<uint64_t> {
    if (Address == AddressOf(Runtime)) return AddressOf(&ConvertedRuntimeServices);
    if (Arena.Contains(Address)) return Address + RuntimeArena::kVirtualOffset;
    return std::nullopt;
  });
  fw.ExitBootServices();
  EXPECT_TRUE(DriverGlobals.AtRuntime);
  fw.SetVirtualAddressChangeOrder(Case.Order);
  ASSERT_EQ(fw.SetVirtualAddressMap(), EFI_SUCCESS);

  // (disposition, address of the converted pointer) per call.
  std::vector<std::pair<uint64_t, uint64_t>> Conversions;
  // The 0 defaults matter only if a conversion is missing, and the comparison with Expected
  // already reports that.
  size_t PlatformAt = 0, RuntimeAt = 0;
  std::vector<CallRecord> Calls = fw.log.Named("ConvertPointer");
  for (size_t Index = 0; Index < Calls.size(); Index++) {
    EXPECT_EQ(Calls[Index].Status, EFI_SUCCESS);
    // The second argument is the address of the pointer variable, not its value, so it tells which
    // field was converted even when two fields hold the same table address.
    Conversions.emplace_back(Calls[Index].Args[0], Calls[Index].Args[1]);
    if (Calls[Index].Args[1] == AddressOf(&DriverGlobals.PlatformService)) PlatformAt = Index;
    if (Calls[Index].Args[1] == AddressOf(&DriverGlobals.RuntimeServices)) RuntimeAt = Index;
  }
  // Compared without order, since that varies by case, but with counts: a field converted twice
  // fails as surely as one left out.
  std::vector<std::pair<uint64_t, uint64_t>> Expected = {{0, AddressOf(&DriverGlobals.RuntimeServicesForCalls)},
                                                         {0, AddressOf(&DriverGlobals.PersistBuffer)}};
  if (Case.ImageInRuntimeMemory) {
    Expected.emplace_back(4, AddressOf(&DriverGlobals.RuntimeServices));
    if (Case.PlatformServicePresent) Expected.emplace_back(4, AddressOf(&DriverGlobals.PlatformService));
  }
  EXPECT_THAT(Conversions, UnorderedElementsAreArray(Expected));
  if (Case.ImageInRuntimeMemory && Case.PlatformServicePresent) {
    // Once RuntimeServices holds the converted address, a further ConvertPointer call through it
    // would land in the failing stub.
    EXPECT_LT(PlatformAt, RuntimeAt) << "the platform service is converted before the table";
  }

  EXPECT_EQ(DriverGlobals.RuntimeServicesForCalls, &ConvertedRuntimeServices);
  EXPECT_EQ(AddressOf(DriverGlobals.PersistBuffer), AddressOf(Buffer) + RuntimeArena::kVirtualOffset);
  // The physical address stays as it was, while the pointer to the same buffer moves.
  EXPECT_EQ(DriverGlobals.PersistBufferPhysical, AddressOf(Buffer));
  if (Case.ImageInRuntimeMemory) {
    EXPECT_EQ(DriverGlobals.RuntimeServices, &ConvertedRuntimeServices);
    // An absent service must remain null; adding the offset to 0 would leave a pointer that looks
    // valid.
    EXPECT_EQ(AddressOf(DriverGlobals.PlatformService),
              Service == nullptr ? 0 : AddressOf(Service) + RuntimeArena::kVirtualOffset);
  } else {
    // With a boot image these two fields are not converted and keep their boot-time values.
    EXPECT_EQ(DriverGlobals.RuntimeServices, Runtime);
    EXPECT_EQ(DriverGlobals.PlatformService, Service);
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, VirtualSwitchTest, ::testing::ValuesIn(AllSwitchCases()),
                         [](const auto &Info) { return CaseName(Info.param); });

}  // namespace
