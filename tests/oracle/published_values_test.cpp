// Every UEFI and PI number the driver's headers declare, pinned to the value
// published for it, and the project's own records and limits pinned to the
// values the platform and the OS rely on. The right-hand values are written
// here by hand, never taken from the driver's headers: the simulated
// firmware compiles from those headers too, so a wrong constant there would
// be wrong on both sides of every other test.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <utility>

#include "capsule_header.h"
#include "capsule_update_protocol.h"
#include "core/runtime_environment.h"
#include "efi_tables.h"
#include "long_mode_buffer.h"
#include "persist/persistence.h"
#include "pi_dxe.h"
#include "platform_service.h"
#include "smm_communication.h"

namespace {

// Both values are 64 bits wide, so status codes, enumerators, offsets, sizes and truth values all
// fit one parameter type and one test body.
struct Pinned {
  // Points at a string literal, so it stays valid for as long as googletest keeps the parameter.
  const char *Name;
  uint64_t Driver;     // as the driver's headers have it
  uint64_t Published;  // written out here
};

// Googletest finds this by argument-dependent lookup, so it has to sit in the same namespace as
// Pinned. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const Pinned &Each, std::ostream *Out) { *Out << Each.Name; }

// A single suite instantiated many times. The first argument of each instantiation becomes a
// prefix of the test name, so it must differ from the others; within one group the names from
// NameOf must differ too.
class PublishedValue : public ::testing::TestWithParam<Pinned> {};

// Equality is the whole check. A failure message names the constant, so a new value needs no test
// of its own, just another entry in a list below.
TEST_P(PublishedValue, DriverHeaderHasThePublishedValue) {
  EXPECT_EQ(GetParam().Driver, GetParam().Published) << std::hex << GetParam().Name;
}

// Googletest accepts only letters, digits and underscores in a parameter name. That is why the
// macros below join record and field with an underscore instead of a dot.
std::string NameOf(const ::testing::TestParamInfo<Pinned> &Info) { return Info.param.Name; }

// The # operator takes the argument as written, before macro expansion, so PIN(EFI_PAGE_SIZE,
// 4096) is named EFI_PAGE_SIZE and not after its value. The argument must therefore be a plain
// identifier; expressions such as EFI_SIZE_TO_PAGES(1) are written out as Pinned with a name of
// their own. The cast lets enumerators and signed constants into the 64-bit field without a
// narrowing error.
#define PIN(Constant, Value) \
  Pinned { #Constant, static_cast < uint64_t>(Constant), Value }
// Offset of a member within a record, and the width of that member.
#define PIN_OFFSET(Record, Field, Value) \
  Pinned { #Record "_" #Field, offsetof(Record, Field), Value }
// Inside sizeof nothing is evaluated, so declval supplies a record without one being built. The
// suffix keeps the name apart from the offset of the same field: EFI_CAPSULE_HEADER_Flags is 20,
// EFI_CAPSULE_HEADER_Flags_Width is 4.
#define PIN_WIDTH(Record, Field, Value) \
  Pinned { #Record "_" #Field "_Width", sizeof(std::declval <Record>().Field), Value }
// The total size catches what offsets cannot: a field added after the last pinned one, a last
// field of the wrong width, or changed padding at the end.
#define PIN_SIZE(Type, Value) \
  Pinned { #Type "_Size", sizeof(Type), Value }

// An error is the top bit of a 64-bit status plus a small number: EFI_NOT_FOUND is that bit with
// 14 (0xE), EFI_NOT_STARTED with 19 (0x13). On a 32-bit build the bit would sit at position 31, so
// these values hold for 64-bit firmware.
INSTANTIATE_TEST_SUITE_P(
    StatusCodes, PublishedValue,
    ::testing::Values(PIN(EFI_ERROR_BIT, 0x8000000000000000ULL), PIN(EFI_SUCCESS, 0),
                      PIN(EFI_INVALID_PARAMETER, 0x8000000000000002ULL), PIN(EFI_UNSUPPORTED, 0x8000000000000003ULL),
                      PIN(EFI_BUFFER_TOO_SMALL, 0x8000000000000005ULL), PIN(EFI_DEVICE_ERROR, 0x8000000000000007ULL),
                      PIN(EFI_OUT_OF_RESOURCES, 0x8000000000000009ULL), PIN(EFI_NOT_FOUND, 0x800000000000000EULL),
                      PIN(EFI_NOT_STARTED, 0x8000000000000013ULL)),
    NameOf);

// The error test: the top bit alone decides; warnings (1 to 7) are not errors.
INSTANTIATE_TEST_SUITE_P(ErrorTest, PublishedValue,
                         ::testing::Values(Pinned{"Success", EFI_ERROR(0ULL), 0},
                                           Pinned{"WarnUnknownGlyph", EFI_ERROR(1ULL), 0},
                                           Pinned{"WarnStaleData", EFI_ERROR(5ULL), 0},
                                           Pinned{"WarnResetRequired", EFI_ERROR(7ULL), 0},
                                           Pinned{"HighestWarning", EFI_ERROR(0x7FFFFFFFFFFFFFFFULL), 0},
                                           Pinned{"TopBitAlone", EFI_ERROR(0x8000000000000000ULL), 1},
                                           Pinned{"LoadError", EFI_ERROR(0x8000000000000001ULL), 1}),
                         NameOf);

// The page count rounds up: 0 bytes take no page, 1 and 4096 take one, 4097 takes two, and
// 0x41000, the size of the persist buffer, is exactly 0x41 pages. The type sizes matter because
// these types cross the firmware interface: an enumeration of another width would shift the fields
// after it in a record, and a CHAR16 of 4 bytes would break every variable name.
INSTANTIATE_TEST_SUITE_P(PagesAndTypes, PublishedValue,
                         ::testing::Values(PIN(EFI_PAGE_SIZE, 4096), Pinned{"SizeToPages_0", EFI_SIZE_TO_PAGES(0), 0},
                                           Pinned{"SizeToPages_1", EFI_SIZE_TO_PAGES(1), 1},
                                           Pinned{"SizeToPages_4096", EFI_SIZE_TO_PAGES(4096), 1},
                                           Pinned{"SizeToPages_4097", EFI_SIZE_TO_PAGES(4097), 2},
                                           Pinned{"SizeToPages_0x41000", EFI_SIZE_TO_PAGES(0x41000), 0x41},
                                           PIN_SIZE(EFI_STATUS, 8), PIN_SIZE(UINTN, 8), PIN_SIZE(EFI_TPL, 8),
                                           PIN_SIZE(EFI_PHYSICAL_ADDRESS, 8), PIN_SIZE(EFI_VIRTUAL_ADDRESS, 8),
                                           PIN_SIZE(EFI_MEMORY_TYPE, 4), PIN_SIZE(EFI_ALLOCATE_TYPE, 4),
                                           PIN_SIZE(EFI_LOCATE_SEARCH_TYPE, 4), PIN_SIZE(EFI_INTERFACE_TYPE, 4),
                                           PIN_SIZE(EFI_RESET_TYPE, 4), PIN_SIZE(BOOLEAN, 1), PIN_SIZE(CHAR16, 2),
                                           PIN(TRUE, 1), PIN(FALSE, 0)),
                         NameOf);

// A higher number is a higher priority, so code at TPL_NOTIFY holds back notifications queued at
// TPL_CALLBACK. Swapping the two would still compile and run, but with the wrong code being held
// back.
INSTANTIATE_TEST_SUITE_P(TaskPriorityLevels, PublishedValue,
                         ::testing::Values(PIN(TPL_CALLBACK, 8), PIN(TPL_NOTIFY, 16)), NameOf);

// 0x60000202 contains the 0x200 of EVT_NOTIFY_SIGNAL, so the address-change event is a
// notify-signal event as well. Firmware recognises it by the complete value, so the remaining bits
// have to be right too.
INSTANTIATE_TEST_SUITE_P(EventTypes, PublishedValue,
                         ::testing::Values(PIN(EVT_NOTIFY_SIGNAL, 0x00000200),
                                           PIN(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, 0x60000202)),
                         NameOf);

// The values are positions in an enumeration, so one missing enumerator moves those after it. The
// gap at 8 is EfiUnusableMemory; were it left out, EfiACPIMemoryNVS would become 9, and areas
// meant to be kept would be requested as reclaimable memory.
INSTANTIATE_TEST_SUITE_P(MemoryTypes, PublishedValue,
                         ::testing::Values(PIN(EfiReservedMemoryType, 0), PIN(EfiLoaderCode, 1), PIN(EfiLoaderData, 2),
                                           PIN(EfiBootServicesCode, 3), PIN(EfiBootServicesData, 4),
                                           PIN(EfiRuntimeServicesCode, 5), PIN(EfiRuntimeServicesData, 6),
                                           PIN(EfiConventionalMemory, 7), PIN(EfiACPIReclaimMemory, 9),
                                           PIN(EfiACPIMemoryNVS, 10)),
                         NameOf);

// The type decides how *Memory is read on the way in: ignored for 0, an upper limit for 1, the
// exact start for 2. With 1 and 2 exchanged, a request below 4 GiB would ask for pages starting at
// 0xFFFFFFFF.
INSTANTIATE_TEST_SUITE_P(AllocationTypes, PublishedValue,
                         ::testing::Values(PIN(AllocateAnyPages, 0), PIN(AllocateMaxAddress, 1),
                                           PIN(AllocateAddress, 2)),
                         NameOf);

// ByRegisterNotify sits between the other two, so leaving it out would turn ByProtocol into 1 and
// make a search by protocol look for a registration instead. EFI_NATIVE_INTERFACE is the one
// interface type UEFI defines.
INSTANTIATE_TEST_SUITE_P(SearchAndInterfaceTypes, PublishedValue,
                         ::testing::Values(PIN(AllHandles, 0), PIN(ByRegisterNotify, 1), PIN(ByProtocol, 2),
                                           PIN(EFI_NATIVE_INTERFACE, 0)),
                         NameOf);

// These go to ResetSystem as bare numbers, so a shifted enumeration would go unnoticed until the
// machine did the wrong thing, such as powering off where a restart was meant.
INSTANTIATE_TEST_SUITE_P(ResetTypes, PublishedValue,
                         ::testing::Values(PIN(EfiResetCold, 0), PIN(EfiResetWarm, 1), PIN(EfiResetShutdown, 2)),
                         NameOf);

// Memory attribute bit, variable attributes, ConvertPointer dispositions
// (the optional-pointer bit; 0 and 4 the two the driver passes).
INSTANTIATE_TEST_SUITE_P(AttributeBits, PublishedValue,
                         ::testing::Values(PIN(EFI_MEMORY_RUNTIME, 0x8000000000000000ULL),
                                           PIN(EFI_VARIABLE_NON_VOLATILE, 1), PIN(EFI_VARIABLE_BOOTSERVICE_ACCESS, 2),
                                           PIN(EFI_VARIABLE_RUNTIME_ACCESS, 4),
                                           PIN(CAPSULE_LONG_MODE_BUFFER_ATTRIBUTES, 7), PIN(EFI_OPTIONAL_PTR, 1),
                                           PIN(CONVERT_REQUIRED_POINTER, 0), PIN(CONVERT_IMAGE_POINTER, 4)),
                         NameOf);

// The flags start at bit 16 because UEFI leaves the lower 16 bits to the individual capsule type.
// The combined value is the first two together: 0x10000 | 0x20000 = 0x30000. UEFI permits populate
// and initiate-reset only along with persist, so the combination is a valid request while populate
// alone is not.
INSTANTIATE_TEST_SUITE_P(CapsuleFlags, PublishedValue,
                         ::testing::Values(PIN(CAPSULE_FLAGS_PERSIST_ACROSS_RESET, 0x00010000),
                                           PIN(CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE, 0x00020000),
                                           PIN(CAPSULE_FLAGS_INITIATE_RESET, 0x00040000),
                                           PIN(CAPSULE_FLAGS_PERSIST_AND_POPULATE, 0x00030000)),
                         NameOf);

// The end marker is what stops a walk over the list. With a wrong value the walk would take the
// end HOB for an ordinary one and step past it into whatever memory follows.
INSTANTIATE_TEST_SUITE_P(HobTypes, PublishedValue,
                         ::testing::Values(PIN(EFI_HOB_TYPE_CPU, 0x0006), PIN(EFI_HOB_TYPE_END_OF_HOB_LIST, 0xFFFF)),
                         NameOf);

// The major version is in the upper 16 bits and the minor in the lower, so 2.00 is 0x20000. Later
// revisions are larger numbers, which lets a plain comparison ask for at least this one.
INSTANTIATE_TEST_SUITE_P(SystemTableRevision, PublishedValue,
                         ::testing::Values(PIN(EFI_2_00_SYSTEM_TABLE_REVISION, (2 << 16) | 0)), NameOf);

// Function codes, stage codes and the lock box command peers act on.
INSTANTIATE_TEST_SUITE_P(PeerCodes, PublishedValue,
                         ::testing::Values(PIN(PLATFORM_SERVICE_SAVE_CAPSULES, 0x30001),
                                           PIN(PLATFORM_SERVICE_FETCH_CAPSULES, 0x30002),
                                           PIN(CAPSULE_UPDATE_STAGE_BEGIN, 0), PIN(CAPSULE_UPDATE_STAGE_READY, 3),
                                           PIN(CAPSULE_UPDATE_STAGE_DONE, 9), PIN(LOCK_BOX_COMMAND_RESTORE, 3),
                                           PIN(LOCK_BOX_RESTORE_PARAMETER_SIZE, 48)),
                         NameOf);

// The fixed limits: the persist buffer, the selection, the long-mode stack,
// the address widths and where the resume context keeps what is reused.
INSTANTIATE_TEST_SUITE_P(FixedLimits, PublishedValue,
                         ::testing::Values(PIN(PERSIST_BUFFER_SIZE, 0x41000), PIN(MAX_PERSISTED_CAPSULES, 50),
                                           PIN(LONG_MODE_STACK_SIZE, 0x8000), PIN(DEFAULT_PHYSICAL_ADDRESS_BITS, 36),
                                           PIN(MAX_PHYSICAL_ADDRESS_BITS, 48),
                                           PIN(RESUME_CONTEXT_PAGE_TABLE_OFFSET, 16),
                                           PIN(RESUME_CONTEXT_STACK_BASE_OFFSET, 24),
                                           PIN(RESUME_CONTEXT_STACK_SIZE_OFFSET, 32)),
                         NameOf);

// Fields that end before an 8-byte boundary are where layouts go wrong. The memory descriptor's
// Type is 4 bytes wide, yet PhysicalStart is at 8, so 4 bytes of padding lie between; packed,
// every later field would move down by 4. The table header has no such gap: 8 bytes of signature,
// then 4 each for revision, size, CRC and a reserved word make 24.
INSTANTIATE_TEST_SUITE_P(
    BaseRecords, PublishedValue,
    ::testing::Values(PIN_SIZE(EFI_GUID, 16), PIN_OFFSET(EFI_GUID, Data2, 4), PIN_OFFSET(EFI_GUID, Data3, 6),
                      PIN_OFFSET(EFI_GUID, Data4, 8), PIN_SIZE(EFI_TABLE_HEADER, 24),
                      PIN_OFFSET(EFI_TABLE_HEADER, Revision, 8), PIN_WIDTH(EFI_TABLE_HEADER, Revision, 4),
                      PIN_OFFSET(EFI_TABLE_HEADER, HeaderSize, 12), PIN_OFFSET(EFI_TABLE_HEADER, CRC32, 16),
                      PIN_SIZE(EFI_MEMORY_DESCRIPTOR, 40), PIN_WIDTH(EFI_MEMORY_DESCRIPTOR, Type, 4),
                      PIN_OFFSET(EFI_MEMORY_DESCRIPTOR, PhysicalStart, 8),
                      PIN_OFFSET(EFI_MEMORY_DESCRIPTOR, VirtualStart, 16),
                      PIN_OFFSET(EFI_MEMORY_DESCRIPTOR, NumberOfPages, 24),
                      PIN_OFFSET(EFI_MEMORY_DESCRIPTOR, Attribute, 32), PIN_SIZE(EFI_CONFIGURATION_TABLE, 24),
                      PIN_OFFSET(EFI_CONFIGURATION_TABLE, VendorTable, 16)),
    NameOf);

// The first field after the 24-byte header is at 0x18. FirmwareRevision is a 32-bit value at 0x20,
// so padding brings ConsoleInHandle to 0x28. The table ends 8 bytes after ConfigurationTable: 0x70
// + 8 = 0x78.
INSTANTIATE_TEST_SUITE_P(
    SystemTable, PublishedValue,
    ::testing::Values(PIN_SIZE(EFI_SYSTEM_TABLE, 0x78), PIN_OFFSET(EFI_SYSTEM_TABLE, FirmwareVendor, 0x18),
                      PIN_OFFSET(EFI_SYSTEM_TABLE, FirmwareRevision, 0x20),
                      PIN_OFFSET(EFI_SYSTEM_TABLE, ConsoleInHandle, 0x28), PIN_OFFSET(EFI_SYSTEM_TABLE, ConIn, 0x30),
                      PIN_OFFSET(EFI_SYSTEM_TABLE, ConsoleOutHandle, 0x38), PIN_OFFSET(EFI_SYSTEM_TABLE, ConOut, 0x40),
                      PIN_OFFSET(EFI_SYSTEM_TABLE, StandardErrorHandle, 0x48),
                      PIN_OFFSET(EFI_SYSTEM_TABLE, StdErr, 0x50), PIN_OFFSET(EFI_SYSTEM_TABLE, RuntimeServices, 0x58),
                      PIN_OFFSET(EFI_SYSTEM_TABLE, BootServices, 0x60),
                      PIN_OFFSET(EFI_SYSTEM_TABLE, NumberOfTableEntries, 0x68),
                      PIN_OFFSET(EFI_SYSTEM_TABLE, ConfigurationTable, 0x70)),
    NameOf);

// Every slot, called or not: one slot too many or too few moves the rest.
INSTANTIATE_TEST_SUITE_P(
    BootServices, PublishedValue,
    ::testing::Values(
        PIN_OFFSET(EFI_BOOT_SERVICES, RaiseTPL, 0x18), PIN_OFFSET(EFI_BOOT_SERVICES, RestoreTPL, 0x20),
        PIN_OFFSET(EFI_BOOT_SERVICES, AllocatePages, 0x28), PIN_OFFSET(EFI_BOOT_SERVICES, FreePages, 0x30),
        PIN_OFFSET(EFI_BOOT_SERVICES, GetMemoryMap, 0x38), PIN_OFFSET(EFI_BOOT_SERVICES, AllocatePool, 0x40),
        PIN_OFFSET(EFI_BOOT_SERVICES, FreePool, 0x48), PIN_OFFSET(EFI_BOOT_SERVICES, CreateEvent, 0x50),
        PIN_OFFSET(EFI_BOOT_SERVICES, SetTimer, 0x58), PIN_OFFSET(EFI_BOOT_SERVICES, WaitForEvent, 0x60),
        PIN_OFFSET(EFI_BOOT_SERVICES, SignalEvent, 0x68), PIN_OFFSET(EFI_BOOT_SERVICES, CloseEvent, 0x70),
        PIN_OFFSET(EFI_BOOT_SERVICES, CheckEvent, 0x78), PIN_OFFSET(EFI_BOOT_SERVICES, InstallProtocolInterface, 0x80),
        PIN_OFFSET(EFI_BOOT_SERVICES, ReinstallProtocolInterface, 0x88),
        PIN_OFFSET(EFI_BOOT_SERVICES, UninstallProtocolInterface, 0x90),
        PIN_OFFSET(EFI_BOOT_SERVICES, HandleProtocol, 0x98), PIN_OFFSET(EFI_BOOT_SERVICES, Reserved, 0xA0),
        PIN_OFFSET(EFI_BOOT_SERVICES, RegisterProtocolNotify, 0xA8), PIN_OFFSET(EFI_BOOT_SERVICES, LocateHandle, 0xB0),
        PIN_OFFSET(EFI_BOOT_SERVICES, LocateDevicePath, 0xB8),
        PIN_OFFSET(EFI_BOOT_SERVICES, InstallConfigurationTable, 0xC0), PIN_OFFSET(EFI_BOOT_SERVICES, LoadImage, 0xC8),
        PIN_OFFSET(EFI_BOOT_SERVICES, StartImage, 0xD0), PIN_OFFSET(EFI_BOOT_SERVICES, Exit, 0xD8),
        PIN_OFFSET(EFI_BOOT_SERVICES, UnloadImage, 0xE0), PIN_OFFSET(EFI_BOOT_SERVICES, ExitBootServices, 0xE8),
        PIN_OFFSET(EFI_BOOT_SERVICES, GetNextMonotonicCount, 0xF0), PIN_OFFSET(EFI_BOOT_SERVICES, Stall, 0xF8),
        PIN_OFFSET(EFI_BOOT_SERVICES, SetWatchdogTimer, 0x100), PIN_OFFSET(EFI_BOOT_SERVICES, ConnectController, 0x108),
        PIN_OFFSET(EFI_BOOT_SERVICES, DisconnectController, 0x110), PIN_OFFSET(EFI_BOOT_SERVICES, OpenProtocol, 0x118),
        PIN_OFFSET(EFI_BOOT_SERVICES, CloseProtocol, 0x120),
        PIN_OFFSET(EFI_BOOT_SERVICES, OpenProtocolInformation, 0x128),
        PIN_OFFSET(EFI_BOOT_SERVICES, ProtocolsPerHandle, 0x130),
        PIN_OFFSET(EFI_BOOT_SERVICES, LocateHandleBuffer, 0x138), PIN_OFFSET(EFI_BOOT_SERVICES, LocateProtocol, 0x140),
        PIN_OFFSET(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces, 0x148),
        PIN_OFFSET(EFI_BOOT_SERVICES, UninstallMultipleProtocolInterfaces, 0x150),
        PIN_OFFSET(EFI_BOOT_SERVICES, CalculateCrc32, 0x158), PIN_OFFSET(EFI_BOOT_SERVICES, CopyMem, 0x160),
        PIN_OFFSET(EFI_BOOT_SERVICES, SetMem, 0x168), PIN_OFFSET(EFI_BOOT_SERVICES, CreateEventEx, 0x170),
        PIN_SIZE(EFI_BOOT_SERVICES, 0x178)),
    NameOf);

// Fourteen pointers of 8 bytes after the 24-byte header: 0x18 + 14 * 8 = 0x88. UpdateCapsule and
// the two slots after it belong to UEFI 2.00 and later, so a table of an older revision ends at
// 0x70 and must not be read there.
INSTANTIATE_TEST_SUITE_P(RuntimeServices, PublishedValue,
                         ::testing::Values(PIN_OFFSET(EFI_RUNTIME_SERVICES, GetTime, 0x18),
                                           PIN_OFFSET(EFI_RUNTIME_SERVICES, SetTime, 0x20),
                                           PIN_OFFSET(EFI_RUNTIME_SERVICES, GetWakeupTime, 0x28),
                                           PIN_OFFSET(EFI_RUNTIME_SERVICES, SetWakeupTime, 0x30),
                                           PIN_OFFSET(EFI_RUNTIME_SERVICES, SetVirtualAddressMap, 0x38),
                                           PIN_OFFSET(EFI_RUNTIME_SERVICES, ConvertPointer, 0x40),
                                           PIN_OFFSET(EFI_RUNTIME_SERVICES, GetVariable, 0x48),
                                           PIN_OFFSET(EFI_RUNTIME_SERVICES, GetNextVariableName, 0x50),
                                           PIN_OFFSET(EFI_RUNTIME_SERVICES, SetVariable, 0x58),
                                           PIN_OFFSET(EFI_RUNTIME_SERVICES, GetNextHighMonotonicCount, 0x60),
                                           PIN_OFFSET(EFI_RUNTIME_SERVICES, ResetSystem, 0x68),
                                           PIN_OFFSET(EFI_RUNTIME_SERVICES, UpdateCapsule, 0x70),
                                           PIN_OFFSET(EFI_RUNTIME_SERVICES, QueryCapsuleCapabilities, 0x78),
                                           PIN_OFFSET(EFI_RUNTIME_SERVICES, QueryVariableInfo, 0x80),
                                           PIN_SIZE(EFI_RUNTIME_SERVICES, 0x88)),
                         NameOf);

// Eighteen pointers after the header: 0x18 + 18 * 8 = 0xA8. As in the boot services, slots are
// pinned whether or not the driver calls them, since one dropped slot would turn a call to a later
// service into a call to its neighbour.
INSTANTIATE_TEST_SUITE_P(
    DxeServicesTable, PublishedValue,
    ::testing::Values(
        PIN_OFFSET(DXE_SERVICES, AddMemorySpace, 0x18), PIN_OFFSET(DXE_SERVICES, AllocateMemorySpace, 0x20),
        PIN_OFFSET(DXE_SERVICES, FreeMemorySpace, 0x28), PIN_OFFSET(DXE_SERVICES, RemoveMemorySpace, 0x30),
        PIN_OFFSET(DXE_SERVICES, GetMemorySpaceDescriptor, 0x38),
        PIN_OFFSET(DXE_SERVICES, SetMemorySpaceAttributes, 0x40), PIN_OFFSET(DXE_SERVICES, GetMemorySpaceMap, 0x48),
        PIN_OFFSET(DXE_SERVICES, AddIoSpace, 0x50), PIN_OFFSET(DXE_SERVICES, AllocateIoSpace, 0x58),
        PIN_OFFSET(DXE_SERVICES, FreeIoSpace, 0x60), PIN_OFFSET(DXE_SERVICES, RemoveIoSpace, 0x68),
        PIN_OFFSET(DXE_SERVICES, GetIoSpaceDescriptor, 0x70), PIN_OFFSET(DXE_SERVICES, GetIoSpaceMap, 0x78),
        PIN_OFFSET(DXE_SERVICES, Dispatch, 0x80), PIN_OFFSET(DXE_SERVICES, Schedule, 0x88),
        PIN_OFFSET(DXE_SERVICES, Trust, 0x90), PIN_OFFSET(DXE_SERVICES, ProcessFirmwareVolume, 0x98),
        PIN_OFFSET(DXE_SERVICES, SetMemorySpaceCapabilities, 0xA0), PIN_SIZE(DXE_SERVICES, 0xA8)),
    NameOf);

// A walk reads the type at 0 and the length at 2, both 16 bits wide, and steps ahead by the
// length. The address width is a single byte at 8 with SizeOfIoSpace right behind it at 9; read as
// 16 bits, a width of 39 with an I/O size of 16 would come out as 0x1027.
INSTANTIATE_TEST_SUITE_P(
    HobRecords, PublishedValue,
    ::testing::Values(PIN_SIZE(EFI_HOB_GENERIC_HEADER, 8), PIN_WIDTH(EFI_HOB_GENERIC_HEADER, HobType, 2),
                      PIN_OFFSET(EFI_HOB_GENERIC_HEADER, HobLength, 2), PIN_WIDTH(EFI_HOB_GENERIC_HEADER, HobLength, 2),
                      PIN_SIZE(EFI_HOB_CPU, 16), PIN_OFFSET(EFI_HOB_CPU, SizeOfMemorySpace, 8),
                      PIN_WIDTH(EFI_HOB_CPU, SizeOfMemorySpace, 1), PIN_OFFSET(EFI_HOB_CPU, SizeOfIoSpace, 9)),
    NameOf);

// Records peers read or write: the capsule header and group table the OS
// reads, the platform service's contexts, the lock box message, the
// long-mode record and the capsule update and communication interfaces.
INSTANTIATE_TEST_SUITE_P(
    CapsuleRecords, PublishedValue,
    ::testing::Values(PIN_SIZE(EFI_CAPSULE_HEADER, 28), PIN_OFFSET(EFI_CAPSULE_HEADER, HeaderSize, 16),
                      PIN_WIDTH(EFI_CAPSULE_HEADER, HeaderSize, 4), PIN_OFFSET(EFI_CAPSULE_HEADER, Flags, 20),
                      PIN_WIDTH(EFI_CAPSULE_HEADER, Flags, 4), PIN_OFFSET(EFI_CAPSULE_HEADER, CapsuleImageSize, 24),
                      PIN_WIDTH(EFI_CAPSULE_HEADER, CapsuleImageSize, 4), PIN_SIZE(CAPSULE_GROUP_TABLE, 12),
                      PIN_WIDTH(CAPSULE_GROUP_TABLE, CapsuleNumber, 4),
                      PIN_OFFSET(CAPSULE_GROUP_TABLE, CapsuleStart, 4),
                      PIN_WIDTH(CAPSULE_GROUP_TABLE, CapsuleStart, 8)),
    NameOf);

// The two contexts are not interchangeable. Saving also carries a physical address at 16, which
// pushes Status to 24, while fetching has Status at 16 already. In both, Size takes 4 bytes and
// Buffer starts at 8. Invoke at offset 0 means that the interface pointer leads straight to the
// function pointer.
INSTANTIATE_TEST_SUITE_P(
    PlatformServiceRecords, PublishedValue,
    ::testing::Values(PIN_OFFSET(PLATFORM_SERVICE_PROTOCOL, Invoke, 0), PIN_SIZE(SAVE_CAPSULES_CONTEXT, 32),
                      PIN_WIDTH(SAVE_CAPSULES_CONTEXT, Size, 4), PIN_OFFSET(SAVE_CAPSULES_CONTEXT, Reserved, 4),
                      PIN_OFFSET(SAVE_CAPSULES_CONTEXT, Buffer, 8),
                      PIN_OFFSET(SAVE_CAPSULES_CONTEXT, PhysicalBuffer, 16),
                      PIN_OFFSET(SAVE_CAPSULES_CONTEXT, Status, 24), PIN_SIZE(FETCH_CAPSULES_CONTEXT, 24),
                      PIN_WIDTH(FETCH_CAPSULES_CONTEXT, Size, 4), PIN_OFFSET(FETCH_CAPSULES_CONTEXT, Buffer, 8),
                      PIN_OFFSET(FETCH_CAPSULES_CONTEXT, Status, 16)),
    NameOf);

// The GUID and the 8-byte MessageLength form a 24-byte header, and the restore parameter from
// Command onwards fills the other 48: 24 + 48 = 72. That 48 is the value of
// LOCK_BOX_RESTORE_PARAMETER_SIZE, so a field added to the message has to change both. A
// MessageLength of 4 bytes would move Command to 20.
INSTANTIATE_TEST_SUITE_P(LockBoxRecords, PublishedValue,
                         ::testing::Values(PIN_OFFSET(EFI_SMM_COMMUNICATION_PROTOCOL, Communicate, 0),
                                           PIN_SIZE(LOCK_BOX_RESTORE_MESSAGE, 72),
                                           PIN_OFFSET(LOCK_BOX_RESTORE_MESSAGE, MessageLength, 16),
                                           PIN_WIDTH(LOCK_BOX_RESTORE_MESSAGE, MessageLength, 8),
                                           PIN_OFFSET(LOCK_BOX_RESTORE_MESSAGE, Command, 24),
                                           PIN_WIDTH(LOCK_BOX_RESTORE_MESSAGE, Command, 4),
                                           PIN_OFFSET(LOCK_BOX_RESTORE_MESSAGE, DataLength, 28),
                                           PIN_OFFSET(LOCK_BOX_RESTORE_MESSAGE, ReturnStatus, 32),
                                           PIN_OFFSET(LOCK_BOX_RESTORE_MESSAGE, Guid, 40),
                                           PIN_OFFSET(LOCK_BOX_RESTORE_MESSAGE, Buffer, 56),
                                           PIN_OFFSET(LOCK_BOX_RESTORE_MESSAGE, Length, 64)),
                         NameOf);

// Three 64-bit values without padding, 3 * 8 = 24 bytes. This is the data of the
// CapsuleLongModeBuffer variable, so field order and size are a format shared with whoever reads
// it.
INSTANTIATE_TEST_SUITE_P(LongModeRecord, PublishedValue,
                         ::testing::Values(PIN_SIZE(CAPSULE_LONG_MODE_BUFFER, 24),
                                           PIN_OFFSET(CAPSULE_LONG_MODE_BUFFER, PageTableBase, 0),
                                           PIN_OFFSET(CAPSULE_LONG_MODE_BUFFER, StackBase, 8),
                                           PIN_OFFSET(CAPSULE_LONG_MODE_BUFFER, StackSize, 16)),
                         NameOf);

// Four members are pinned, but their offsets also fix the room around them: 8 bytes stand before
// SetStage, and another 8 between QueryCapsules and SubmitCapsules. Removing what lies at 32 would
// bring SubmitCapsules down from 40, and callers built for this layout would then call through the
// wrong slot.
INSTANTIATE_TEST_SUITE_P(CapsuleUpdateInterface, PublishedValue,
                         ::testing::Values(PIN_OFFSET(CAPSULE_UPDATE_PROTOCOL, SetStage, 8),
                                           PIN_OFFSET(CAPSULE_UPDATE_PROTOCOL, Prepare, 16),
                                           PIN_OFFSET(CAPSULE_UPDATE_PROTOCOL, QueryCapsules, 24),
                                           PIN_OFFSET(CAPSULE_UPDATE_PROTOCOL, SubmitCapsules, 40)),
                         NameOf);

}  // namespace
