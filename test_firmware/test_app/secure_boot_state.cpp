/*
 * Turns the firmware's one-byte Secure Boot variables into a line of detail and a verdict, of
 * which LogSecureBootState logs only the text.
 */
#include "test_app/secure_boot_state.h"

#include "test_app/test_context.h"
#include "tf_guids.h"

UINT8 ReadGlobalByte(const CHAR16 *Name) {
  UINT8 Value = 0;
  UINTN Size = sizeof(Value);
  UINT32 Attributes = 0;
  EFI_STATUS Status = Test.RuntimeServices->GetVariable(Name, &EFI_GLOBAL_VARIABLE_GUID, &Attributes, &Size, &Value);
  // A variable that cannot be read becomes 0xFF, which prints as 255 and fails both the test for 1
  // and the test for 0.
  return EFI_ERROR(Status) || Size != sizeof(Value) ? VARIABLE_ABSENT : Value;
}

BOOLEAN DescribeSecureBoot(Line &Detail) {
  UINT8 SecureBoot = ReadGlobalByte(u"SecureBoot");
  UINT8 SetupMode = ReadGlobalByte(u"SetupMode");
  Detail.Text("SecureBoot ").Dec(SecureBoot).Text(" SetupMode ").Dec(SetupMode);
  return SecureBoot == 1 && SetupMode == 0;
}

VOID LogSecureBootState(VOID) {
  Line Detail;
  DescribeSecureBoot(Detail);
  Log(Line().Text("OBSERVED secure-boot ").Text(Detail.Get()));
}
