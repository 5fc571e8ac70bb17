// The base of every driver test: a fresh firmware and zeroed driver globals
// per case, and the calls a test makes into the driver.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <vector>

#include "capsule_builder.h"
#include "driver_backend.h"
#include "driver_globals.h"
#include "firmware.h"
#include "guarded_bytes.h"
#include "guid_util.h"
#include "hob_list.h"
#include "little_endian.h"
#include "service_tables.h"
#include "table_crc.h"

namespace simfw {

// Pointers as the call log records them.
template <class T>
uint64_t AddressOf(T *Pointer) {
  return reinterpret_cast<uint64_t>(Pointer);
}

// Call is a CreateEventEx of a signal event at TPL_NOTIFY, without context,
// that runs Notify when Group is signalled.
inline ::testing::AssertionResult IsNotifyGroupEvent(const CallRecord &Call, uint64_t Notify, const EFI_GUID &Group) {
  const std::vector<uint64_t> Expected = {EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Notify, 0};
  if (Call.Args.size() < 5 || !std::equal(Expected.begin(), Expected.end(), Call.Args.begin())) {
    std::ostringstream Text;
    Text << Call.Name << " type, TPL, notify, context:" << std::hex;
    for (size_t Index = 0; Index < Call.Args.size() && Index < Expected.size(); Index++) {
      Text << " 0x" << Call.Args[Index] << " (expected 0x" << Expected[Index] << ")";
    }
    return ::testing::AssertionFailure() << Text.str();
  }
  if (Call.GuidArg(4) != Group) {
    return ::testing::AssertionFailure() << Call.Name << " group " << GuidToText(Call.GuidArg(4)) << ", expected "
                                         << GuidToText(Group);
  }
  return ::testing::AssertionSuccess();
}

// A death test's memory fault: SIGSEGV, or the sanitizer's report of one
// (exit code 1); an abort or a failed expectation does not count.
bool DiedOfAFault(int Status);

class DriverTest : public ::testing::Test {
 protected:
  DriverTest();

  // The driver's globals and functions are the test's own only in the host
  // build: a table that also checks them there leaves those checks out when
  // the shipped image runs.
  static bool InternalsVisible() { return !RunsShippedImage(); }

  EFI_STATUS RunDriverEntry();
  // A warm reset: a new firmware in place of the old one (fw stays valid,
  // references into the old one do not) and zeroed globals, as for a newly
  // loaded image. Carry over what should survive, e.g. the saved block.
  void Reboot();

  // Through the runtime services table, as an OS or the shell would call.
  // An empty array passes a null pointer.
  EFI_STATUS CallUpdateCapsule(std::vector<EFI_CAPSULE_HEADER *> Capsules, EFI_PHYSICAL_ADDRESS ScatterGather);
  EFI_STATUS CallQueryCapsuleCapabilities(std::vector<EFI_CAPSULE_HEADER *> Capsules, UINT64 *MaximumSize,
                                          EFI_RESET_TYPE *ResetType);

  std::unique_ptr<Firmware> Owned;
  Firmware &fw;
  std::unique_ptr<DriverBackend> Backend = MakeSelectedBackend();
};

}  // namespace simfw
