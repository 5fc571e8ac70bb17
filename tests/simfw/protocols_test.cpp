// The protocol database as the driver uses it.
#include "simfw/fixture.h"

namespace simfw {
namespace {

// Drives the protocol database through the boot services table: notification of later installs,
// grouped install and uninstall, and handle buffers. Interfaces are the addresses of two integers
// in the fixture, so checks compare pointers and not contents. Some installs go straight to the
// database as setup, while the calls under test take the driver's route and so can also be checked
// in the log.
constexpr EFI_GUID kFirst = {0xA1, 0x1, 0x1, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr EFI_GUID kSecond = {0xA2, 0x2, 0x2, {2, 2, 2, 2, 2, 2, 2, 2}};

class ProtocolTest : public DriverTest {
 protected:
  EFI_BOOT_SERVICES *Boot = fw.BootServices();
  int FirstInterface = 1;
  int SecondInterface = 2;
};

// Judges the allocation that starts at this address; an untracked address gives false.
bool IsBootPool(const std::vector<Allocation> &Allocations, const VOID *Address) {
  for (const Allocation &Each : Allocations) {
    if (Each.Address == reinterpret_cast<uint64_t>(Address)) return Each.IsPool && Each.Type == EfiBootServicesData;
  }
  return false;
}

VOID EFIAPI CountRun(EFI_EVENT, VOID *Context) { ++*static_cast<int *>(Context); }

TEST_F(ProtocolTest, LaterInstallationSignalsTheRegisteredEventAndYieldsTheNewInterface) {
  int Runs = 0;
  EFI_EVENT Event = nullptr;
  VOID *Registration = nullptr;
  ASSERT_EQ(Boot->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountRun, &Runs, &Event), EFI_SUCCESS);
  // Installed before the registration, so it must neither run the event nor be queued.
  fw.protocols.InstallOnNewHandle(kFirst, &FirstInterface);
  ASSERT_EQ(Boot->RegisterProtocolNotify(&kFirst, Event, &Registration), EFI_SUCCESS);
  EXPECT_EQ(Runs, 0);

  // Another protocol's install must not count: of the two installs here, one run is expected.
  fw.protocols.InstallOnNewHandle(kSecond, &SecondInterface);
  fw.protocols.InstallOnNewHandle(kFirst, &SecondInterface);
  EXPECT_EQ(Runs, 1);
  VOID *Interface = nullptr;
  EXPECT_EQ(Boot->LocateProtocol(&kFirst, Registration, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &SecondInterface);
  // The single queued interface has been taken. Without the key, the lookup below goes back to the
  // earliest install.
  EXPECT_EQ(Boot->LocateProtocol(&kFirst, Registration, &Interface), EFI_NOT_FOUND);
  EXPECT_EQ(Boot->LocateProtocol(&kFirst, nullptr, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &FirstInterface);
}

TEST_F(ProtocolTest, MultipleInterfacesInstallAndUninstallAllOrNothing) {
  EFI_HANDLE Handle = nullptr;
  // The null after kFirst is its interface; the list ends at a null where a GUID is due.
  ASSERT_EQ(Boot->InstallMultipleProtocolInterfaces(&Handle, &kFirst, nullptr, &kSecond, &SecondInterface, nullptr),
            EFI_SUCCESS);
  ASSERT_NE(Handle, nullptr);
  // Starts non-null so that the null read back proves the call wrote it.
  VOID *Interface = &FirstInterface;
  EXPECT_EQ(Boot->HandleProtocol(Handle, &kFirst, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, nullptr);

  EFI_HANDLE Other = nullptr;
  // The first pair succeeds and creates a handle before the duplicate fails, so Other staying null
  // shows the rollback.
  EXPECT_EQ(Boot->InstallMultipleProtocolInterfaces(&Other, &kFirst, nullptr, &kFirst, nullptr, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Other, nullptr);
  // kFirst matches and is removed before the wrong interface for kSecond fails; the next check
  // shows it was put back.
  EXPECT_EQ(Boot->UninstallMultipleProtocolInterfaces(Handle, &kFirst, nullptr, &kSecond, &FirstInterface, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.protocols.HandlesWith(kFirst), std::vector<EFI_HANDLE>{Handle});
  EXPECT_EQ(Boot->UninstallMultipleProtocolInterfaces(Handle, &kFirst, nullptr, &kSecond, &SecondInterface, nullptr),
            EFI_SUCCESS);
  // With both protocols gone the handle no longer exists, hence EFI_INVALID_PARAMETER and not
  // EFI_UNSUPPORTED.
  EXPECT_EQ(Boot->HandleProtocol(Handle, &kFirst, &Interface), EFI_INVALID_PARAMETER);

  CallRecord Install = fw.log.Named("InstallMultipleProtocolInterfaces").front();
  // The handle and two pairs make five; the closing null is not logged. Index 3 is therefore the
  // second GUID.
  EXPECT_EQ(Install.Args.size(), 5u);
  EXPECT_EQ(Install.GuidArg(3), kSecond);
  EXPECT_EQ(Install.Args[4], reinterpret_cast<uint64_t>(&SecondInterface));
}

TEST_F(ProtocolTest, HandleBufferIsATrackedPoolOrNotFound) {
  UINTN Count = 7;
  EFI_HANDLE *Handles = nullptr;
  EXPECT_EQ(Boot->LocateHandleBuffer(ByProtocol, &kFirst, nullptr, &Count, &Handles), EFI_NOT_FOUND);
  EFI_HANDLE First = fw.protocols.InstallOnNewHandle(kFirst, &FirstInterface);
  EFI_HANDLE Second = fw.protocols.InstallOnNewHandle(kFirst, &SecondInterface);
  size_t Before = fw.memory.Allocations().size();

  ASSERT_EQ(Boot->LocateHandleBuffer(ByProtocol, &kFirst, nullptr, &Count, &Handles), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(Handles[0], First);
  EXPECT_EQ(Handles[1], Second);
  ASSERT_EQ(fw.memory.Allocations().size(), Before + 1);
  EXPECT_TRUE(IsBootPool(fw.memory.Allocations(), Handles));
  EXPECT_EQ(Boot->FreePool(Handles), EFI_SUCCESS);

  fw.protocols.ForceEmptyHandleBuffer(true);
  ASSERT_EQ(Boot->LocateHandleBuffer(ByProtocol, &kFirst, nullptr, &Count, &Handles), EFI_SUCCESS);
  EXPECT_EQ(Count, 0u);
  // Even a buffer for zero handles is an allocation that the caller must free, as the final count
  // confirms.
  EXPECT_EQ(Boot->FreePool(Handles), EFI_SUCCESS);
  EXPECT_EQ(fw.memory.Allocations().size(), Before);
}

}  // namespace
}  // namespace simfw
