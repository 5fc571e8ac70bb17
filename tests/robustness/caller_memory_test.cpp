// The caller's capsule header changing under UpdateCapsule, as another
// processor or a device may change it: a hardware data breakpoint rewrites
// one header field right after the driver's first access to it. The driver
// reads each field once, so that access is the only one, and the call goes on
// exactly as for the header it read: nothing is written outside the persist
// buffer or read outside the capsule, and no size is used unchecked.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "simfw/field_watch.h"
#include "simfw/fixture.h"
#include "simfw/named_cases.h"

namespace robustness {
namespace {

using namespace simfw;

constexpr EFI_PHYSICAL_ADDRESS kScatterGather = 0x7F000;
constexpr EFI_GUID kGuid = {0xC0FFEE01, 0x5555, 0x6666, {1, 3, 5, 7, 9, 11, 13, 15}};
constexpr size_t kHeaderSizeField = 16;
constexpr size_t kFlagsField = 20;
constexpr size_t kImageSizeField = 24;
// The immediate capsule's header and body.
constexpr UINT32 kLongHeader = 0x40;
constexpr UINT32 kImmediateSize = 0x2040;

enum class Route { PersistentAtRuntime, ImmediateAtBoot };

struct RewriteCase {
  const char *Name;
  Route Path;
  size_t Field;  // offset in the header
  uint32_t NewValue;
};

PRINT_CASE_BY_NAME(RewriteCase)

class CallerMemoryTest : public DriverTest, public ::testing::WithParamInterface<RewriteCase> {
 protected:
  bool Persistent() const { return GetParam().Path == Route::PersistentAtRuntime; }

  // The persistent capsule fills the persist buffer to its last byte, so
  // that a longer copy meets the guard page after it.
  CapsuleBytes Capsule() const {
    if (Persistent()) return MakeCapsule(kGuid, P | S | R, PERSIST_BUFFER_SIZE, 0x11);
    CapsuleBytes Made = MakeCapsule(kGuid, 0, kImmediateSize, 0x22);
    HeaderOf(Made)->HeaderSize = kLongHeader;
    return Made;
  }
};

TEST_P(CallerMemoryTest, EachFieldIsReadOnceAndTheCallUsesWhatWasRead) {
  PlatformServiceProvider &Service = fw.InstallPlatformService();
  ASSERT_EQ(RunDriverEntry(), EFI_SUCCESS);
  if (Persistent()) {
    fw.ExitBootServices();
    ASSERT_EQ(fw.SetVirtualAddressMap(), EFI_SUCCESS);
  }
  const CapsuleBytes Original = Capsule();
  // The capsule ends where an inaccessible page begins.
  GuardedBytes Memory(Original);
  EFI_CAPSULE_HEADER *Array[] = {reinterpret_cast<EFI_CAPSULE_HEADER *>(Memory.Data())};
  fw.log.Clear();

  EFI_STATUS Status;
  unsigned Accesses;
  {
    FieldWatch Watch(Memory.Data() + GetParam().Field, 1, GetParam().NewValue);
    if (!Watch.Armed()) GTEST_SKIP() << "no hardware data breakpoint here: " << std::strerror(Watch.Error());
    Status = fw.RuntimeServices()->UpdateCapsule(Array, 1, kScatterGather);
    Accesses = Watch.Accesses();
  }
  EXPECT_EQ(Accesses, 1u);
  EXPECT_EQ(Status, EFI_SUCCESS);
  if (Persistent()) {
    ASSERT_TRUE(Service.SavedBlock.has_value());
    EXPECT_EQ(Service.SavedBlock->size(), Original.size());
    EXPECT_TRUE(*Service.SavedBlock == Original) << "the block is not the capsule with the header as read";
    EXPECT_EQ(fw.resets.size(), 1u);
    return;
  }
  ASSERT_EQ(fw.dxe.Volumes().size(), 1u);
  EXPECT_TRUE(fw.dxe.Volumes()[0].Bytes == std::vector<uint8_t>(Original.begin() + kLongHeader, Original.end()))
      << "the volume offered is not the body the header described";
  std::optional<StoredVariable> OnRam = fw.variables.Find(u"CapsuleOnRam", CAPSULE_VARIABLE_GUID);
  ASSERT_TRUE(OnRam.has_value());
  ASSERT_EQ(OnRam->Data.size(), 8u);
  uint64_t Published = 0;
  std::memcpy(&Published, OnRam->Data.data(), sizeof(Published));
  EXPECT_EQ(Published, AddressOf(Array[0]));
}

INSTANTIATE_TEST_SUITE_P(
    Rewrites, CallerMemoryTest,
    ::testing::Values(
        // A longer copy would run past the persist buffer; a shorter sum
        // would leave the block's header disagreeing with its bytes.
        RewriteCase{"PersistentImageSizeGrows", Route::PersistentAtRuntime, kImageSizeField, 0x42000},
        RewriteCase{"PersistentImageSizeZero", Route::PersistentAtRuntime, kImageSizeField, 0},
        RewriteCase{"PersistentHeaderSizeHuge", Route::PersistentAtRuntime, kHeaderSizeField, 0xFFFFFFFF},
        // Checked as keep-and-reset, then no longer persistent or no reset.
        RewriteCase{"PersistentFlagsBreakTheRule", Route::PersistentAtRuntime, kFlagsField, S},
        RewriteCase{"PersistentFlagsDropTheReset", Route::PersistentAtRuntime, kFlagsField, P | S},
        // The body's size and place come from the header as checked.
        RewriteCase{"ImmediateImageSizeGrows", Route::ImmediateAtBoot, kImageSizeField, 0x100000},
        RewriteCase{"ImmediateImageSizeShrinks", Route::ImmediateAtBoot, kImageSizeField, kLongHeader},
        RewriteCase{"ImmediateHeaderSizeHuge", Route::ImmediateAtBoot, kHeaderSizeField, 0xFFFFFFFF},
        RewriteCase{"ImmediateHeaderSizeShorter", Route::ImmediateAtBoot, kHeaderSizeField, 28},
        RewriteCase{"ImmediateFlagsBecomePersistent", Route::ImmediateAtBoot, kFlagsField, P | S | R}),
    simfw::CaseName());

// Each 4-byte word of the 28-byte header record watched on the immediate
// route, counting only: the snapshot is the one read of every header byte.
// A HeaderSize below the record would start the body inside it and read
// those bytes again for the volume; such a capsule is refused after the one
// read.
struct HeaderWordCase {
  const char *Name;
  UINT32 HeaderSize;
  size_t Word;  // offset in the header
  EFI_STATUS Expected;
};

PRINT_CASE_BY_NAME(HeaderWordCase)

class HeaderReadOnceTest : public DriverTest, public ::testing::WithParamInterface<HeaderWordCase> {};

TEST_P(HeaderReadOnceTest, ImmediateRouteReadsEachHeaderWordOnce) {
  ASSERT_EQ(RunDriverEntry(), EFI_SUCCESS);
  CapsuleBytes Made = MakeCapsule(kGuid, 0, 64, 0x33);
  HeaderOf(Made)->HeaderSize = GetParam().HeaderSize;
  GuardedBytes Memory(Made);
  EFI_CAPSULE_HEADER *Array[] = {reinterpret_cast<EFI_CAPSULE_HEADER *>(Memory.Data())};

  EFI_STATUS Status;
  unsigned Accesses;
  {
    FieldWatch Watch(Memory.Data() + GetParam().Word);
    if (!Watch.Armed()) GTEST_SKIP() << "no hardware data breakpoint here: " << std::strerror(Watch.Error());
    Status = fw.RuntimeServices()->UpdateCapsule(Array, 1, kScatterGather);
    Accesses = Watch.Accesses();
  }
  EXPECT_EQ(Status, GetParam().Expected);
  EXPECT_EQ(Accesses, 1u);
}

std::vector<HeaderWordCase> HeaderWordCases() {
  static const char *const kWords[] = {"Guid0", "Guid4", "Guid8", "Guid12", "HeaderSize", "Flags", "ImageSize"};
  static std::vector<std::string> Names;
  std::vector<HeaderWordCase> Cases;
  const struct {
    const char *Header;
    UINT32 HeaderSize;
    EFI_STATUS Expected;
  } Headers[] = {{"Record", 28, EFI_SUCCESS}, {"Zero", 0, EFI_INVALID_PARAMETER}, {"Short", 27, EFI_INVALID_PARAMETER}};
  Names.reserve(std::size(Headers) * std::size(kWords));
  for (const auto &Header : Headers) {
    for (size_t Word = 0; Word < std::size(kWords); Word++) {
      Names.push_back(std::string("Header") + Header.Header + kWords[Word]);
      Cases.push_back({Names.back().c_str(), Header.HeaderSize, 4 * Word, Header.Expected});
    }
  }
  return Cases;
}

INSTANTIATE_TEST_SUITE_P(Words, HeaderReadOnceTest, ::testing::ValuesIn(HeaderWordCases()), simfw::CaseName());

}  // namespace
}  // namespace robustness
