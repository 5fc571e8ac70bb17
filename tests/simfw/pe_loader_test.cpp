// The loader against the built image: loaded at a base of its own it matches
// the copy linked at that base, its pages carry a no-execute firmware's
// protections, and every malformed variant is refused naming what is wrong.
#include "pe_loader.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "host_mapping.h"
#include "named_cases.h"

namespace simfw {
namespace {

constexpr uint64_t kRoom = 16ULL << 20;  // the largest image the loader takes

// A failed load is reported without stopping the test, and the image is returned as Load left it.
PeImage Parsed(const std::string &Path) {
  PeImage Image;
  std::string Error = Image.Load(Path);
  EXPECT_EQ(Error, "") << Path;
  return Image;
}

// Fresh writable zeroed room for one image; unmapped with the test.
class LoaderTest : public ::testing::Test {
 protected:
  ~LoaderTest() override { Unmap(Memory, kRoom); }
  // gtest builds a new fixture for each test, so no test sees another's bytes or page protections.
  uint8_t *Memory = static_cast<uint8_t *>(MapAnywhere(kRoom));
};

// The protection /proc/self/maps gives the page at Address ("r-xp" ...).
std::string ProtectionAt(const void *Address) {
  std::ifstream Maps("/proc/self/maps");
  const uint64_t Wanted = reinterpret_cast<uint64_t>(Address);
  for (std::string Line; std::getline(Maps, Line);) {
    std::istringstream Fields(Line);
    uint64_t Start = 0;
    uint64_t End = 0;
    char Dash = 0;
    std::string Perms;
    // A line begins like "7f0000400000-7f0000402000 r-xp": the hex read of Start stops at the
    // dash, Dash takes it, and End and Perms follow.
    Fields >> std::hex >> Start >> Dash >> End >> Perms;
    // The end address is exclusive. The fourth letter, private or shared, is cut off, so "r-xp" is
    // returned as "r-x".
    if (Wanted >= Start && Wanted < End) return Perms.substr(0, 3);
  }
  return "unmapped";
}

// Loaded at one address, the image and the copy linked at another base give
// the same bytes: every absolute address was relocated, nothing else moved.
struct LinkedPair {
  const char *Name;
  const char *Image;
  const char *Rebased;  // the same objects linked at another base
};
// gtest finds PrintTo by argument-dependent lookup, so it has to be in the case type's namespace.
PRINT_CASE_BY_NAME(LinkedPair)

class RelocationTest : public LoaderTest, public ::testing::WithParamInterface<LinkedPair> {};

// Both images are loaded at the same Memory, so their absolute addresses must end up equal
// although each started from a different link base and so needed a different Delta.
TEST_P(RelocationTest, LoadedAtAnotherBaseMatchesTheCopyLinkedAtAThirdOne) {
  PeImage Image = Parsed(GetParam().Image);
  PeImage Rebased = Parsed(GetParam().Rebased);
  // With equal bases both loads would apply the same Delta, and a wrong relocation could go
  // unnoticed in both.
  ASSERT_NE(Image.ImageBase, Rebased.ImageBase);
  LoadedPe Loaded;
  ASSERT_EQ(LoadPe(Image, Memory, &Loaded), "");
  // The first result is copied out because the second load reuses the same memory.
  const std::vector<uint8_t> First(Memory, Memory + Image.SizeOfImage);
  std::memset(Memory, 0, Image.SizeOfImage);
  ASSERT_EQ(LoadPe(Rebased, Memory, &Loaded), "");
  // Only sections are compared; the headers hold ImageBase, which differs between the two.
  for (const PeSection &Section : Image.Sections) {
    for (uint32_t Rva = Section.VirtualAddress; Rva < Section.VirtualAddress + Section.VirtualSize; Rva++) {
      ASSERT_EQ(First[Rva], Memory[Rva]) << Section.Name << " at RVA 0x" << std::hex << Rva;
    }
  }
}

// The shipped image has no absolute address at all; the test image has one.
INSTANTIATE_TEST_SUITE_P(Images, RelocationTest,
                         ::testing::Values(LinkedPair{"Shipped", SHIPPED_DRIVER_IMAGE, SHIPPED_DRIVER_IMAGE_REBASED},
                                           LinkedPair{"KeptPointer", KEPT_POINTER_IMAGE, KEPT_POINTER_IMAGE_REBASED}),
                         CaseName());

// Code read-and-execute, data read-and-write, read-only data read-only; and
// what the file leaves out of a section reads as zero.
TEST_F(LoaderTest, SectionsCarryTheirProtectionsAndTheirTailsAreZero) {
  PeImage Image = Parsed(SHIPPED_DRIVER_IMAGE);
  // The room is filled with a non-zero byte so that zeros found later must come from LoadPe and
  // not from the fresh mapping.
  std::memset(Memory, 0xCC, kRoom);
  LoadedPe Loaded;
  ASSERT_EQ(LoadPe(Image, Memory, &Loaded), "");
  // Protections go on after loading; from here on the test only reads the sections.
  ProtectSections(Loaded, Memory);
  bool SawZeroFill = false;
  for (const PeSection &Section : Image.Sections) {
    const uint8_t *Start = Memory + Section.VirtualAddress;
    // These are the three outcomes of ProtectionOf, spelled as the maps file shows them, with
    // execute tested first here as well.
    const char *Expected = (Section.Characteristics & PE_SCN_MEM_EXECUTE) ? "r-x"
                           : (Section.Characteristics & PE_SCN_MEM_WRITE) ? "rw-"
                                                                          : "r--";
    EXPECT_EQ(ProtectionAt(Start), Expected) << Section.Name;
    // The loop covers the bytes past the file's data and runs only when RawSize is below
    // VirtualSize. For 0x200 raw bytes of 0x230, it checks offsets 0x200 to 0x22F.
    for (uint32_t Offset = Section.RawSize; Offset < Section.VirtualSize; Offset++) {
      SawZeroFill = true;
      ASSERT_EQ(Start[Offset], 0) << Section.Name << " + 0x" << std::hex << Offset;
    }
  }
  // Without this the test would pass with no tail byte checked.
  EXPECT_TRUE(SawZeroFill) << "no section leaves bytes out of the file: the zero fill went untested";
  mprotect(Memory, kRoom, PROT_READ | PROT_WRITE);
}

// Where the fields of the real image lie in its file.
struct Layout {
  // The 32-bit value at 0x3C is the offset of the four-byte PE signature, the COFF header after it
  // takes 20 bytes, and its field at 16 gives the optional header's size. With 0x80 at 0x3C and a
  // size of 0xF0, Coff is 0x84, Optional 0x98 and Sections 0x188.
  explicit Layout(const PeImage &Image)
      : Coff(ReadLe32(Image.File, 0x3C) + 4),
        Optional(Coff + 20),
        Sections(Optional + ReadLe16(Image.File, Coff + 16)),
        Relocations(static_cast<size_t>(
            Image.FileOffsetOf(Image.Directories[PE_DIRECTORY_BASE_RELOCATION].Rva))) {}
  static uint32_t ReadLe32(const std::vector<uint8_t> &File, size_t At) {
    // The top byte is widened to unsigned first, as shifting it as an int could reach the sign
    // bit.
    return File[At] | File[At + 1] << 8 | File[At + 2] << 16 | static_cast<uint32_t>(File[At + 3]) << 24;
  }
  static uint16_t ReadLe16(const std::vector<uint8_t> &File, size_t At) {
    return static_cast<uint16_t>(File[At] | File[At + 1] << 8);
  }
  // A section header takes 40 bytes, so Section(2) is 80 bytes after the first one.
  size_t Section(size_t Index) const { return Sections + 40 * Index; }
  // The order of these members matters: they are initialised as declared, and Optional is computed
  // from Coff, Sections from both.
  size_t Coff;
  size_t Optional;
  size_t Sections;
  size_t Relocations;  // the first block's header
};

// Writes the low byte first, as PE fields are little-endian: 0x10B is stored as 0B 01. The file
// must already reach At + 1, as nothing is grown.
void Put16(std::vector<uint8_t> &File, size_t At, uint16_t Value) {
  File[At] = static_cast<uint8_t>(Value);
  File[At + 1] = static_cast<uint8_t>(Value >> 8);
}
void Put32(std::vector<uint8_t> &File, size_t At, uint32_t Value) {
  Put16(File, At, static_cast<uint16_t>(Value));
  Put16(File, At + 2, static_cast<uint16_t>(Value >> 16));
}

struct MalformedCase {
  const char *Name;
  const char *Image;  // the real image it is derived from
  // Changes the file's bytes in place; the parsed original and its field offsets tell it where and
  // to what.
  std::function<void(std::vector<uint8_t> &, const PeImage &, const Layout &)> Break;
  const char *Named;  // what the refusal must say
};
PRINT_CASE_BY_NAME(MalformedCase)

size_t TextIndex(const PeImage &Image) {
  // Takes the first executable section. With none, the failure is recorded and index 0 returned,
  // so the caller still goes on.
  for (size_t Index = 0; Index < Image.Sections.size(); Index++) {
    if (Image.Sections[Index].Characteristics & PE_SCN_MEM_EXECUTE) return Index;
  }
  ADD_FAILURE() << "no code section";
  return 0;
}

constexpr const char *kShipped = SHIPPED_DRIVER_IMAGE;
constexpr const char *kKeptPointer = KEPT_POINTER_IMAGE;

class MalformedImageTest : public LoaderTest, public ::testing::WithParamInterface<MalformedCase> {};

// Breaks one thing in a copy of a real image and expects the message for just that. As the loader
// reports the first fault it meets, a variant must pass the checks that come before the one it
// aims at.
TEST_P(MalformedImageTest, IsRefusedNamingWhatIsWrong) {
  const PeImage Real = Parsed(GetParam().Image);
  std::vector<uint8_t> File = Real.File;
  // The offsets come from the unbroken image, so they hold whatever Break does to the copy.
  GetParam().Break(File, Real, Layout(Real));
  PeImage Broken;
  std::string Error = Broken.Parse(File);
  LoadedPe Loaded;
  // The parser may refuse the file before the loader sees it, and either refusal counts. If both
  // accept it, Error stays empty, the search finds nothing and the test fails.
  if (Error.empty()) Error = LoadPe(Broken, Memory, &Loaded);
  EXPECT_NE(Error.find(GetParam().Named), std::string::npos) << "refused with: " << Error;
}

// The relocation cases come from the test image: the shipped one has none.
INSTANTIATE_TEST_SUITE_P(
    Variants, MalformedImageTest,
    ::testing::Values(
        MalformedCase{"NoMzHeader", kShipped,
                      [](auto &File, auto &, auto &) { File[0] = 'X'; },
                      "no MZ header"},
        MalformedCase{"NoPeSignature", kShipped,
                      [](auto &File, auto &, auto &L) { File[L.Coff - 4] = 'X'; },
                      "no PE signature"},
        MalformedCase{"Truncated", kShipped,
                      [](auto &File, auto &, auto &) { File.resize(0x100); },
                      "past the end"},
        MalformedCase{"Pe32Magic", kShipped,
                      [](auto &File, auto &, auto &L) { Put16(File, L.Optional, 0x10B); },
                      "magic 0x10b is not PE32+"},
        MalformedCase{"I386Machine", kShipped,
                      [](auto &File, auto &, auto &L) { Put16(File, L.Coff, 0x14C); },
                      "machine 0x14c is not x86-64"},
        MalformedCase{"BootServiceDriver", kShipped,
                      [](auto &File, auto &, auto &L) { Put16(File, L.Optional + 68, 11); },
                      "subsystem 11 is not a runtime driver"},
        MalformedCase{"ApplicationSubsystem", kShipped,
                      [](auto &File, auto &, auto &L) { Put16(File, L.Optional + 68, 10); },
                      "subsystem 10 is not a runtime driver"},
        MalformedCase{"UnalignedSections", kShipped,
                      [](auto &File, auto &, auto &L) { Put32(File, L.Optional + 32, 0x200); },
                      "section alignment 0x200 is not a page"},
        MalformedCase{"NoSizeOfImage", kShipped,
                      [](auto &File, auto &, auto &L) { Put32(File, L.Optional + 56, 0); },
                      "size of image 0x0"},
        MalformedCase{"HeadersPastTheFirstPage", kShipped,
                      [](auto &File, auto &, auto &L) { Put32(File, L.Optional + 60, 0x1001); },
                      "size of headers 0x1001"},
        MalformedCase{"SectionRawDataPastTheFile", kShipped,
                      [](auto &File, auto &Real, auto &L) {
                        // Offset 20 of a section header is its raw data's file offset. Set to the
                        // file's size, it makes even one raw byte end past the file.
                        Put32(File, L.Section(0) + 20, static_cast<uint32_t>(Real.File.size()));
                      },
                      "raw data at"},
        MalformedCase{"SectionPastTheImage", kShipped,
                      [](auto &File, auto &Real, auto &L) {
                        // Offset 8 is VirtualSize. A section starts at least a page into the
                        // image, so a size equal to the whole image must overrun it.
                        Put32(File, L.Section(0) + 8, Real.SizeOfImage);
                      },
                      "ends past the image"},
        MalformedCase{"SectionInTheHeaders", kShipped,
                      [](auto &File, auto &, auto &L) { Put32(File, L.Section(0) + 12, 0); },
                      "is not on a page after the headers"},
        MalformedCase{"WritableCode", kShipped,
                      [](auto &File, auto &Real, auto &L) {
                        // Offset 36 is the Characteristics field.
                        size_t At = L.Section(TextIndex(Real)) + 36;
                        // The existing flags are kept, so the section is still executable and only
                        // the write flag is new.
                        Put32(File, At, Real.Sections[TextIndex(Real)].Characteristics | PE_SCN_MEM_WRITE);
                      },
                      "is both writable and executable"},
        MalformedCase{"EntryOutsideTheCode", kShipped,
                      [](auto &File, auto &, auto &L) { Put32(File, L.Optional + 16, 0x10); },
                      "entry point 0x10 outside the code"},
        MalformedCase{"RelocationDirectoryPastTheImage", kKeptPointer,
                      [](auto &File, auto &Real, auto &L) {
                        // In a PE32+ optional header the directories start at offset 112 and take
                        // 8 bytes each, the RVA first. Only the RVA is changed, so the directory
                        // keeps its size and now starts where the image ends.
                        Put32(File, L.Optional + 112 + 8 * PE_DIRECTORY_BASE_RELOCATION, Real.SizeOfImage);
                      },
                      "relocation directory at"},
        MalformedCase{"RelocationBlockTooShort", kKeptPointer,
                      [](auto &File, auto &, auto &L) { Put32(File, L.Relocations + 4, 4); },
                      "has size 0x4"},
        MalformedCase{"RelocationPastTheImage", kKeptPointer,
                      [](auto &File, auto &Real, auto &L) { Put32(File, L.Relocations, Real.SizeOfImage); },
                      "outside the image"},
        MalformedCase{"HighLowRelocation", kKeptPointer,
                      [](auto &File, auto &, auto &L) {
                        // The first entry follows the block's 8-byte header.
                        uint16_t Entry = Layout::ReadLe16(File, L.Relocations + 8);
                        // An entry holds its type in the top 4 bits and the offset in the page in
                        // the low 12. Only the type changes: 0xA018 becomes 0x3018.
                        Put16(File, L.Relocations + 8, static_cast<uint16_t>(3 << 12 | (Entry & 0xFFF)));
                      },
                      "relocation type 3 at RVA"}),
    CaseName());

}  // namespace
}  // namespace simfw
