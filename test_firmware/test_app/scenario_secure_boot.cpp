// "secure-boot": the firmware enforces Secure Boot with the test's own keys
// (enrolled by the install boot): SecureBoot 1, SetupMode 0. The boot
// manager loaded the signed driver from Driver0000 and refused the copies
// that Driver0003 (unsigned) and Driver0004 (signed, then one byte changed)
// name. Each option must be in DriverOrder, and its file among the loaded
// images exactly when it is the signed one; LoadImage of the option's own
// device path must succeed for the signed file and give EFI_ACCESS_DENIED
// for the others, so the copies are there and refused for their signature,
// not missing. Both capsule entries of the runtime services table lie in
// the signed image.
#include "common/bytes.h"
#include "common/loaded_images.h"
#include "test_app/scenarios.h"
#include "test_app/secure_boot_state.h"
#include "test_app/test_context.h"
#include "tf_guids.h"

// A Driver#### record: the fixed part, a short description, a device path.
#define OPTION_LIMIT 512U
#define ORDER_LIMIT 16U

typedef struct {
  UINT16 Number;
  const char *Copy;
  BOOLEAN Signed;
} OPTION_CASE;

static const OPTION_CASE Cases[] = {
    {0, "signed", TRUE},
    {3, "unsigned", FALSE},
    {4, "one byte changed after signing", FALSE},
};

// The device path of load option DriverNNNN, inside Record; null when
// there is no such option.
static EFI_DEVICE_PATH_PROTOCOL *ReadOptionPath(const CHAR16 *Name, UINT8 (&Record)[OPTION_LIMIT]) {
  UINTN Size = sizeof(Record);
  UINT32 Attributes = 0;
  if (EFI_ERROR(Test.RuntimeServices->GetVariable(Name, &EFI_GLOBAL_VARIABLE_GUID, &Attributes, &Size, Record)) ||
      Size < sizeof(EFI_LOAD_OPTION_FIXED)) {
    return nullptr;
  }
  EFI_LOAD_OPTION_FIXED Fixed;
  CopyBytes(&Fixed, Record, sizeof(Fixed));
  UINTN Offset = sizeof(Fixed);
  // The description: UCS-2 up to and with its NUL.
  while (Offset + 2 <= Size && (Record[Offset] != 0 || Record[Offset + 1] != 0)) {
    Offset += 2;
  }
  Offset += 2;
  if (Offset + Fixed.FilePathListLength > Size || Fixed.FilePathListLength < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    return nullptr;
  }
  return (EFI_DEVICE_PATH_PROTOCOL *)(Record + Offset);
}

static BOOLEAN InDriverOrder(UINT16 Number) {
  UINT16 Order[ORDER_LIMIT];
  UINTN Size = sizeof(Order);
  UINT32 Attributes = 0;
  if (EFI_ERROR(
          Test.RuntimeServices->GetVariable(u"DriverOrder", &EFI_GLOBAL_VARIABLE_GUID, &Attributes, &Size, Order))) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < Size / sizeof(UINT16); Index++) {
    if (Order[Index] == Number) {
      return TRUE;
    }
  }
  return FALSE;
}

// LoadImage's status for Path; an image it made is unloaded again.
static EFI_STATUS TryLoad(EFI_DEVICE_PATH_PROTOCOL *Path) {
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = ((EFI_IMAGE_LOAD)Test.BootServices->LoadImage)(FALSE, Test.ImageHandle, Path, nullptr, 0, &Image);
  if (Image != nullptr) {
    ((EFI_IMAGE_UNLOAD)Test.BootServices->UnloadImage)(Image);
  }
  return Status;
}

static VOID CheckOption(const OPTION_CASE &Case) {
  CHAR16 Name[] = u"Driver0000";
  Name[9] = (CHAR16)(u'0' + Case.Number);
  UINT8 Record[OPTION_LIMIT];
  EFI_DEVICE_PATH_PROTOCOL *Path = ReadOptionPath(Name, Record);
  const CHAR16 *File = Path == nullptr ? nullptr : FilePathText(Path);
  Line Detail;
  Detail.Wide(Name).Text(" (").Text(Case.Copy).Text(")");
  if (File == nullptr) {
    Report("secure-boot", FALSE, Detail.Text(": no load option with a file path"));
    return;
  }
  BOOLEAN Ordered = InDriverOrder(Case.Number);
  BOOLEAN Loaded = FindImageByFileName(Test.BootServices, File).Handle != nullptr;
  EFI_STATUS Status = TryLoad(Path);
  Detail.Text(" ")
      .Wide(File)
      .Text(": in DriverOrder ")
      .Dec(Ordered)
      .Text(", loaded by the boot manager ")
      .Dec(Loaded)
      .Text(", LoadImage ")
      .Hex(Status);
  Report("secure-boot", Ordered && Loaded == Case.Signed && Status == (Case.Signed ? EFI_SUCCESS : EFI_ACCESS_DENIED),
         Detail);
}

static VOID DescribeOwner(const char *Service, UINT64 Address, const LOADED_IMAGE_ENTRY &Owner, Line &Detail) {
  const CHAR16 *File = Owner.Image == nullptr ? nullptr : FilePathText(Owner.Image->FilePath);
  Detail.Text(Service).Text(" ").Hex(Address).Text(" in ");
  if (File == nullptr) {
    Detail.Text("no loaded image with a file path");
  } else {
    Detail.Wide(File);
  }
}

static VOID CheckCapsuleEntries(VOID) {
  LOADED_IMAGE_ENTRY Driver = FindImageByFileName(Test.BootServices, u"\\EFI\\CAPSULE\\capsule-runtime.efi");
  UINT64 Update = (UINT64)(UINTN)Test.RuntimeServices->UpdateCapsule;
  UINT64 Query = (UINT64)(UINTN)Test.RuntimeServices->QueryCapsuleCapabilities;
  LOADED_IMAGE_ENTRY UpdateOwner = FindImageContaining(Test.BootServices, Update);
  LOADED_IMAGE_ENTRY QueryOwner = FindImageContaining(Test.BootServices, Query);
  Line Detail;
  DescribeOwner("UpdateCapsule", Update, UpdateOwner, Detail);
  DescribeOwner(", QueryCapsuleCapabilities", Query, QueryOwner, Detail);
  Report("secure-boot",
         Driver.Handle != nullptr && UpdateOwner.Handle == Driver.Handle && QueryOwner.Handle == Driver.Handle, Detail);
}

VOID RunSecureBoot(VOID) {
  Line State;
  Report("secure-boot", DescribeSecureBoot(State), State);
  CheckCapsuleEntries();
  for (const OPTION_CASE &Case : Cases) {
    CheckOption(Case);
  }
}
