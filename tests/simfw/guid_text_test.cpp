// Every GUID the driver uses against its text form, parsed into the
// mixed-endian layout: the first three groups little-endian, the rest as
// written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "guids.h"
#include "simfw/named_cases.h"

namespace {

// Value is a reference, so copying a case copies no GUID bytes, and the test compares the very
// object named in kGuids.
struct GuidCase {
  const char *Name;
  const EFI_GUID &Value;
  const char *Text;
};

// Gtest finds this by argument-dependent lookup, so it has to stay in the namespace of GuidCase.
void PrintTo(const GuidCase &Case, std::ostream *Out) { *Out << Case.Text; }

// Parses the group as one number and emits its bytes from the lowest up, one for every two digits:
// "C285" becomes 85 C2.
void AppendLittleEndian(std::string &Bytes, const std::string &Hex) {
  unsigned long long Value = std::stoull(Hex, nullptr, 16);
  for (size_t Index = 0; Index < Hex.size() / 2; Index++) Bytes.push_back(static_cast<char>(Value >> (8 * Index)));
}

// Converts each pair of digits on its own, which keeps the order of the text: "A3B0" becomes A3
// B0. Hex needs an even number of digits, or the last one would be taken as a whole byte.
void AppendAsWritten(std::string &Bytes, const std::string &Hex) {
  for (size_t Index = 0; Index < Hex.size(); Index += 2) {
    Bytes.push_back(static_cast<char>(std::stoul(Hex.substr(Index, 2), nullptr, 16)));
  }
}

// The offsets step over the dashes at 8, 13, 18 and 23, and the groups give 4 + 2 + 2 + 2 + 6 = 16
// bytes. A wrong length is only recorded as a failure and parsing goes on, so a text that ends
// before a group's offset makes substr throw.
std::string ParseGuidText(const std::string &Text) {
  EXPECT_EQ(Text.size(), 36u) << Text;
  std::string Bytes;
  AppendLittleEndian(Bytes, Text.substr(0, 8));
  AppendLittleEndian(Bytes, Text.substr(9, 4));
  AppendLittleEndian(Bytes, Text.substr(14, 4));
  AppendAsWritten(Bytes, Text.substr(19, 4));
  AppendAsWritten(Bytes, Text.substr(24, 12));
  return Bytes;
}

// Name is what a failed comparison prints, so it should match the constant beside it. A GUID
// without a row here is not checked by this test.
const GuidCase kGuids[] = {
    {"CAPSULE_VARIABLE_GUID", CAPSULE_VARIABLE_GUID, "711C703F-C285-4B10-A3B0-36ECBD3C8BE2"},
    {"SCRATCH_VARIABLE_GUID", SCRATCH_VARIABLE_GUID, "67C3208E-4FCB-498F-9729-0760BB4109A7"},
    {"PLATFORM_SERVICE_PROTOCOL_GUID", PLATFORM_SERVICE_PROTOCOL_GUID, "589F4B42-A905-11E0-8264-0800200C9A66"},
    {"CAPSULE_UPDATE_PROTOCOL_GUID", CAPSULE_UPDATE_PROTOCOL_GUID, "1C2B04A1-2C42-4D3B-D080-6A65335005E4"},
    {"EFI_CAPSULE_ARCH_PROTOCOL_GUID", EFI_CAPSULE_ARCH_PROTOCOL_GUID, "5053697E-2CBC-4819-90D9-0580DEEE5754"},
    {"DXE_SERVICES_TABLE_GUID", DXE_SERVICES_TABLE_GUID, "05AD34BA-6F02-4214-952E-4DA0398E2BB9"},
    {"HOB_LIST_GUID", HOB_LIST_GUID, "7739F24C-93D7-11D4-9A3A-0090273FC14D"},
    {"EFI_EVENT_GROUP_EXIT_BOOT_SERVICES", EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, "27ABF055-B1B8-4C26-8048-748F37BAA2DF"},
    {"EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE", EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE,
     "13FA7698-C831-49C7-87EA-8F43FCC25196"},
    {"EFI_EVENT_GROUP_READY_TO_BOOT", EFI_EVENT_GROUP_READY_TO_BOOT, "7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B"},
    {"EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID", EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID,
     "60FF8964-E906-41D0-AFED-F241E974E08E"},
    {"EFI_SMM_COMMUNICATION_PROTOCOL_GUID", EFI_SMM_COMMUNICATION_PROTOCOL_GUID,
     "C68ED8E2-9DC6-4CBD-9D94-DB65ACC5C332"},
    {"LOCK_BOX_COMMUNICATION_GUID", LOCK_BOX_COMMUNICATION_GUID, "2A3CFEBD-27E8-4D0A-8B79-D688C2A3E1C0"},
    {"RESUME_CONTEXT_ADDRESS_GUID", RESUME_CONTEXT_ADDRESS_GUID, "AF9FFD67-EC10-488A-9DFC-6CBF5EE22C2E"},
    {"RESUME_CONTEXT_GUID", RESUME_CONTEXT_GUID, "0EF98D3A-3E33-497A-A401-77BE3EB74F38"},
};

class GuidTextTest : public ::testing::TestWithParam<GuidCase> {};

TEST_P(GuidTextTest, BytesMatchTextForm) {
  std::string Expected = ParseGuidText(GetParam().Text);
  // This has to stop the test rather than just record a failure, because the memcmp below reads
  // sizeof(EFI_GUID) bytes from Expected.
  ASSERT_EQ(Expected.size(), sizeof(EFI_GUID));
  EXPECT_EQ(std::memcmp(Expected.data(), &GetParam().Value, sizeof(EFI_GUID)), 0) << GetParam().Name;
}

INSTANTIATE_TEST_SUITE_P(DriverGuids, GuidTextTest, ::testing::ValuesIn(kGuids),
                         simfw::CaseName());

}  // namespace
