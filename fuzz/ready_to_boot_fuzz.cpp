// Ready-to-boot republication of an arbitrary fetched block, placed so that
// it ends at an inaccessible page, with the platform service answering in
// any of its ways and allocation and table installation failing now and
// then. Whatever is published must be well-formed group tables that
// reproduce the block; a block that is not an exact run of whole capsules
// publishes nothing.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "simfw/fixture.h"

namespace {

using namespace simfw;
using fuzz::InputReader;
using fuzz::Require;

constexpr UINT32 kHeaderSize = sizeof(EFI_CAPSULE_HEADER);
constexpr UINT32 kTableHeaderSize = 12;
constexpr EFI_GUID kGuids[3] = {{0xB1A50001, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}},
                                {0xB1A50002, 0x3, 0x4, {9, 10, 11, 12, 13, 14, 15, 16}},
                                {0xB1A50003, 0x5, 0x6, {17, 18, 19, 20, 21, 22, 23, 24}}};

// A block built from capsules (then maybe damaged), or the input's raw rest.
std::vector<uint8_t> ReadBlock(InputReader &In) {
  uint8_t Mode = In.U8();
  if (Mode >= 0xC0) return In.Rest();
  std::vector<uint8_t> Block;
  for (unsigned Count = 1 + Mode % 8; Count > 0; Count--) {
    uint8_t Shape = In.U8();
    EFI_CAPSULE_HEADER Header = {kGuids[Shape % 3], kHeaderSize, In.U32(), kHeaderSize + In.U8()};
    if (Shape >= 0xF0) Header.CapsuleImageSize = kHeaderSize + In.U16() % 0x4000;
    size_t Start = Block.size();
    Block.resize(Start + Header.CapsuleImageSize);
    std::memcpy(Block.data() + Start, &Header, sizeof(Header));
    for (size_t Index = kHeaderSize; Index < Header.CapsuleImageSize; Index++) {
      Block[Start + Index] = static_cast<uint8_t>(Index + Shape);
    }
  }
  uint8_t Damage = In.U8();
  if (Damage % 4 == 1 && !Block.empty()) Block.resize(Block.size() - 1 - In.U8() % std::min<size_t>(Block.size(), 40));
  if (Damage % 4 == 2) {
    uint32_t Field = In.U32();
    std::memcpy(Block.data() + 24, &Field, sizeof(Field));  // the first capsule's CapsuleImageSize
  }
  if (Damage % 4 == 3) Block.resize(Block.size() + 1 + In.U8() % 40, 0xEE);
  return Block;
}

// The runs of equal GUIDs of a well-formed block, as (offset, size, count);
// none for a block that is not an exact run of whole capsules.
struct GuidRun {
  size_t Offset, Size, Count;
  EFI_GUID Guid;
};
std::vector<GuidRun> RunsOf(const std::vector<uint8_t> &Block) {
  std::vector<GuidRun> Runs;
  size_t Offset = 0;
  while (Offset < Block.size()) {
    size_t Remaining = Block.size() - Offset;
    if (Remaining < kHeaderSize) return {};
    uint32_t Size = ReadLe32(Block.data() + Offset + 24);
    if (Size < kHeaderSize || Size > Remaining) return {};
    EFI_GUID Guid;
    std::memcpy(&Guid, Block.data() + Offset, sizeof(Guid));
    if (Runs.empty() || Runs.back().Guid != Guid) Runs.push_back({Offset, 0, 0, Guid});
    Runs.back().Size += Size;
    Runs.back().Count++;
    Offset += Size;
  }
  return Runs;
}

// The tables one signal installed, against the block they came from.
void CheckPublication(const Firmware &Fw, const AllocationChange &Change, const std::vector<uint8_t> &Block,
                      const std::vector<GuidRun> &Runs) {
  Require(Change.Gone.empty(), "ready-to-boot freed an allocation it did not make");
  std::vector<CallRecord> Installs = Fw.log.Named("InstallConfigurationTable");
  if (Runs.empty()) {
    Require(Change.Added.empty() && Installs.empty(), "a malformed or empty block published something");
    return;
  }
  Require(Change.Added.size() <= 1, "more than one allocation for one publication");
  Require(Installs.size() <= Runs.size(), "more tables than runs of equal GUIDs");
  if (Change.Added.empty()) {
    // Nothing kept: no pages, or not even the first table went in.
    Require(Installs.empty() || (Installs.size() == 1 && EFI_ERROR(Installs[0].Status)),
            "tables installed in pages that were given back");
    return;
  }
  const Allocation &Pages = Change.Added[0];
  Require(!Pages.IsPool && Pages.Type == EfiRuntimeServicesData, "tables outside runtime pages");
  Require(!Installs.empty() && !EFI_ERROR(Installs[0].Status), "pages kept without a table");
  size_t Offset = 0;
  for (size_t Index = 0; Index < Installs.size(); Index++) {
    const GuidRun &Each = Runs[Index];
    uint64_t Table = Pages.Address + Offset;
    Require(Installs[Index].Args[1] == Table && Installs[Index].GuidArg(0) == Each.Guid,
            "a table installed at another place or under another GUID");
    if (EFI_ERROR(Installs[Index].Status)) {
      Require(Index + 1 == Installs.size(), "installation went on after a refusal");
      break;
    }
    Require(Offset + kTableHeaderSize + Each.Size <= Pages.Size, "a table runs past its pages");
    const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(Table);
    Require(ReadLe32(Bytes) == Each.Count && Each.Count >= 1, "a table's CapsuleNumber is not its run's length");
    Require(ReadLe64(Bytes + 4) == Table + kTableHeaderSize, "CapsuleStart is not the table + 12");
    Require(std::memcmp(Bytes + kTableHeaderSize, Block.data() + Each.Offset, Each.Size) == 0,
            "a table's capsules differ from the block's");
    Offset += kTableHeaderSize + Each.Size;
  }
  // The system table names the last table of each GUID installed.
  for (size_t Index = 0; Index < Installs.size(); Index++) {
    if (EFI_ERROR(Installs[Index].Status)) continue;
    bool Later = false;
    for (size_t Next = Index + 1; Next < Installs.size(); Next++) {
      Later |= !EFI_ERROR(Installs[Next].Status) && Installs[Next].GuidArg(0) == Runs[Index].Guid;
    }
    if (!Later) {
      Require(reinterpret_cast<uint64_t>(Fw.tables.Find(Runs[Index].Guid)) == Installs[Index].Args[1],
              "the system table does not name the last table of a GUID");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  InputReader In(Data, Size);
  fuzz::Session Run;
  Firmware &Fw = Run.fw;
  uint8_t Options = In.U8();
  PlatformServiceProvider *Service = (Options & 1) ? nullptr : &Fw.InstallPlatformService();
  if (Service != nullptr) {
    Service->FetchAnswer = static_cast<PlatformAnswer>(In.U8() % 3);
    Service->FetchStatus = In.Status();
    Service->InvokeStatus = In.Status();
  }
  unsigned Signals = 1 + In.U8() % 3;
  std::vector<std::pair<const char *, unsigned>> Failures;
  for (unsigned Count = In.U8() % 3; Count > 0; Count--) {
    Failures.emplace_back(In.Bit() ? "AllocatePages" : "InstallConfigurationTable", 1 + In.U8() % 4);
  }
  std::vector<uint8_t> Block = ReadBlock(In);
  GuardedBytes Placed(Block.size(), 1);
  std::copy(Block.begin(), Block.end(), Placed.Data());
  // A null buffer with a size, or a size of 0 with a buffer.
  bool NullBuffer = (Options & 2) != 0;
  bool NoSize = (Options & 4) != 0;
  if (Service != nullptr) {
    Service->SetFetchRegion(NullBuffer ? nullptr : Placed.Data(), NoSize ? 0 : static_cast<UINT32>(Block.size()));
  }
  Run.Boot();
  for (const auto &[Name, Nth] : Failures) Fw.FailCall(Name, Nth, EFI_OUT_OF_RESOURCES);

  // What the driver may publish: nothing without a fetch that hands over
  // the block, and nothing from a fetch Invoke refused.
  bool Handed = Service != nullptr && Service->FetchAnswer != PlatformAnswer::CallFallback && !NoSize &&
                !EFI_ERROR(Service->InvokeStatus);
  std::vector<GuidRun> Runs = Handed && !NullBuffer ? RunsOf(Block) : std::vector<GuidRun>{};
  std::vector<EFI_EVENT> Events = fuzz::OpenEventHandles(Fw);
  for (unsigned Signal = 0; Signal < Signals; Signal++) {
    std::vector<Allocation> Before = Fw.memory.Allocations();
    Fw.log.Clear();
    Fw.SignalReadyToBoot();
    CheckPublication(Fw, CompareAllocations(Before, Fw.memory.Allocations()), Block, Runs);
    Require(std::equal(Block.begin(), Block.end(), Placed.Data()), "the fetched block was written");
    Require(fuzz::OpenEventHandles(Fw) == Events, "ready-to-boot opened or closed an event");
  }
  return 0;
}
