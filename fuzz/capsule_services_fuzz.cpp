// UpdateCapsule and QueryCapsuleCapabilities with arbitrary arrays of
// capsules (counts, flags, GUIDs, header and image sizes), at boot time and
// at runtime, with the platform service, the capsule update protocol and the
// boot services answering arbitrarily. Each capsule's bytes are exactly its
// CapsuleImageSize and end at an inaccessible page, so the driver can read
// no byte the caller did not provide.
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
constexpr size_t kMaxCapsules = 64;  // past the 50 the save path can keep
constexpr size_t kMaxOperations = 6;
constexpr size_t kFilledBytes = 64 * 1024;  // beyond this a body reads as zero
// Immediate copies above this fail for want of pages, so that a capsule
// claiming gigabytes costs no more than one claiming a megabyte.
constexpr UINT64 kPageLimit = 1 << 20;
constexpr EFI_PHYSICAL_ADDRESS kScatterGather = 0x7F000;
// Both outputs of a query start from this pattern. The checks repeat the cast to the reset type,
// so the comparison holds whatever the cast drops.
constexpr UINT64 kUntouched = 0x5A5A5A5A5A5A5A5AULL;
constexpr EFI_GUID kGuids[3] = {{0xF0220001, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}},
                                {0xF0220002, 0x3, 0x4, {9, 10, 11, 12, 13, 14, 15, 16}},
                                {0xF0220003, 0x5, 0x6, {17, 18, 19, 20, 21, 22, 23, 24}}};
// Boot services whose failure the driver must survive. Freeing is not among
// them: a firmware that fails to free leaves its memory allocated whatever
// the driver does.
constexpr const char *kFailable[] = {"AllocatePages",  "SetVariable",  "GetVariable",           "LocateHandleBuffer",
                                     "HandleProtocol", "AllocatePool", "ProcessFirmwareVolume", "Dispatch"};

// Header points into the block Memory owns and stays valid when a Capsule is moved into a vector.
// ImageSize and Flags are copies made before the service call, so the checks go by what was passed
// in.
struct Capsule {
  std::unique_ptr<GuardedBytes> Memory;  // null for a null array entry
  EFI_CAPSULE_HEADER *Header = nullptr;
  UINT32 ImageSize = 0;
  UINT32 Flags = 0;
};

// Of the 256 values of Kind, 224 give 28 to 8219 bytes and 24 give a size below 0x41100, which can
// fall on either side of the 0x41000-byte persist buffer or below a header. The last 8 give any
// 32-bit size.
UINT32 ReadImageSize(InputReader &In) {
  uint8_t Kind = In.U8();
  if (Kind < 0xE0) return kHeaderSize + In.U16() % 0x2000;
  if (Kind < 0xF8) return In.U32() % (0x41000 + 0x100);
  return In.U32();
}

Capsule ReadCapsule(InputReader &In) {
  Capsule Made;
  uint8_t Shape = In.U8();
  if (Shape == 0xFF) return Made;  // a null entry
  EFI_CAPSULE_HEADER Header = {};
  // Three shapes in four draw on a small set of GUIDs, so that one array can repeat a GUID and put
  // the grouping of a save to the test.
  if (Shape % 4 < 3) {
    Header.CapsuleGuid = kGuids[Shape % 4];
  } else {
    // Near the end of the input fewer than 16 bytes may come back; the rest of the GUID then stays
    // zero.
    std::vector<uint8_t> Guid = In.Bytes(sizeof(EFI_GUID));
    std::copy(Guid.begin(), Guid.end(), reinterpret_cast<uint8_t *>(&Header.CapsuleGuid));
  }
  // Below 0xF0 the low three bits pick the flags: 3 gives P and S, which CheckSavedBlock counts as
  // selected, and 5 gives P and R, which the reset check requires of the first capsule.
  uint8_t FlagChoice = In.U8();
  Header.Flags = FlagChoice >= 0xF0
                     ? In.U32()
                     : ((FlagChoice & 1) ? P : 0) | ((FlagChoice & 2) ? S : 0) | ((FlagChoice & 4) ? R : 0);
  Header.HeaderSize = In.U8() < 0xF0 ? kHeaderSize : In.U32();
  Header.CapsuleImageSize = ReadImageSize(In);
  // A capsule that claims less than a header still gets a whole one: a CapsuleImageSize of 10 is
  // backed by 28 bytes, because the full header is copied in below.
  size_t Provided = std::max(Header.CapsuleImageSize, kHeaderSize);
  Made.Memory = std::make_unique<GuardedBytes>(Provided, alignof(EFI_CAPSULE_HEADER));
  uint8_t *Bytes = Made.Memory->Data();
  std::memcpy(Bytes, &Header, sizeof(Header));
  std::vector<uint8_t> Body = In.Bytes(std::min<size_t>(Provided - kHeaderSize, 32));
  std::copy(Body.begin(), Body.end(), Bytes + kHeaderSize);
  // The fill varies with position and Shape, so that a copy from the wrong offset or the wrong
  // capsule can be told apart in CheckSavedBlock.
  for (size_t Index = kHeaderSize + Body.size(); Index < std::min(Provided, kFilledBytes); Index++) {
    Bytes[Index] = static_cast<uint8_t>(Index * 7 + Shape);
  }
  Made.Header = reinterpret_cast<EFI_CAPSULE_HEADER *>(Bytes);
  Made.ImageSize = Header.CapsuleImageSize;
  Made.Flags = Header.Flags;
  return Made;
}

void ConfigureFirmware(InputReader &In, Firmware &Fw) {
  uint8_t Options = In.U8();
  if (Options & 1) {
    PlatformServiceProvider &Service = Fw.InstallPlatformService();
    Service.SaveAnswer = static_cast<PlatformAnswer>(In.U8() % 3);
    Service.SaveStatus = In.Status();
    Service.InvokeStatus = In.Status();
  }
  for (unsigned Count = In.U8() % 4; Count > 0; Count--) {
    CapsuleUpdateInstance &Instance = Fw.InstallCapsuleUpdate();
    Instance.PrepareStatus = In.Status();
    for (auto &[Stage, Status] : Instance.StageStatus) Status = In.Status();
    Instance.SubmitStatus = In.Status();
    Instance.QueryStatus = In.Status();
    Instance.QuerySize = In.U64();
  }
  if (Options & 2) Fw.tables.Remove(DXE_SERVICES_TABLE_GUID);
  if (Options & 4) {
    Fw.variables.Seed(u"QuorixScratchData", SCRATCH_VARIABLE_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                      std::vector<uint8_t>(In.U8() % 64, 0x3C));
  }
  Fw.protocols.ForceEmptyHandleBuffer((Options & 8) != 0);
  Fw.dxe.SetProcessFirmwareVolumeStatus(In.Status());
}

// The block a save handed over: whole capsules back to back, each a
// byte-for-byte copy of one selected capsule, every selected capsule once,
// equal GUIDs adjacent, no more than the persist buffer holds.
void CheckSavedBlock(const std::vector<uint8_t> &Block, const std::vector<Capsule> &Capsules) {
  std::vector<const Capsule *> Selected;
  for (const Capsule &Each : Capsules) {
    if (Each.Header != nullptr && (Each.Flags & (P | S)) == (P | S)) Selected.push_back(&Each);
  }
  Require(!Selected.empty() && Selected.size() <= 50, "a save with no capsule or more than 50");
  Require(Block.size() <= 0x41000, "a saved block larger than the persist buffer");
  std::vector<bool> Used(Selected.size(), false);
  std::vector<EFI_GUID> Order;
  size_t Offset = 0;
  while (Offset < Block.size()) {
    Require(Block.size() - Offset >= kHeaderSize, "a saved block ends inside a header");
    EFI_CAPSULE_HEADER Header;
    std::memcpy(&Header, Block.data() + Offset, sizeof(Header));
    // The lower bound also keeps the loop moving, since a size of 0 would leave Offset where it
    // is. The upper bound keeps the comparison below inside the block.
    Require(Header.CapsuleImageSize >= kHeaderSize && Header.CapsuleImageSize <= Block.size() - Offset,
            "a saved capsule runs past the block");
    bool Found = false;
    for (size_t Index = 0; Index < Selected.size() && !Found; Index++) {
      // Used pairs each saved copy with one capsule: two identical capsules must appear twice, and
      // a third copy finds no partner. Sizes are compared first so that memcmp stays within the
      // selected capsule's own bytes.
      if (!Used[Index] && Selected[Index]->ImageSize == Header.CapsuleImageSize &&
          std::memcmp(Selected[Index]->Header, Block.data() + Offset, Header.CapsuleImageSize) == 0) {
        Used[Index] = Found = true;
      }
    }
    Require(Found, "a saved capsule is no copy of a selected one");
    // Saved GUIDs A, A, B pass; with A, B, A the third fails, because Order ends in B and already
    // holds A further back.
    Require(Order.empty() || Order.back() == Header.CapsuleGuid ||
                std::find(Order.begin(), Order.end(), Header.CapsuleGuid) == Order.end(),
            "capsules of one GUID are not adjacent in the saved block");
    Order.push_back(Header.CapsuleGuid);
    Offset += Header.CapsuleImageSize;
  }
  Require(std::all_of(Used.begin(), Used.end(), [](bool Each) { return Each; }), "a selected capsule was not saved");
}

// Every array and capsule of one input, kept until its end: memory given
// back could come back at the same address for a later operation in one
// build and not in the other, and the replay numbers pointers by address.
struct HeldCapsules {
  std::vector<std::vector<Capsule>> Capsules;
  std::vector<std::vector<EFI_CAPSULE_HEADER *>> Arrays;
};

void RunOperation(InputReader &In, fuzz::Session &Run, bool &AtRuntime, HeldCapsules &Held) {
  Firmware &Fw = Run.fw;
  uint8_t Kind = In.U8();
  if ((Kind & 0x20) && !AtRuntime) {
    Run.GoToRuntime();
    AtRuntime = true;
  }
  for (unsigned Count = In.U8() % 3; Count > 0 && !AtRuntime; Count--) {
    Fw.FailCall(kFailable[In.U8() % (sizeof(kFailable) / sizeof(kFailable[0]))], 1 + In.U8() % 8,
                In.Status() | EFI_ERROR_BIT);
  }
  std::vector<Capsule> Capsules;
  for (size_t Count = In.U8() % (kMaxCapsules + 1); Count > 0; Count--) Capsules.push_back(ReadCapsule(In));
  std::vector<EFI_CAPSULE_HEADER *> Array;
  for (const Capsule &Each : Capsules) Array.push_back(Each.Header);
  EFI_CAPSULE_HEADER **Passed = (Kind & 2) || Array.empty() ? nullptr : Array.data();

  std::vector<Allocation> Before = Fw.memory.Allocations();
  std::vector<EFI_EVENT> Events = fuzz::OpenEventHandles(Fw);
  size_t Resets = Fw.resets.size();
  PlatformServiceProvider *Service = Fw.PlatformService();
  if (Service != nullptr) Service->SavedBlock.reset();
  Fw.log.Clear();

  if (Kind & 1) {
    UINT64 Maximum = kUntouched;
    EFI_RESET_TYPE Reset = static_cast<EFI_RESET_TYPE>(kUntouched);
    EFI_STATUS Status = Fw.RuntimeServices()->QueryCapsuleCapabilities(
        Passed, Array.size(), (Kind & 4) ? nullptr : &Maximum, (Kind & 8) ? nullptr : &Reset);
    Fw.log.Add("Answer.QueryCapsuleCapabilities", {Status, Maximum, static_cast<uint64_t>(Reset)});
    if (EFI_ERROR(Status)) {
      Require(Maximum == kUntouched && Reset == static_cast<EFI_RESET_TYPE>(kUntouched),
              "a refused query wrote its outputs");
    } else {
      Require(Reset == EfiResetCold || Reset == EfiResetWarm, "a query answered another reset type");
      Require(Reset == EfiResetWarm || Maximum == 0xA00000, "a cold reset with another maximum than 0xA00000");
    }
    Require(Fw.log.Count("PlatformService.Invoke") == 0, "a query called the platform service");
    AllocationChange Change = CompareAllocations(Before, Fw.memory.Allocations());
    Require(Change.Gone.empty() && Change.Added.empty(), "a query changed what is allocated");
  } else {
    EFI_STATUS Status = Fw.RuntimeServices()->UpdateCapsule(Passed, Array.size(), (Kind & 0x10) ? 0 : kScatterGather);
    Fw.log.Add("Answer.UpdateCapsule", {Status});
    fuzz::RequireOnlyOfferedVolumesKept(Fw, CompareAllocations(Before, Fw.memory.Allocations()));
    if (Fw.resets.size() != Resets) {
      Require(Fw.resets.size() == Resets + 1 && !EFI_ERROR(Status), "a reset after a failed update, or two");
      Require((Capsules[0].Flags & (P | R)) == (P | R), "a reset the first capsule did not ask for");
    }
    std::vector<CallRecord> Invokes = Fw.log.Named("PlatformService.Invoke");
    Require(Invokes.size() <= 1, "more than one save for one update");
    if (Service != nullptr && Service->SavedBlock) CheckSavedBlock(*Service->SavedBlock, Capsules);
    // The buffer the driver keeps: in its globals in the host build.
    if (Service != nullptr && Service->SavedBlock && !RunsShippedImage()) {
      SAVE_CAPSULES_CONTEXT Context;
      std::memcpy(&Context, Invokes[0].Bytes.data(), sizeof(Context));
      Require(Context.Buffer == reinterpret_cast<uint64_t>(DriverGlobals.PersistBuffer) &&
                  Context.PhysicalBuffer == DriverGlobals.PersistBufferPhysical && Context.Status == 0 &&
                  Context.Reserved == 0,
              "the save context names another buffer");
    }
  }
  Require(fuzz::OpenEventHandles(Fw) == Events, "a service call opened or closed an event");
  Fw.failures.Clear();
  Held.Capsules.push_back(std::move(Capsules));
  Held.Arrays.push_back(std::move(Array));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  InputReader In(Data, Size);
  fuzz::Session Run;
  ConfigureFirmware(In, Run.fw);
  Run.Boot();
  Run.fw.memory.SetPageAllocationLimit(kPageLimit);
  bool AtRuntime = false;
  HeldCapsules Held;
  for (size_t Count = 1 + In.U8() % kMaxOperations; Count > 0; Count--) RunOperation(In, Run, AtRuntime, Held);
  return 0;
}
