#include "test_app/enrol_keys.h"

#include "common/fw_cfg.h"
#include "test_app/secure_boot_state.h"
#include "test_app/test_context.h"
#include "tf_guids.h"

// Non-volatile, boot and runtime access, time-based authenticated write.
#define KEY_VARIABLE_ATTRIBUTES                                                                \
  (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS | \
   EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)
// An .auth file holds one certificate and one signature: a few KiB.
#define AUTH_FILE_LIMIT 0x4000U

typedef struct {
  const char *FwCfgName;
  const CHAR16 *Variable;
  const EFI_GUID *Vendor;
} KEY_VARIABLE;

// In this order: writing PK ends setup mode, after which db and KEK would
// need signatures by the new keys' owners.
static const KEY_VARIABLE Keys[] = {
    {"opt/capsule-test/db.auth", u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID},
    {"opt/capsule-test/KEK.auth", u"KEK", &EFI_GLOBAL_VARIABLE_GUID},
    {"opt/capsule-test/PK.auth", u"PK", &EFI_GLOBAL_VARIABLE_GUID},
};

BOOLEAN SecureBootKeysGiven(VOID) { return FwCfgFileSize(Keys[0].FwCfgName) > 0; }

static EFI_STATUS EnrolKey(const KEY_VARIABLE &Key, UINT8 *Buffer) {
  UINTN Size = FwCfgFileSize(Key.FwCfgName);
  if (Size == 0 || !ReadFwCfgBytes(Key.FwCfgName, Buffer, AUTH_FILE_LIMIT)) {
    return EFI_NOT_FOUND;
  }
  return Test.RuntimeServices->SetVariable(Key.Variable, Key.Vendor, KEY_VARIABLE_ATTRIBUTES, Size, Buffer);
}

VOID EnrolSecureBootKeys(VOID) {
  Line Detail;
  UINT8 SetupModeBefore = ReadGlobalByte(u"SetupMode");
  Detail.Text("SetupMode before ").Dec(SetupModeBefore).Text(";");
  UINT8 *Buffer = (UINT8 *)AllocateZeroed(AUTH_FILE_LIMIT);
  BOOLEAN Written = Buffer != nullptr;
  for (const KEY_VARIABLE &Key : Keys) {
    EFI_STATUS Status = Buffer == nullptr ? EFI_OUT_OF_RESOURCES : EnrolKey(Key, Buffer);
    Detail.Text(" ").Wide(Key.Variable).Text(" ").Hex(Status);
    Written = Written && !EFI_ERROR(Status);
  }
  if (Buffer != nullptr) {
    Test.BootServices->FreePool(Buffer);
  }
  Detail.Text("; then ");
  BOOLEAN On = DescribeSecureBoot(Detail);
  Report("install", SetupModeBefore == 1 && Written && On, Line().Text("keys enrolled: ").Text(Detail.Get()));
}
