#include "fuzz_support.h"

#include <gtest/gtest-spi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver_globals.h"
#include "simfw/fixture.h"

namespace fuzz {

// Offset never passes Size, so the subtraction cannot wrap. With 10 bytes left, a request for 32
// returns 10 and the next one none.
std::vector<uint8_t> InputReader::Bytes(size_t Count) {
  size_t Taken = std::min(Count, Size - Offset);
  std::vector<uint8_t> Result(Data + Offset, Data + Offset + Taken);
  Offset += Taken;
  return Result;
}

EFI_STATUS InputReader::Status() {
  static constexpr EFI_STATUS kCommon[] = {EFI_SUCCESS,
                                           EFI_DEVICE_ERROR,
                                           EFI_OUT_OF_RESOURCES,
                                           EFI_UNSUPPORTED,
                                           EFI_NOT_FOUND,
                                           EFI_INVALID_PARAMETER,
                                           1 /* a warning */};
  uint8_t Choice = U8();
  // A choice of 239 gives 239 % 7 = 1, the device error; from 240 on, the next eight bytes are the
  // status.
  return Choice >= 0xF0 ? U64() : kCommon[Choice % (sizeof(kCommon) / sizeof(kCommon[0]))];
}

void Violated(const std::string &What) {
  std::fprintf(stderr, "fuzz invariant violated: %s\n", What.c_str());
  std::abort();
}

// The simulated firmware reports misuse (a boot service after
// ExitBootServices, ConvertPointer outside the switch, ...) as test
// failures; here they are collected and turn the input into a crash.
struct Session::Capture {
  ::testing::TestPartResultArray Results;
  ::testing::ScopedFakeTestPartResultReporter Reporter{
      ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &Results};
};

void (*Session::OnEnd)(const simfw::Firmware &Fw) = nullptr;

Session::Session() : Failures(std::make_unique<Capture>()), Owned(std::make_unique<simfw::Firmware>()), fw(*Owned) {
  Backend->Prepare(fw);
  if (OnEnd != nullptr) fw.log.KeepTranscript();
}

Session::~Session() {
  if (OnEnd != nullptr) OnEnd(fw);
  for (int Index = 0; Index < Failures->Results.size(); Index++) {
    const ::testing::TestPartResult &Result = Failures->Results.GetTestPartResult(Index);
    std::fprintf(stderr, "%s:%d: %s\n", Result.file_name() ? Result.file_name() : "?", Result.line_number(),
                 Result.message());
  }
  Require(Failures->Results.size() == 0, "the simulated firmware reported a failure");
  Owned.reset();
  std::memset(&DriverGlobals, 0, sizeof(DriverGlobals));
}

void Session::Boot() {
  EFI_STATUS Status = Backend->Start(fw.ImageHandle(), fw.SystemTable());
  Require(Status == EFI_SUCCESS, "driver entry failed");
}

void Session::GoToRuntime() {
  fw.ExitBootServices();
  Require(fw.SetVirtualAddressMap() == EFI_SUCCESS, "SetVirtualAddressMap");
  Require(fw.arena.BootTimeViewRevoked(), "the boot-time view of runtime memory is still mapped");
}

void RequireOnlyOfferedVolumesKept(const simfw::Firmware &Fw, const simfw::AllocationChange &Change) {
  Require(Change.Gone.empty(), "an allocation the driver keeps was freed");
  std::vector<simfw::CallRecord> Offered = Fw.log.Named("ProcessFirmwareVolume");
  for (const simfw::Allocation &Added : Change.Added) {
    // Sizes are compared in whole pages: a volume of 5000 bytes explains an allocation of 2 pages,
    // 8192 bytes. The logged status is not consulted, so a refused volume may stay too.
    bool Explained =
        !Added.IsPool && Added.Type == EfiBootServicesData &&
        std::any_of(Offered.begin(), Offered.end(), [&](const simfw::CallRecord &Call) {
          return Call.Args[0] == Added.Address && Added.Size == EFI_SIZE_TO_PAGES(Call.Args[1]) * EFI_PAGE_SIZE;
        });
    Require(Explained, "an allocation was left that no firmware volume offered to the DXE core explains");
  }
}

std::vector<EFI_EVENT> OpenEventHandles(const simfw::Firmware &Fw) {
  std::vector<EFI_EVENT> Handles;
  for (const simfw::EventInfo &Each : Fw.events.OpenEvents()) Handles.push_back(Each.Handle);
  return Handles;
}

}  // namespace fuzz
