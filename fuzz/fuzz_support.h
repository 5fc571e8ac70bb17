// What every fuzz target shares: reading the input, one fresh simulated
// firmware per input, and the checks
// that hold whatever the input (nothing the simulated firmware objects to,
// nothing left allocated or freed that the design does not allow).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "simfw/driver_backend.h"
#include "simfw/firmware.h"

namespace fuzz {

// Reads the input front to back; past its end every read gives zero.
class InputReader {
 public:
  InputReader(const uint8_t *Data, size_t Size) : Data(Data), Size(Size) {}

  uint8_t U8() { return Offset < Size ? Data[Offset++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
  uint32_t U32() { return static_cast<uint32_t>(U16() | static_cast<uint32_t>(U16()) << 16); }
  uint64_t U64() { return U32() | static_cast<uint64_t>(U32()) << 32; }
  bool Bit() { return (U8() & 1) != 0; }
  // Up to Count bytes, fewer at the end of the input.
  std::vector<uint8_t> Bytes(size_t Count);
  std::vector<uint8_t> Rest() { return Bytes(Size - Offset); }
  // A status: the common ones by index, or any value.
  EFI_STATUS Status();

 private:
  const uint8_t *Data;
  size_t Size;
  size_t Offset = 0;
};

// Aborts with the message: the fuzzer reports the input as a crash.
[[noreturn]] void Violated(const std::string &What);
inline void Require(bool Holds, const std::string &What) {
  if (!Holds) Violated(What);
}

// One input's firmware: a fresh simulated firmware and driver (of the build
// CAPSULE_DRIVER_BACKEND names), and every failure it reports turned into a
// crash.
class Session {
  struct Capture;
  std::unique_ptr<Capture> Failures;
  std::unique_ptr<simfw::Firmware> Owned;
  std::unique_ptr<simfw::DriverBackend> Backend = simfw::MakeSelectedBackend();

 public:
  // Set by the replay: called with each session's firmware as it ends, its
  // log keeping the whole run's transcript.
  static void (*OnEnd)(const simfw::Firmware &Fw);

  Session();
  ~Session();

  simfw::Firmware &fw;

  // Runs the driver's entry; the status must be success.
  void Boot();
  // ExitBootServices and the switch, which revokes the boot-time view of
  // runtime memory.
  void GoToRuntime();
};

// Every allocation Added is a copy the step offered to ProcessFirmwareVolume
// (address and page count as logged), and nothing was freed that was there
// before: what the immediate route may keep.
void RequireOnlyOfferedVolumesKept(const simfw::Firmware &Fw, const simfw::AllocationChange &Change);

std::vector<EFI_EVENT> OpenEventHandles(const simfw::Firmware &Fw);

}  // namespace fuzz
