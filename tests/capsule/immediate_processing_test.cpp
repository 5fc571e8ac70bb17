// The immediate route: capsule bodies as firmware volumes in fresh pages,
// the two variables touched on the way, and what each failure leaves behind.
#include <functional>

#include "capsule_service_fixture.h"
#include "simfw/named_cases.h"

namespace capsule_tests {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr EFI_STATUS kVolumeCorrupted = EFIERR(10);
// Not an error by EFI_ERROR, because the top bit is clear, yet the VolumeWarning case expects the
// driver to fail on it.
constexpr EFI_STATUS kWarning = 3;
constexpr UINT32 kScratchAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                      EFI_VARIABLE_RUNTIME_ACCESS;

// Byte i is 0x80 + i: never 0, so a cleared byte shows.
std::vector<uint8_t> ScratchBytes(size_t Size) {
  std::vector<uint8_t> Bytes(Size);
  // Holds for the sizes used here, which end at 64 bytes; index 128 would wrap to 0.
  for (size_t Index = 0; Index < Size; Index++) Bytes[Index] = static_cast<uint8_t>(0x80 + Index);
  return Bytes;
}

// A capsule whose header record is followed by HeaderSize - 28 bytes of 0xEE
// padding and then the body.
CapsuleBytes CapsuleWithBody(UINT32 Flags, UINT32 HeaderSize, const std::vector<uint8_t> &Body) {
  // HeaderSize must be at least 28, or the unsigned subtraction wraps to a huge length. A
  // HeaderSize of 64 gives 36 padding bytes.
  std::vector<uint8_t> Padded(HeaderSize - sizeof(EFI_CAPSULE_HEADER), 0xEE);
  Padded.insert(Padded.end(), Body.begin(), Body.end());
  CapsuleBytes Capsule = MakeCapsuleWithBody(kGuidA, Flags, Padded);
  // The padding went in as part of the body, so HeaderSize is raised afterwards to count it as
  // header.
  HeaderOf(Capsule)->HeaderSize = HeaderSize;
  return Capsule;
}

// Index * 7 alone repeats every 256 bytes; the shifted term changes each block, so data copied
// from a wrong block shows. With seed 0x31, byte 0 is 0x31 and byte 256 is 0x32.
std::vector<uint8_t> PatternBody(size_t Size, uint8_t Seed) {
  std::vector<uint8_t> Body(Size);
  for (size_t Index = 0; Index < Size; Index++) Body[Index] = static_cast<uint8_t>(Seed + Index * 7 + (Index >> 8));
  return Body;
}

class ImmediateTest : public CapsuleServiceTest {
 protected:
  void SetUp() override { Boot(); }

  // Forgets afterwards, so that the seeded variable belongs to the starting state that later
  // checks compare against.
  void SeedScratch(size_t Size) {
    fw.variables.Seed(u"QuorixScratchData", kScratchVariableGuid, kScratchAttributes, ScratchBytes(Size));
    Forget();
  }

  // The variable holds the address of the caller's capsule header as eight little-endian bytes,
  // not the capsule itself. Its attributes must be boot-service access alone, so it is neither
  // non-volatile nor visible at runtime.
  void ExpectCapsuleOnRam(const EFI_CAPSULE_HEADER *Header) const {
    std::optional<StoredVariable> Stored = fw.variables.Find(u"CapsuleOnRam", kCapsuleVariableGuid);
    ASSERT_TRUE(Stored.has_value());
    EXPECT_EQ(Stored->Attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
    std::vector<uint8_t> Address;
    PutLe64(Address, AddressOf(Header));
    EXPECT_EQ(Stored->Data, Address);
  }

  // Looks for a page allocation of exactly this size; a larger block that merely contains the
  // address does not count.
  bool HasAllocation(uint64_t Address, UINTN Pages) const {
    for (const Allocation &Each : fw.memory.Allocations()) {
      if (Each.Address == Address && Each.Size == Pages * EFI_PAGE_SIZE && Each.Type == EfiBootServicesData &&
          !Each.IsPool) {
        return true;
      }
    }
    return false;
  }
};

// Pages is the page count expected for the body alone, rounded up: 4097 bytes need 2 pages and
// 0x2001 bytes need 3.
struct BodyCase {
  const char *Name;
  UINT32 HeaderSize;
  UINT32 BodySize;
  UINTN Pages;
};

PRINT_CASE_BY_NAME(BodyCase)

class ImmediateBodyTest : public ImmediateTest, public ::testing::WithParamInterface<BodyCase> {};

// Follows a single capsule through the whole route. The exact list of calls fixes the order:
// pages, CapsuleOnRam, scratch read, volume, dispatch.
TEST_P(ImmediateBodyTest, CopiesTheBodyToFreshPagesAndDispatchesIt) {
  const BodyCase &Case = GetParam();
  std::vector<uint8_t> Body = PatternBody(Case.BodySize, 0x31);
  std::vector<CapsuleBytes> Capsules = {CapsuleWithBody(0, Case.HeaderSize, Body)};
  std::vector<EFI_CAPSULE_HEADER *> Array = HeaderArray(Capsules);

  ASSERT_EQ(Update(Array), EFI_SUCCESS);

  // No scratch variable here, so its read finds nothing and nothing is
  // written back.
  EXPECT_THAT(fw.log.Names(),
              ElementsAre("AllocatePages", "SetVariable", "GetVariable", "ProcessFirmwareVolume", "Dispatch"));
  CallRecord Pages = fw.log.Named("AllocatePages")[0];
  EXPECT_EQ(Pages.Args[0], AllocateAnyPages);
  EXPECT_EQ(Pages.Args[1], EfiBootServicesData);
  // The header must not be counted: a 4096-byte body behind a 28-byte header takes one page,
  // although the whole capsule would need two.
  EXPECT_EQ(Pages.Args[2], Case.Pages);

  ASSERT_EQ(fw.dxe.Volumes().size(), 1u);
  const FirmwareVolume &Volume = fw.dxe.Volumes()[0];
  // Compares length and content, so header padding that slipped into the copy would show as 0xEE
  // bytes.
  EXPECT_EQ(Volume.Bytes, Body);
  EXPECT_EQ(fw.log.Named("ProcessFirmwareVolume")[0].Args[1], Case.BodySize);
  EXPECT_NE(Volume.Handle, nullptr);
  // An accepted volume stays where the DXE core found it.
  EXPECT_TRUE(HasAllocation(Volume.Address, Case.Pages)) << std::hex << Volume.Address;
  EXPECT_EQ(fw.log.Count("FreePages"), 0u);

  CallRecord Write = fw.log.Named("SetVariable")[0];
  EXPECT_EQ(Write.TextArg(0), u"CapsuleOnRam");
  EXPECT_EQ(Write.GuidArg(1), kCapsuleVariableGuid);
  EXPECT_EQ(Write.Args[2], EFI_VARIABLE_BOOTSERVICE_ACCESS);
  EXPECT_EQ(Write.Args[3], 8u);
  std::vector<uint8_t> Address;
  // The expected address is that of the capsule passed in, not of the copy in the fresh pages.
  PutLe64(Address, AddressOf(Array[0]));
  EXPECT_EQ(Write.Bytes, Address);
  ExpectCapsuleOnRam(Array[0]);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ImmediateBodyTest,
                         ::testing::Values(BodyCase{"OneByte", 28, 1, 1}, BodyCase{"OnePage", 28, 4096, 1},
                                           BodyCase{"OnePagePlusOne", 28, 4097, 2},
                                           BodyCase{"ThreePages", 28, 3 * 4096, 3},
                                           BodyCase{"OddSize", 28, 0x2001, 3},
                                           // The body starts after HeaderSize, not after the record.
                                           BodyCase{"LongerHeader", 64, 100, 1},
                                           BodyCase{"LongerHeaderPageBoundary", 92, 4096, 1}),
                         simfw::CaseName());

// The parameter is the size in bytes of the stored scratch variable.
class ScratchVariableTest : public ImmediateTest, public ::testing::WithParamInterface<size_t> {};

// Read into a 49-byte buffer; written back with byte 34 cleared when it fit.
TEST_P(ScratchVariableTest, ClearsByte34OfAScratchVariableThatFits) {
  const size_t Size = GetParam();
  SeedScratch(Size);
  std::vector<uint8_t> Expected = ScratchBytes(Size);
  const bool Fits = Size <= 49;
  // Byte 34 exists only from 35 bytes up. At 1 or 34 bytes the variable is still written back,
  // with its contents unchanged.
  if (Size > 34 && Fits) Expected[34] = 0;

  std::vector<CapsuleBytes> Capsules = {MakeCapsule(kGuidA, 0, 200)};
  std::vector<EFI_CAPSULE_HEADER *> Array = HeaderArray(Capsules);
  ASSERT_EQ(Update(Array), EFI_SUCCESS);

  std::vector<CallRecord> Touches = Calls({"GetVariable", "SetVariable", "ProcessFirmwareVolume"});
  // Guards the indexing below; three calls is the count when nothing is written back.
  ASSERT_GE(Touches.size(), 3u);
  EXPECT_EQ(Touches[0].Name, "SetVariable");  // CapsuleOnRam first
  CallRecord Read = Touches[1];
  ASSERT_EQ(Read.Name, "GetVariable");
  EXPECT_EQ(Read.TextArg(0), u"QuorixScratchData");
  EXPECT_EQ(Read.GuidArg(1), kScratchVariableGuid);
  EXPECT_EQ(Read.Args[4], 49u);  // the buffer size offered

  std::optional<StoredVariable> Stored = fw.variables.Find(u"QuorixScratchData", kScratchVariableGuid);
  ASSERT_TRUE(Stored.has_value());
  EXPECT_EQ(Stored->Attributes, kScratchAttributes);
  EXPECT_EQ(Stored->Data, Expected);
  // At 50 or 64 bytes the variable does not fit the buffer, so it is left alone, and the volume is
  // processed all the same.
  if (!Fits) {
    EXPECT_EQ(Touches.size(), 3u);
    EXPECT_EQ(Touches[2].Name, "ProcessFirmwareVolume");
    return;
  }
  // The write-back adds the fourth call, and it has to come before the volume is processed.
  ASSERT_EQ(Touches.size(), 4u);
  CallRecord Write = Touches[2];
  ASSERT_EQ(Write.Name, "SetVariable");
  EXPECT_EQ(Write.TextArg(0), u"QuorixScratchData");
  EXPECT_EQ(Write.GuidArg(1), kScratchVariableGuid);
  EXPECT_EQ(Write.Args[2], kScratchAttributes);
  // The variable keeps its own length and does not grow to the 49 bytes of the buffer.
  EXPECT_EQ(Write.Args[3], Size);
  EXPECT_EQ(Write.Bytes, Expected);
  EXPECT_EQ(Touches[3].Name, "ProcessFirmwareVolume");
}

// The sizes bracket both limits: 34 and 35 for whether byte 34 exists, 49 and 50 for whether the
// variable fits.
INSTANTIATE_TEST_SUITE_P(Sizes, ScratchVariableTest, ::testing::Values(1, 34, 35, 36, 48, 49, 50, 64));

TEST_F(ImmediateTest, AbsentScratchVariableIsNotCreated) {
  std::vector<CapsuleBytes> Capsules = {MakeCapsule(kGuidA, 0, 200)};
  std::vector<EFI_CAPSULE_HEADER *> Array = HeaderArray(Capsules);
  ASSERT_EQ(Update(Array), EFI_SUCCESS);
  EXPECT_FALSE(fw.variables.Find(u"QuorixScratchData", kScratchVariableGuid).has_value());
  // The single write is the one of CapsuleOnRam.
  EXPECT_EQ(fw.log.Count("SetVariable"), 1u);
}

struct EmptyBodyCase {
  const char *Name;
  std::vector<CapsuleShape> Capsules;
  std::vector<size_t> Processed;  // indexes of the capsules that become volumes
};

PRINT_CASE_BY_NAME(EmptyBodyCase)

class EmptyBodyTest : public ImmediateTest, public ::testing::WithParamInterface<EmptyBodyCase> {};

// A capsule that is all header gives no volume and touches neither variable.
TEST_P(EmptyBodyTest, SkipsCapsulesWithoutBody) {
  // Forty bytes fit the buffer and include byte 34, so a scratch step that ran by mistake would
  // change the variable.
  SeedScratch(40);
  std::vector<CapsuleBytes> Capsules;
  UINT8 Fill = 0;
  // Each capsule gets its own fill, 0x40 and then 0x80, so a volume made from the wrong capsule
  // shows.
  for (const CapsuleShape &Shape : GetParam().Capsules) Capsules.push_back(BuildCapsule(Shape, Fill += 0x40));
  std::vector<EFI_CAPSULE_HEADER *> Array = HeaderArray(Capsules);

  ASSERT_EQ(Update(Array), EFI_SUCCESS);

  const std::vector<size_t> &Processed = GetParam().Processed;
  // With no body in the whole set the call succeeds without a single logged service call, and byte
  // 34 of the scratch variable is still set.
  if (Processed.empty()) {
    EXPECT_THAT(fw.log.Names(), IsEmpty());
    EXPECT_FALSE(fw.variables.Find(u"CapsuleOnRam", kCapsuleVariableGuid).has_value());
    EXPECT_EQ(fw.variables.Find(u"QuorixScratchData", kScratchVariableGuid)->Data, ScratchBytes(40));
    return;
  }
  ASSERT_EQ(fw.dxe.Volumes().size(), Processed.size());
  for (size_t Index = 0; Index < Processed.size(); Index++) {
    const CapsuleBytes &Capsule = Capsules[Processed[Index]];
    EXPECT_EQ(fw.dxe.Volumes()[Index].Bytes,
              std::vector<uint8_t>(Capsule.begin() + HeaderOf(Capsules[Processed[Index]])->HeaderSize, Capsule.end()));
  }
  // Each capsule with a body costs one scratch read and two writes, CapsuleOnRam and the scratch
  // variable; a skipped capsule adds none.
  EXPECT_EQ(fw.log.Count("GetVariable"), Processed.size());
  EXPECT_EQ(fw.log.Count("SetVariable"), 2 * Processed.size());
  ExpectCapsuleOnRam(Array[Processed.back()]);
}

// The sets put the empty capsule alone, before and after a full one, so that skipping it must
// neither end the loop nor overwrite what the full one left.
INSTANTIATE_TEST_SUITE_P(
    Sets, EmptyBodyTest,
    ::testing::Values(EmptyBodyCase{"RecordOnly", {{0, 28, 28}}, {}},
                      EmptyBodyCase{"LongerHeaderOnly", {{0, 40, 40}}, {}},
                      EmptyBodyCase{"TwoEmpty", {{0, 28, 28}, {P, 64, 64}}, {}},
                      EmptyBodyCase{"EmptyThenFull", {{0, 28, 28}, {0, 28, 100}}, {1}},
                      // CapsuleOnRam keeps the last capsule that had a body.
                      EmptyBodyCase{"FullThenEmpty", {{0, 28, 100}, {0, 40, 40}}, {0}}),
    simfw::CaseName());

// A later capsule's flags play no part: persist or not, its body is a volume.
TEST_F(ImmediateTest, LaterPersistentCapsulesAreProcessedAsVolumes) {
  // Three different lengths and seeds, so that a swapped or truncated body cannot pass for
  // another.
  std::vector<std::vector<uint8_t>> Bodies = {PatternBody(300, 1), PatternBody(5000, 2), PatternBody(77, 3)};
  std::vector<CapsuleBytes> Capsules = {CapsuleWithBody(0, 28, Bodies[0]), CapsuleWithBody(P | S, 28, Bodies[1]),
                                        CapsuleWithBody(P | S | R, 28, Bodies[2])};
  std::vector<EFI_CAPSULE_HEADER *> Array = HeaderArray(Capsules);
  ASSERT_EQ(Update(Array), EFI_SUCCESS);

  ASSERT_EQ(fw.dxe.Volumes().size(), 3u);
  for (size_t Index = 0; Index < 3; Index++) EXPECT_EQ(fw.dxe.Volumes()[Index].Bytes, Bodies[Index]) << Index;
  // The dispatcher runs once for each capsule, not once for the whole set.
  EXPECT_EQ(fw.log.Count("Dispatch"), 3u);
  // The persistent flags of the second and third capsules lead neither to the platform service nor
  // to a reset.
  EXPECT_EQ(fw.log.Count("PlatformService.Invoke"), 0u);
  EXPECT_TRUE(fw.resets.empty());
  ExpectCapsuleOnRam(Array[2]);
}

// The three flags tell how far the route gets before it fails. In the cases below a true flag
// implies those before it, as the steps run in that order.
struct FailureCase {
  const char *Name;
  std::function<void(Firmware &)> Inject;
  bool Allocated;       // pages were had
  bool CapsuleOnRam;    // the variable was written
  bool VolumeOffered;   // ProcessFirmwareVolume was called
};

PRINT_CASE_BY_NAME(FailureCase)

class ImmediateFailureTest : public ImmediateTest, public ::testing::WithParamInterface<FailureCase> {};

// Every failure is EFI_DEVICE_ERROR. Pages not yet offered to the DXE core
// are freed; an offered copy stays, since the core may keep a record of it
// even when it refuses it. The variable steps already done stay done.
TEST_P(ImmediateFailureTest, FailsWithDeviceErrorAndFreesPagesNotOffered) {
  const FailureCase &Case = GetParam();
  SeedScratch(40);
  GetParam().Inject(fw);
  std::vector<uint8_t> Body = PatternBody(5000, 9);  // two pages
  std::vector<CapsuleBytes> Capsules = {CapsuleWithBody(0, 28, Body)};
  std::vector<EFI_CAPSULE_HEADER *> Array = HeaderArray(Capsules);

  EXPECT_EQ(Update(Array), EFI_DEVICE_ERROR);

  EXPECT_EQ(fw.log.Count("Dispatch"), 0u);
  std::vector<CallRecord> Frees = fw.log.Named("FreePages");
  // Once offered, the two-page copy must be the only allocation added. Both lists are sorted
  // because their order does not matter.
  if (Case.VolumeOffered) {
    EXPECT_THAT(Frees, IsEmpty());
    ASSERT_EQ(fw.dxe.Volumes().size(), 1u);
    EXPECT_EQ(fw.dxe.Volumes()[0].Bytes, Body);
    std::vector<AllocationKey> Expected = AllocatedBefore;
    Expected.emplace_back(fw.dxe.Volumes()[0].Address, 2 * EFI_PAGE_SIZE, EfiBootServicesData, false);
    std::sort(Expected.begin(), Expected.end());
    std::vector<AllocationKey> Now = Allocated();
    std::sort(Now.begin(), Now.end());
    EXPECT_EQ(Now, Expected);
  } else if (Case.Allocated) {
    EXPECT_EQ(Allocated(), AllocatedBefore);
    ASSERT_EQ(Frees.size(), 1u);
    // The simulated FreePages takes back only a whole live allocation.
    EXPECT_EQ(Frees[0].Status, EFI_SUCCESS);
    // The 5000-byte body took two pages, and one call has to give both back.
    EXPECT_EQ(Frees[0].Args[1], 2u);
  } else {
    EXPECT_EQ(Allocated(), AllocatedBefore);
    EXPECT_THAT(Frees, IsEmpty());
  }
  EXPECT_EQ(fw.log.Count("ProcessFirmwareVolume"), Case.VolumeOffered ? 1u : 0u);

  // The scratch step follows the CapsuleOnRam write. Where that write succeeded byte 34 is already
  // cleared and stays so after the failure; where it failed the scratch variable is unchanged.
  std::vector<uint8_t> Scratch = ScratchBytes(40);
  if (Case.CapsuleOnRam) {
    ExpectCapsuleOnRam(Array[0]);
    Scratch[34] = 0;
  } else {
    EXPECT_FALSE(fw.variables.Find(u"CapsuleOnRam", kCapsuleVariableGuid).has_value());
  }
  EXPECT_EQ(fw.variables.Find(u"QuorixScratchData", kScratchVariableGuid)->Data, Scratch);
}

// The first SetVariable call is the one for CapsuleOnRam, so failing it stops the route with pages
// in hand but no volume offered.
INSTANTIATE_TEST_SUITE_P(
    Causes, ImmediateFailureTest,
    ::testing::Values(
        FailureCase{"NoPages", [](Firmware &Fw) { Fw.FailCall("AllocatePages", 1, EFI_OUT_OF_RESOURCES); }, false,
                    false, false},
        FailureCase{"CapsuleOnRamWriteFails", [](Firmware &Fw) { Fw.FailCall("SetVariable", 1, EFI_DEVICE_ERROR); },
                    true, false, false},
        FailureCase{"VolumeRejected", [](Firmware &Fw) { Fw.dxe.SetProcessFirmwareVolumeStatus(kVolumeCorrupted); },
                    true, true, true},
        FailureCase{"VolumeWarning", [](Firmware &Fw) { Fw.dxe.SetProcessFirmwareVolumeStatus(kWarning); }, true,
                    true, true}),
    simfw::CaseName());

// Describes a failure that strikes the second of two capsules, and what remains of both
// afterwards.
struct SecondFailsCase {
  const char *Name;
  std::function<void(Firmware &)> Inject;
  size_t CapsuleOnRamIndex;  // the capsule the variable names afterwards
  size_t PagesKept;          // copies offered to the DXE core
};

PRINT_CASE_BY_NAME(SecondFailsCase)

class SecondCapsuleFailsTest : public ImmediateTest, public ::testing::WithParamInterface<SecondFailsCase> {};

// Capsules are handled one after another: the first is already dispatched when the second fails,
// and that is not undone although the whole call reports an error.
TEST_P(SecondCapsuleFailsTest, FailsAfterTheFirstWasDispatched) {
  GetParam().Inject(fw);
  std::vector<CapsuleBytes> Capsules = {CapsuleWithBody(0, 28, PatternBody(100, 1)),
                                        CapsuleWithBody(0, 28, PatternBody(200, 2))};
  std::vector<EFI_CAPSULE_HEADER *> Array = HeaderArray(Capsules);

  EXPECT_EQ(Update(Array), EFI_DEVICE_ERROR);

  EXPECT_EQ(fw.log.Count("Dispatch"), 1u);
  // Needed before the comparison below, because a missing call gives npos, which is larger than
  // any position and would let it pass.
  ASSERT_NE(PositionOf("AllocatePages", 1), std::string::npos);
  EXPECT_LT(PositionOf("Dispatch"), PositionOf("AllocatePages", 1));
  ASSERT_FALSE(fw.dxe.Volumes().empty());
  EXPECT_EQ(fw.dxe.Volumes()[0].Bytes, PatternBody(100, 1));
  // Every copy offered to the DXE core keeps its page; nothing else is left.
  EXPECT_EQ(fw.log.Count("FreePages"), 0u);
  std::vector<AllocationKey> Now = Allocated();
  // Bodies of 100 and 200 bytes take one page each, so allocations can be counted as copies. A
  // refused second volume leaves two, a failed second allocation only the first.
  ASSERT_EQ(Now.size(), AllocatedBefore.size() + GetParam().PagesKept);
  EXPECT_NE(std::find(Now.begin(), Now.end(),
                      AllocationKey(fw.dxe.Volumes()[0].Address, EFI_PAGE_SIZE, EfiBootServicesData, false)),
            Now.end());
  // Pages are allocated before the variable is written, so when they run out the variable still
  // names the first capsule; after a refused volume it names the second.
  ExpectCapsuleOnRam(Array[GetParam().CapsuleOnRamIndex]);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, SecondCapsuleFailsTest,
    ::testing::Values(
        SecondFailsCase{"VolumeRejected",
                        [](Firmware &Fw) { Fw.FailCall("ProcessFirmwareVolume", 2, kVolumeCorrupted); }, 1, 2},
        SecondFailsCase{"NoPages", [](Firmware &Fw) { Fw.FailCall("AllocatePages", 2, EFI_OUT_OF_RESOURCES); }, 0, 1}),
    simfw::CaseName());

// Names a service and which of its calls is to fail, counted from 1.
struct IgnoredCase {
  const char *Name;
  const char *Service;
  unsigned Nth;
};

PRINT_CASE_BY_NAME(IgnoredCase)

class IgnoredResultTest : public ImmediateTest, public ::testing::WithParamInterface<IgnoredCase> {};

// Two capsules are sent so that the test also shows the second one being processed after a call
// for the first has failed.
TEST_P(IgnoredResultTest, DoesNotFailTheCapsule) {
  SeedScratch(40);
  fw.FailCall(GetParam().Service, GetParam().Nth, EFI_DEVICE_ERROR);
  std::vector<CapsuleBytes> Capsules = {MakeCapsule(kGuidA, 0, 100), MakeCapsule(kGuidB, 0, 100)};
  std::vector<EFI_CAPSULE_HEADER *> Array = HeaderArray(Capsules);
  EXPECT_EQ(Update(Array), EFI_SUCCESS);
  EXPECT_EQ(fw.log.Count("Dispatch"), 2u);
}

// SetVariable call 2 is the scratch write-back of the first capsule; call 1, the CapsuleOnRam
// write, is not among the ignored results.
INSTANTIATE_TEST_SUITE_P(Calls, IgnoredResultTest,
                         ::testing::Values(IgnoredCase{"DispatchFails", "Dispatch", 1},
                                           IgnoredCase{"ScratchWriteFails", "SetVariable", 2},
                                           IgnoredCase{"ScratchReadFails", "GetVariable", 1}),
                         simfw::CaseName());

// Sets longer than the room the driver has on its stack for them: their
// capsules are read once into pool, which is given back whatever the answer.
struct LongSetCase {
  const char *Name;
  size_t Count;
  bool LastBreaksTheRule;
  bool PoolFails;
  EFI_STATUS Expected;
};

PRINT_CASE_BY_NAME(LongSetCase)

class LongSetTest : public ImmediateTest, public ::testing::WithParamInterface<LongSetCase> {
 protected:
  // Counts pool blocks only, since the pages of accepted volumes rightly remain allocated.
  size_t PoolsHeld() const {
    size_t Count = 0;
    for (const Allocation &Each : fw.memory.Allocations()) Count += Each.IsPool ? 1 : 0;
    return Count;
  }
};

TEST_P(LongSetTest, EveryCapsuleIsProcessedOrNoneAndThePoolIsGivenBack) {
  const LongSetCase &Case = GetParam();
  std::vector<CapsuleBytes> Capsules;
  for (size_t Index = 0; Index < Case.Count; Index++) {
    Capsules.push_back(BuildCapsule({0, 28, 100}, static_cast<UINT8>(Index)));
  }
  if (Case.LastBreaksTheRule) HeaderOf(Capsules.back())->Flags = R;
  // A firmware may leave a value in the output of a failed allocation.
  if (Case.PoolFails) {
    fw.memory.WriteOnFailedPool(reinterpret_cast<VOID *>(0x5C71BB1EULL));
    fw.FailCall("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  }
  const size_t PoolsBefore = PoolsHeld();
  std::vector<EFI_CAPSULE_HEADER *> Array = HeaderArray(Capsules);

  EXPECT_EQ(Update(Array), Case.Expected);
  const std::vector<FirmwareVolume> &Volumes = fw.dxe.Volumes();
  ASSERT_EQ(Volumes.size(), Case.Expected == EFI_SUCCESS ? Case.Count : 0u);
  for (size_t Index = 0; Index < Volumes.size(); Index++) {
    EXPECT_EQ(Volumes[Index].Bytes, std::vector<uint8_t>(Capsules[Index].begin() + 28, Capsules[Index].end()));
  }
  EXPECT_EQ(fw.log.Count("AllocatePool"), Case.Count > 16 ? 1u : 0u);
  EXPECT_EQ(PoolsHeld(), PoolsBefore);
}

INSTANTIATE_TEST_SUITE_P(Counts, LongSetTest,
                         ::testing::Values(LongSetCase{"Sixteen", 16, false, false, EFI_SUCCESS},
                                           LongSetCase{"Seventeen", 17, false, false, EFI_SUCCESS},
                                           LongSetCase{"Forty", 40, false, false, EFI_SUCCESS},
                                           LongSetCase{"FortyLastBreaksTheRule", 40, true, false,
                                                       EFI_INVALID_PARAMETER},
                                           LongSetCase{"SeventeenWithoutPool", 17, false, true, EFI_OUT_OF_RESOURCES}),
                         simfw::CaseName());

// A count whose pool size would wrap to a few bytes (2^62 + 1 entries of any
// size that is a multiple of 4): refused before any pool is asked for. The
// array holds one entry, against a guard page, so reading a second faults.
TEST_F(ImmediateTest, CountWhosePoolSizeWouldWrapIsRefusedWithNothingAllocated) {
  CapsuleBytes Capsule = BuildCapsule({0, 28, 100});
  GuardedBytes Array(sizeof(EFI_CAPSULE_HEADER *), alignof(EFI_CAPSULE_HEADER *));
  *reinterpret_cast<EFI_CAPSULE_HEADER **>(Array.Data()) = HeaderOf(Capsule);

  // For a 28-byte entry, 28 * (2^62 + 1) is 7 * 2^64 + 28, which wraps to 28 in 64 bits: room for
  // one entry while the loop would run over 2^62 + 1.
  EXPECT_EQ(fw.RuntimeServices()->UpdateCapsule(reinterpret_cast<EFI_CAPSULE_HEADER **>(Array.Data()),
                                                (UINTN{1} << 62) + 1, kScatterGather),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.log.Count("AllocatePool"), 0u);
  EXPECT_EQ(Allocated(), AllocatedBefore);
  EXPECT_TRUE(fw.dxe.Volumes().empty());
}

class NoDxeServicesTest : public CapsuleServiceTest {
 protected:
  // Boots with the platform service and one update instance, but with the DXE services table
  // removed before the driver's entry looks for it.
  void SetUp() override { Boot({true, 1, false}); }
};

TEST_F(NoDxeServicesTest, ImmediateRouteFailsWithDeviceErrorLeavingNothingBehind) {
  if (InternalsVisible()) ASSERT_EQ(DriverGlobals.DxeServices, nullptr);
  std::vector<CapsuleBytes> Capsules = {MakeCapsule(kGuidA, 0, 5000)};
  std::vector<EFI_CAPSULE_HEADER *> Array = HeaderArray(Capsules);
  EXPECT_EQ(Update(Array), EFI_DEVICE_ERROR);
  EXPECT_EQ(Allocated(), AllocatedBefore);
  EXPECT_FALSE(fw.variables.Find(u"CapsuleOnRam", kCapsuleVariableGuid).has_value());
}

}  // namespace
}  // namespace capsule_tests
