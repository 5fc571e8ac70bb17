// Properties the firmware and the OS rely on when they load and relocate the
// runtime driver image.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <sstream>

#include "linker_map.h"
#include "pe_image.h"

namespace {

constexpr uint16_t kMachineX64 = 0x8664;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint16_t kSubsystemEfiRuntimeDriver = 12;
constexpr size_t kMaxImageBytes = 16 * 1024;

class DriverImage : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Image.Load(DRIVER_IMAGE), ""); }
  PeImage Image;
};

TEST_F(DriverImage, IsAnX64RuntimeDriver) {
  EXPECT_EQ(Image.Machine, kMachineX64);
  EXPECT_EQ(Image.Magic, kPe32PlusMagic);
  EXPECT_EQ(Image.Subsystem, kSubsystemEfiRuntimeDriver);
}

// After SetVirtualAddressMap the OS maps runtime images page by page with
// attributes per section.
TEST_F(DriverImage, SectionsArePageAligned) {
  EXPECT_EQ(Image.SectionAlignment, 4096u);
  EXPECT_EQ(Image.FileAlignment, 512u);
  for (const PeSection &Section : Image.Sections) {
    EXPECT_EQ(Section.VirtualAddress % 4096, 0u) << Section.Name;
    bool Writable = (Section.Characteristics & PE_SCN_MEM_WRITE) != 0;
    bool Executable = (Section.Characteristics & PE_SCN_MEM_EXECUTE) != 0;
    EXPECT_FALSE(Writable && Executable) << Section.Name << " is writable and executable";
  }
}

TEST_F(DriverImage, EntryPointIsDriverEntry) {
  std::vector<MapSymbol> Symbols = ReadMapSymbols(DRIVER_IMAGE_MAP);
  auto Entry = std::find_if(Symbols.begin(), Symbols.end(), [](const MapSymbol &S) { return S.Name == "DriverEntry"; });
  ASSERT_NE(Entry, Symbols.end());
  EXPECT_EQ(Image.EntryPoint, Entry->Address - Image.ImageBase);
}

TEST_F(DriverImage, IsRelocatableWithoutImports) {
  EXPECT_EQ(Image.FileCharacteristics & PE_FILE_RELOCS_STRIPPED, 0);
  EXPECT_NE(Image.DllCharacteristics & PE_DLL_DYNAMIC_BASE, 0);
  EXPECT_NE(Image.DllCharacteristics & PE_DLL_NX_COMPAT, 0);
  ASSERT_GT(Image.Directories.size(), static_cast<size_t>(PE_DIRECTORY_IMPORT));
  EXPECT_EQ(Image.Directories[PE_DIRECTORY_IMPORT].Size, 0u);
}

// A rebuild of a release must give the same bytes: no link time in the
// header, and no debug directory, whose records name build paths.
TEST_F(DriverImage, CarriesNoLinkTimeNorDebugRecords) {
  EXPECT_EQ(Image.TimeDateStamp, 0u);
  ASSERT_GT(Image.Directories.size(), static_cast<size_t>(PE_DIRECTORY_DEBUG));
  EXPECT_EQ(Image.Directories[PE_DIRECTORY_DEBUG].Size, 0u);
}

// The same objects linked at another base differ exactly at the relocation
// sites, by the difference of the bases: so every absolute address the image
// holds is relocated, and nothing else is touched.
TEST_F(DriverImage, EveryAbsoluteAddressHasABaseRelocation) {
  PeImage Rebased;
  ASSERT_EQ(Rebased.Load(DRIVER_IMAGE_REBASED), "");
  ASSERT_EQ(Image.File.size(), Rebased.File.size());
  ASSERT_NE(Image.ImageBase, Rebased.ImageBase);
  std::vector<uint32_t> Sites;
  ASSERT_EQ(Image.BaseRelocations(&Sites), "");

  std::vector<uint8_t> Relocated = Image.File;
  uint64_t Delta = Rebased.ImageBase - Image.ImageBase;
  for (uint32_t Rva : Sites) {
    int64_t Offset = Image.FileOffsetOf(Rva);
    ASSERT_GE(Offset, 0) << "relocation at RVA " << Rva << " outside the file's sections";
    uint64_t Value;
    memcpy(&Value, &Relocated[Offset], 8);
    Value += Delta;
    memcpy(&Relocated[Offset], &Value, 8);
  }
  for (const PeSection &Section : Image.Sections) {
    for (uint32_t Index = 0; Index < Section.RawSize; Index++) {
      size_t Offset = Section.RawOffset + Index;
      ASSERT_EQ(Relocated[Offset], Rebased.File[Offset])
          << Section.Name << "+" << Index << ": an absolute address without a base relocation";
    }
  }
}

// Nothing from a C library or compiler runtime, no static constructors, no
// unwinding or type information.
TEST_F(DriverImage, IsFreestanding) {
  for (const PeSection &Section : Image.Sections) {
    EXPECT_TRUE(Section.Name == ".text" || Section.Name == ".rdata" || Section.Name == ".data" ||
                Section.Name == ".reloc")
        << "unexpected section " << Section.Name;
  }
  std::regex Forbidden(R"(__chkstk|__security|__cxa|_Unwind|__gxx|__CxxFrame|\?\?_R|_purecall|atexit)");
  for (const MapSymbol &Symbol : ReadMapSymbols(DRIVER_IMAGE_MAP)) {
    EXPECT_NE(Symbol.Object.find(".obj"), std::string::npos) << Symbol.Name << " from " << Symbol.Object;
    EXPECT_EQ(Symbol.Object.find(':'), std::string::npos) << Symbol.Name << " from a library: " << Symbol.Object;
    EXPECT_FALSE(std::regex_search(Symbol.Name, Forbidden)) << Symbol.Name;
  }
}

TEST_F(DriverImage, StaysSmall) { EXPECT_LE(Image.File.size(), kMaxImageBytes); }

}  // namespace
