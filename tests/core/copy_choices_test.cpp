// The boot-time copy choices from given CPUID and XGETBV values. The register
// layouts are written here from the processor vendors' published CPUID and
// XCR0 descriptions, not taken from the driver.
#include <cpuid.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "core/copy_choices.h"
#include "driver_globals.h"

namespace {

constexpr uint32_t kAvx = 1u << 28;      // CPUID.1:ECX
// Says that the system has turned on extended state saving, without which XGETBV may not be
// executed.
constexpr uint32_t kOsxsave = 1u << 27;  // CPUID.1:ECX
constexpr uint32_t kErms = 1u << 9;      // CPUID.7.0:EBX
// Bits 0, 1 and 2, one for each register state the system saves.
constexpr uint64_t kX87 = 1, kSse = 2, kAvxState = 4;  // XCR0

// CPUID.1:EAX from the display family and model: base family up to 0xF,
// the rest of the family in the extended family field.
uint32_t Signature(uint32_t Family, uint32_t Model) {
  // Families below 0xF fit in the base field alone, so the extended field is 0 for them.
  uint32_t Base = Family < 0xF ? Family : 0xF;
  uint32_t Extended = Family < 0xF ? 0 : Family - 0xF;
  // Family 0x1A with model 1 has base 0xF and extended 0xB, giving 0x00B00F11; family 6 gives
  // 0x611. The final 1 is the stepping.
  return (Extended << 20) | ((Model >> 4) << 16) | (Base << 8) | ((Model & 0xF) << 4) | 1;
}

struct ChoiceCase {
  const char *Name;
  const char *Vendor;  // the 12 characters CPUID.0 returns in EBX, EDX, ECX
  uint32_t MaxLeaf;
  uint32_t Family;
  uint32_t Features;
  uint32_t ExtendedFeatures;
  uint64_t Xcr0;
  unsigned BootVectorBytes;
  bool ForwardStringCopies;
  bool AlignBackwardLoads;
};

void PrintTo(const ChoiceCase &Case, std::ostream *Out) { *Out << Case.Name; }

PROCESSOR_REPORT Report(const ChoiceCase &Case) {
  PROCESSOR_REPORT Values = {};
  Values.MaxLeaf = Case.MaxLeaf;
  // The report's vendor field has no terminator, so exactly 12 characters are copied and a case's
  // string must have at least that many.
  memcpy(Values.Vendor, Case.Vendor, 12);
  Values.Signature = Signature(Case.Family, 1);
  Values.Features = Case.Features;
  Values.ExtendedFeatures = Case.ExtendedFeatures;
  Values.Xcr0 = Case.Xcr0;
  return Values;
}

constexpr uint64_t kAllThree = kX87 | kSse | kAvxState;

const ChoiceCase kCases[] = {
    {"AvxEnabled", "GenuineIntel", 0x16, 6, kAvx | kOsxsave, kErms, kAllThree, 32, false, false},
    {"AvxWithoutOsxsave", "GenuineIntel", 0x16, 6, kAvx, kErms, kAllThree, 16, false, false},
    {"AvxWithXcr0Clear", "GenuineIntel", 0x16, 6, kAvx | kOsxsave, kErms, 0, 16, false, false},
    {"AvxStateNotInXcr0", "GenuineIntel", 0x16, 6, kAvx | kOsxsave, kErms, kX87 | kSse, 16, false, false},
    {"SseStateNotInXcr0", "GenuineIntel", 0x16, 6, kAvx | kOsxsave, kErms, kX87 | kAvxState, 16, false, false},
    {"OsxsaveWithoutAvx", "GenuineIntel", 0x16, 6, kOsxsave, kErms, kAllThree, 16, false, false},
    {"Family1AWithErms", "AuthenticAMD", 0x10, 0x1A, kAvx | kOsxsave, kErms, kAllThree, 32, true, true},
    {"Family1AWithErmsNoAvx", "AuthenticAMD", 0x10, 0x1A, 0, kErms, 0, 16, true, true},
    {"LaterFamilyWithErms", "AuthenticAMD", 0x10, 0x1B, kAvx | kOsxsave, kErms, kAllThree, 32, true, true},
    {"Family1AWithoutErms", "AuthenticAMD", 0x10, 0x1A, kAvx | kOsxsave, 0, kAllThree, 32, false, true},
    {"Family1AWithLeaf7Last", "AuthenticAMD", 7, 0x1A, kAvx | kOsxsave, kErms, kAllThree, 32, true, true},
    {"Family1AWithoutLeaf7", "AuthenticAMD", 6, 0x1A, kAvx | kOsxsave, kErms, kAllThree, 32, false, true},
    {"Family19WithErms", "AuthenticAMD", 0x10, 0x19, kAvx | kOsxsave, kErms, kAllThree, 32, false, false},
    {"QemuDefaultModel", "AuthenticAMD", 0xD, 0xF, 0, 0, 0, 16, false, false},
    {"OtherVendorFamily1A", "GenuineIntel", 0x16, 0x1A, kAvx | kOsxsave, kErms, kAllThree, 32, false, false},
    {"VendorOneLetterOff", "AuthenticAMd", 0x10, 0x1A, kAvx | kOsxsave, kErms, kAllThree, 32, false, false},
};

class CopyChoices : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(CopyChoices, FollowTheProcessorReport) {
  const ChoiceCase &Case = GetParam();
  PROCESSOR_REPORT Values = Report(Case);
  COPY_CHOICES Choices = ChooseCopies(&Values);
  EXPECT_EQ(Choices.BootVectorBytes, Case.BootVectorBytes);
  EXPECT_EQ(Choices.ForwardStringCopies != 0, Case.ForwardStringCopies);
  EXPECT_EQ(Choices.AlignBackwardLoads != 0, Case.AlignBackwardLoads);
}

INSTANTIATE_TEST_SUITE_P(Reports, CopyChoices, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ChoiceCase> &Info) { return std::string(Info.param.Name); });

// The report of the host's own processor holds what CPUID and XGETBV say,
// read here with the compiler's helpers.
TEST(ProcessorReport, HoldsTheHostsRegisters) {
  unsigned Eax, Ebx, Ecx, Edx;
  PROCESSOR_REPORT Values;
  // The pattern exposes fields that ReadProcessor leaves unwritten. With a zeroed report, a
  // skipped ExtendedFeatures or Xcr0 would pass on a processor where 0 is expected.
  memset(&Values, 0xA5, sizeof(Values));
  ReadProcessor(&Values);
  __cpuid(0, Eax, Ebx, Ecx, Edx);
  EXPECT_EQ(Values.MaxLeaf, Eax);
  // The vendor text is spread over the registers in the order EBX, EDX, ECX, not alphabetically.
  const uint32_t Vendor[3] = {Ebx, Edx, Ecx};
  EXPECT_EQ(memcmp(Values.Vendor, Vendor, sizeof(Vendor)), 0);
  __cpuid(1, Eax, Ebx, Ecx, Edx);
  EXPECT_EQ(Values.Signature, Eax);
  EXPECT_EQ(Values.Features, Ecx);
  // Stays 0 when leaf 7 does not exist, which is then the value the report must hold.
  unsigned Leaf7Ebx = 0;
  // Asking for a leaf above the maximum can return another leaf's data instead of zeros.
  if (Values.MaxLeaf >= 7) {
    __cpuid_count(7, 0, Eax, Leaf7Ebx, Ecx, Edx);
  }
  EXPECT_EQ(Values.ExtendedFeatures, Leaf7Ebx);
  uint64_t Xcr0 = 0;
  // XGETBV raises an invalid-opcode fault while OSXSAVE is clear. The bit is read from the report
  // because the leaf 7 query may have overwritten Ecx.
  if ((Values.Features & kOsxsave) != 0) {
    unsigned Low, High;
    // Register 0, chosen through ECX, is XCR0; its halves come back in EDX and EAX.
    __asm__("xgetbv" : "=a"(Low), "=d"(High) : "c"(0));
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
    Xcr0 = (static_cast<uint64_t>(High) << 32) | Low;
  }
  EXPECT_EQ(Values.Xcr0, Xcr0);
}

// The entry's call keeps the choice of the host's own report where the
// copies read it.
TEST(ChooseCopiesAtEntry, KeepsTheChoiceOfThisProcessorsReport) {
  PROCESSOR_REPORT Values;
  ReadProcessor(&Values);
  COPY_CHOICES Expected = ChooseCopies(&Values);
  memset(&DriverGlobals, 0, sizeof(DriverGlobals));
  ChooseCopiesAtEntry();
  EXPECT_EQ(DriverGlobals.BootVectorBytes, Expected.BootVectorBytes);
  EXPECT_EQ(DriverGlobals.ForwardStringCopies, Expected.ForwardStringCopies);
  EXPECT_EQ(DriverGlobals.AlignBackwardLoads, Expected.AlignBackwardLoads);
  memset(&DriverGlobals, 0, sizeof(DriverGlobals));
}

}  // namespace
