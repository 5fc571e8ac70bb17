// The ready-to-lock handler with arbitrary lock box answers and HOB lists.
// The resume context the lock box may point at ends at an inaccessible page.
// Page allocations above 16 MiB fail, so that a wide address width takes the
// allocation-failure path instead of zeroing up to a gigabyte per input (the
// host tests zero the full 48-bit area).
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "guids.h"
#include "long_mode_buffer.h"
#include "longmode/long_mode.h"
#include "simfw/fixture.h"

namespace {

using namespace simfw;
using fuzz::InputReader;
using fuzz::Require;

constexpr UINT64 kPageLimit = 16ULL << 20;
constexpr size_t kResumeContextMinimum = 40;  // the three fields end there
constexpr UINT64 kBelow4G = 0xFFFFFFFFULL;

// A HOB list that chains to its end: HOBs of any type and length (a length
// below the header ends the driver's walk), then the end HOB.
std::vector<uint8_t> ReadHobList(InputReader &In) {
  HobListBuilder List;
  for (unsigned Count = In.U8() % 8; Count > 0; Count--) {
    uint8_t Kind = In.U8();
    switch (Kind % 5) {
      case 0:
        List.Cpu(In.U8());
        break;
      case 1:
        List.Generic(EFI_HOB_TYPE_CPU, static_cast<UINT16>(In.U8() % 24));  // a CPU HOB too short
        break;
      case 2:
        List.Generic(In.U16(), static_cast<UINT16>(8 * (1 + In.U8() % 8)));
        break;
      case 3:
        List.Generic(In.U16(), static_cast<UINT16>(In.U8() % 8));
        break;
      default:
        List.Generic(0x0001, 56);
        break;
    }
  }
  return List.End().Bytes();
}

// What the driver should take as the address width, read from the list as
// the platform defines it.
UINT32 ExpectedBits(const std::vector<uint8_t> &Hobs, bool Present) {
  size_t Offset = 0;
  while (Present && Offset + sizeof(EFI_HOB_GENERIC_HEADER) <= Hobs.size()) {
    UINT16 Type, Length;
    std::memcpy(&Type, Hobs.data() + Offset, 2);
    std::memcpy(&Length, Hobs.data() + Offset + 2, 2);
    if (Type == EFI_HOB_TYPE_END_OF_HOB_LIST || Length < sizeof(EFI_HOB_GENERIC_HEADER)) break;
    if (Type == EFI_HOB_TYPE_CPU) {
      if (Length < sizeof(EFI_HOB_CPU)) break;
      UINT32 Bits = Hobs[Offset + offsetof(EFI_HOB_CPU, SizeOfMemorySpace)];
      return Bits < 30 ? 36 : std::min<UINT32>(Bits, 48);
    }
    Offset += Length;
  }
  return 36;
}

UINT64 TablePages(UINT32 Bits) {
  UINT64 Pml4 = Bits <= 39 ? 1 : 1ULL << (Bits - 39);
  UINT64 Pdp = Bits <= 39 ? 1ULL << (Bits - 30) : 512;
  return (Pdp + 1) * Pml4 + 1;
}

// An answer of the lock box for one entry. A fixed answer writes all 8 bytes
// of an address the lock box may hand out (none, or the resume context's)
// or nothing: a lock box that claims more than it wrote is no peer the
// driver can defend against.
LockBoxAnswer ReadAnswer(InputReader &In, uint64_t ContextAddress) {
  uint8_t Kind = In.U8();
  switch (Kind % 8) {
    case 4:
      return LockBoxAnswer::Refusing(In.Status() | EFI_ERROR_BIT);
    case 5: {
      uint8_t Choice = In.U8();
      static constexpr UINT64 kLengths[] = {8, 0, 4, 16};
      UINT64 Length = Choice % 5 < 4 ? kLengths[Choice % 5] : In.U64();
      uint64_t Address = Choice & 0x80 ? 0 : ContextAddress;
      std::vector<uint8_t> Contents;
      if ((Choice & 0x40) == 0) {
        Contents.assign(reinterpret_cast<uint8_t *>(&Address), reinterpret_cast<uint8_t *>(&Address) + 8);
      }
      return LockBoxAnswer::Answering(Length, Contents);
    }
    case 6:
      return LockBoxAnswer::Ignoring();
    default:
      return LockBoxAnswer{};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  InputReader In(Data, Size);
  fuzz::Session Run;
  Firmware &Fw = Run.fw;
  uint8_t Options = In.U8();
  bool LockFirst = (Options & 1) == 0;
  bool HobsPresent = (Options & 4) == 0;

  // The resume context and the two entries about it.
  std::vector<uint8_t> Initial = In.Bytes(kResumeContextMinimum + In.U8() % 64);
  Initial.resize(std::max(Initial.size(), kResumeContextMinimum), 0x11);
  GuardedBytes Context(Initial.size(), 8);
  std::copy(Initial.begin(), Initial.end(), Context.Data());
  std::vector<uint8_t> Restored = Initial;  // what a restore in place writes back
  uint64_t ContextAddress = reinterpret_cast<uint64_t>(Context.Data());
  if ((Options & 2) == 0) {
    LockBoxProvider &LockBox = Fw.InstallSmmCommunication();
    uint8_t Entries = In.U8();
    if (Entries & 1) {
      uint64_t Address = Entries & 4 ? 0 : ContextAddress;
      LockBox.Save(RESUME_CONTEXT_ADDRESS_GUID, &Address, 1 + In.U8() % 8);
    }
    if (Entries & 2) {
      std::vector<uint8_t> Bytes = In.Bytes(In.U8() % (Initial.size() + 1));
      std::copy(Bytes.begin(), Bytes.end(), Restored.begin());
      LockBox.Entries[RESUME_CONTEXT_GUID] = {Bytes, ContextAddress};
    }
    LockBox.DefaultAnswer = ReadAnswer(In, ContextAddress);
    if (Entries & 8) LockBox.Answers[RESUME_CONTEXT_ADDRESS_GUID] = ReadAnswer(In, ContextAddress);
    if (Entries & 16) LockBox.Answers[RESUME_CONTEXT_GUID] = ReadAnswer(In, ContextAddress);
  }
  std::vector<uint8_t> Hobs = ReadHobList(In);
  Fw.SetHobList(Hobs);
  if (!HobsPresent) Fw.tables.Remove(HOB_LIST_GUID);
  bool LocateFails = false;
  for (unsigned Count = In.U8() % 3; Count > 0; Count--) {
    static constexpr const char *kFailable[] = {"AllocatePages", "SetVariable", "LocateProtocol"};
    const char *Service = kFailable[In.U8() % 3];
    LocateFails |= std::strcmp(Service, "LocateProtocol") == 0;
    Fw.FailCall(Service, 1 + In.U8() % 4, In.Status() | EFI_ERROR_BIT);
  }
  Fw.memory.SetPageAllocationLimit(kPageLimit);

  if (LockFirst) Fw.InstallSmmReadyToLock();
  std::vector<Allocation> Before = Fw.memory.Allocations();
  Run.Boot();
  if (!LockFirst) Fw.InstallSmmReadyToLock();

  // The one write of "CapsuleLongModeBuffer", if the handler got that far.
  std::vector<CallRecord> Writes;
  for (const CallRecord &Each : Fw.log.Named("SetVariable")) {
    if (Each.TextArg(0) == u"CapsuleLongModeBuffer") Writes.push_back(Each);
  }
  Require(Writes.size() <= 1, "the handler published twice");
  if (!LocateFails) {
    Require(Writes.size() == 1, "the handler did not publish");
  }
  // The handler's event and function: the host build's own.
  if (!LocateFails && !RunsShippedImage()) {
    Require(DriverGlobals.SmmReadyToLockEvent == nullptr, "the handler's event stayed open");
  }
  for (const EventInfo &Each : Fw.events.OpenEvents()) {
    Require(RunsShippedImage() || Each.Notify != OnSmmReadyToLock || Writes.empty(),
            "a handler that published stays registered");
  }

  // Leaving the entry's persist buffer aside, only the two fresh areas may
  // remain, and only when they are what the variable names.
  std::vector<Allocation> Added;
  for (const Allocation &Each : CompareAllocations(Before, Fw.memory.Allocations()).Added) {
    if (!(Each.IsPool && Each.Type == EfiRuntimeServicesData)) Added.push_back(Each);
  }
  Require(std::memcmp(Context.Data(), Initial.data(), Initial.size()) == 0 ||
              std::memcmp(Context.Data(), Restored.data(), Restored.size()) == 0,
          "the resume context was written other than by its restore");
  bool Published = !Writes.empty() && Writes[0].Bytes.size() == sizeof(CAPSULE_LONG_MODE_BUFFER);
  if (!Writes.empty() && !Published) {
    Require(Writes[0].Bytes.empty() && Writes[0].Args[2] == 0, "a variable write that is neither record nor delete");
  }
  if (!Published) {
    Require(Added.empty(), "areas kept that no record names");
    return 0;
  }
  Require(Writes[0].Args[2] == CAPSULE_LONG_MODE_BUFFER_ATTRIBUTES, "the record's attributes");
  const uint8_t *Record = Writes[0].Bytes.data();
  if (Added.empty()) {
    // Reused: the three fields of the resume context as it is now.
    Require(ReadLe64(Record) == ReadLe64(Context.Data() + RESUME_CONTEXT_PAGE_TABLE_OFFSET) &&
                ReadLe64(Record + 8) == ReadLe64(Context.Data() + RESUME_CONTEXT_STACK_BASE_OFFSET) &&
                ReadLe64(Record + 16) == ReadLe64(Context.Data() + RESUME_CONTEXT_STACK_SIZE_OFFSET),
            "a reused record differs from the resume context");
    return 0;
  }
  Require(Added.size() == 2, "fresh resources are not exactly two areas");
  UINT64 Pages = TablePages(ExpectedBits(Hobs, HobsPresent));
  const Allocation &Tables = ReadLe64(Record) == Added[0].Address ? Added[0] : Added[1];
  const Allocation &Stack = &Tables == &Added[0] ? Added[1] : Added[0];
  Require(ReadLe64(Record) == Tables.Address && ReadLe64(Record + 8) == Stack.Address && ReadLe64(Record + 16) == 0x8000,
          "the record does not name the areas kept");
  Require(Tables.Size == Pages * EFI_PAGE_SIZE && Stack.Size == 0x8000, "an area of the wrong size");
  for (const Allocation *Area : {&Tables, &Stack}) {
    Require(Area->Type == EfiACPIMemoryNVS && Area->Address + Area->Size - 1 <= kBelow4G,
            "an area that is no ACPI NVS memory below 4 GiB");
    const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(Area->Address);
    Require(std::all_of(Bytes, Bytes + Area->Size, [](uint8_t Byte) { return Byte == 0; }), "an area not zeroed");
  }
  return 0;
}
