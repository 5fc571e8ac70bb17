// "CapsuleLongModeBuffer" as published by the ready-to-lock handler that the
// driver entry registers: the resume context's resources when the lock box
// gives them back, else fresh ACPI NVS areas below 4 GiB.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "longmode/long_mode.h"
#include "message_bytes.h"
#include "simfw/fixture.h"
#include "simfw/named_cases.h"

using namespace simfw;

namespace {

using namespace longmode_test;

// 711C703F-C285-4B10-A3B0-36ECBD3C8BE2
const EFI_GUID kVariableVendor =
    GuidFrom({0x3F, 0x70, 0x1C, 0x71, 0x85, 0xC2, 0x10, 0x4B, 0xA3, 0xB0, 0x36, 0xEC, 0xBD, 0x3C, 0x8B, 0xE2});
// 60FF8964-E906-41D0-AFED-F241E974E08E
const EFI_GUID kReadyToLockGuid =
    GuidFrom({0x64, 0x89, 0xFF, 0x60, 0x06, 0xE9, 0xD0, 0x41, 0xAF, 0xED, 0xF2, 0x41, 0xE9, 0x74, 0xE0, 0x8E});
// AF9FFD67-EC10-488A-9DFC-6CBF5EE22C2E
const GuidBytes kContextAddressBytes = {0x67, 0xFD, 0x9F, 0xAF, 0x10, 0xEC, 0x8A, 0x48,
                                        0x9D, 0xFC, 0x6C, 0xBF, 0x5E, 0xE2, 0x2C, 0x2E};
// 0EF98D3A-3E33-497A-A401-77BE3EB74F38
const GuidBytes kContextBytes = {0x3A, 0x8D, 0xF9, 0x0E, 0x33, 0x3E, 0x7A, 0x49,
                                 0xA4, 0x01, 0x77, 0xBE, 0x3E, 0xB7, 0x4F, 0x38};
// The raw arrays stay beside these: the EFI_GUID form keys the lock box's entries and answers,
// while the bytes go into the request that RestoreMessage expects.
const EFI_GUID kContextAddressEntry = GuidFrom(kContextAddressBytes);
const EFI_GUID kContextEntry = GuidFrom(kContextBytes);

const std::u16string kVariableName = u"CapsuleLongModeBuffer";
// An inclusive limit, the last byte below 4 GiB: AllocateMaxAddress takes *Memory as the highest
// address the area may reach.
constexpr uint64_t kBelow4G = 0xFFFFFFFFULL;
// 8 pages of 4096 bytes are 0x8000 bytes, the stack size the fresh record must carry.
constexpr uint64_t kStackPages = 8;
constexpr EFI_STATUS kAccessDenied = 0x800000000000000FULL;

// A resume context whose three reused fields (offsets 16, 24, 32) differ in
// every byte from each other and from the decoys around them.
const Bytes kResumeContext = {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7,
                              0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF,  //
                              0x00, 0x50, 0x62, 0x71, 0x00, 0x00, 0x00, 0x00,  // page tables
                              0x00, 0xC0, 0xB4, 0xA5, 0x00, 0x00, 0x00, 0x00,  // stack base
                              0x45, 0x23, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,  // stack size
                              0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7};

class LongModeBuffer : public DriverTest {
 protected:
  // The resume context in memory and both lock box entries about it. The
  // context is then scrambled, so its fields are right only after the
  // in-place restore.
  LockBoxProvider &SaveResumeContext() {
    LockBoxProvider &LockBox = fw.InstallSmmCommunication();
    std::memcpy(Context, kResumeContext.data(), kResumeContext.size());
    // The first lock box entry holds this address, not the context. Context and ContextAddress are
    // fixture members, so both are still alive when the driver restores through them.
    ContextAddress = reinterpret_cast<uint64_t>(Context);
    LockBox.Save(kContextAddressEntry, &ContextAddress, sizeof(ContextAddress));
    LockBox.Save(kContextEntry, Context, kResumeContext.size());
    // The context fills 48 of the 56 bytes and the scramble covers them all. A driver that read
    // the fields without the in-place restore would publish 0x3C3C3C3C3C3C3C3C for each.
    std::memset(Context, 0x3C, sizeof(Context));
    return LockBox;
  }

  // The ready-to-lock event, as registered for the protocol's arrival.
  EFI_EVENT ReadyToLockEvent() const {
    // Taken from the log rather than from DriverGlobals, whose event field is null again once the
    // handler has closed the event.
    for (const CallRecord &Call : fw.log.Named("RegisterProtocolNotify")) {
      if (Call.GuidArg(0) == kReadyToLockGuid) return reinterpret_cast<EFI_EVENT>(Call.Args[1]);
    }
    // A fatal assertion needs a function returning void, so this marks the test as failed and
    // hands back null.
    ADD_FAILURE() << "no notification registered for the ready-to-lock protocol";
    return nullptr;
  }

  void ExpectEventClosed() const {
    EFI_EVENT Event = ReadyToLockEvent();
    EXPECT_FALSE(fw.events.IsOpen(Event));
    if (InternalsVisible()) EXPECT_EQ(DriverGlobals.SmmReadyToLockEvent, nullptr);
    size_t Closes = 0;
    for (const CallRecord &Call : fw.log.Named("CloseEvent")) {
      Closes += Call.Args[0] == reinterpret_cast<uint64_t>(Event);
    }
    EXPECT_EQ(Closes, 1u);
  }

  // Matches by name only, so a write under a wrong vendor still turns up and fails the vendor
  // check. Writes the firmware refused are in the log as well, with their status.
  std::vector<CallRecord> WritesOfTheVariable() const {
    std::vector<CallRecord> Writes;
    for (const CallRecord &Call : fw.log.Named("SetVariable")) {
      if (Call.TextArg(0) == kVariableName) Writes.push_back(Call);
    }
    return Writes;
  }

  // The one write of the variable: name, vendor, attributes 7, 24 bytes.
  void ExpectPublished(const Bytes &Record) const {
    std::vector<CallRecord> Writes = WritesOfTheVariable();
    // A fatal failure here leaves this helper but not the test that called it, which goes on to
    // its next check.
    ASSERT_EQ(Writes.size(), 1u);
    EXPECT_EQ(Writes[0].GuidArg(1), kVariableVendor);
    // 7 is non-volatile (1), boot service access (2) and runtime access (4) together.
    EXPECT_EQ(Writes[0].Args[2], 7u);
    EXPECT_EQ(Writes[0].Args[3], 24u);
    EXPECT_EQ(Writes[0].Bytes, Record);
    // The log shows what the driver passed; the store shows what remained after the call. Both
    // have to agree with the record.
    std::optional<StoredVariable> Stored = fw.variables.Find(kVariableName, kVariableVendor);
    ASSERT_TRUE(Stored.has_value());
    EXPECT_EQ(Stored->Attributes, 7u);
    EXPECT_EQ(Stored->Data, Record);
  }

  // Requests in call order, failed ones included. Args[1] is the memory type, which keeps
  // allocations of other types out of the count.
  std::vector<CallRecord> NvsPageRequests() const {
    std::vector<CallRecord> Requests;
    for (const CallRecord &Call : fw.log.Named("AllocatePages")) {
      if (Call.Args[1] == EfiACPIMemoryNVS) Requests.push_back(Call);
    }
    return Requests;
  }

  // What is still allocated now, unlike the requests above: an area that was freed again does not
  // appear.
  std::vector<Allocation> NvsAreas() const {
    std::vector<Allocation> Areas;
    for (const Allocation &Each : fw.memory.Allocations()) {
      if (Each.Type == EfiACPIMemoryNVS) Areas.push_back(Each);
    }
    return Areas;
  }

  // Page by page: the 48-bit area is a little over 1 GiB.
  static bool ReadsZero(uint64_t Address, uint64_t Size) {
    static const uint8_t Zero[EFI_PAGE_SIZE] = {};
    const uint8_t *Area = reinterpret_cast<const uint8_t *>(Address);
    for (uint64_t Offset = 0; Offset < Size; Offset += EFI_PAGE_SIZE) {
      // The minimum keeps the last comparison inside the area: 5000 bytes would be compared as
      // 4096 and then 904.
      if (std::memcmp(Area + Offset, Zero, std::min<uint64_t>(EFI_PAGE_SIZE, Size - Offset)) != 0) return false;
    }
    return true;
  }

  // A page-table area of TablePages pages and an 8-page stack, asked for in
  // that order below 4 GiB, zeroed, kept, and named by the variable.
  void ExpectFreshResources(uint64_t TablePages) const {
    std::vector<CallRecord> Requests = NvsPageRequests();
    ASSERT_EQ(Requests.size(), 2u);
    // Compared by position, so a driver that asked for the stack first would fail on both page
    // counts.
    uint64_t Pages[] = {TablePages, kStackPages};
    for (size_t Index = 0; Index < 2; Index++) {
      SCOPED_TRACE(Index == 0 ? "page tables" : "stack");
      EXPECT_EQ(Requests[Index].Args[0], AllocateMaxAddress);
      EXPECT_EQ(Requests[Index].Args[2], Pages[Index]);
      EXPECT_EQ(Requests[Index].Args[4], kBelow4G);  // *Memory on the way in
      EXPECT_EQ(Requests[Index].Status, EFI_SUCCESS);
    }
    ASSERT_EQ(WritesOfTheVariable().size(), 1u);
    Bytes Record = WritesOfTheVariable()[0].Bytes;
    ASSERT_EQ(Record.size(), 24u);
    // The allocator picks the addresses, so the test reads them from the record and then holds
    // them against the live allocations.
    uint64_t Tables = ReadLe64(Record, 0);
    uint64_t Stack = ReadLe64(Record, 8);

    std::vector<Allocation> Areas = NvsAreas();
    ASSERT_EQ(Areas.size(), 2u);
    for (const Allocation &Area : Areas) {
      // Two live areas cannot share an address, so when both pass, the record names both of them,
      // one as page tables and one as stack.
      EXPECT_TRUE(Area.Address == Tables || Area.Address == Stack) << std::hex << Area.Address;
      // The size follows from the role: 514 table pages are 2105344 bytes, the stack 32768.
      uint64_t Size = Area.Address == Tables ? TablePages * EFI_PAGE_SIZE : kStackPages * EFI_PAGE_SIZE;
      EXPECT_EQ(Area.Size, Size);
      // Minus 1 gives the last byte of the area, so one that ends exactly at 4 GiB still passes.
      EXPECT_LE(Area.Address + Area.Size - 1, kBelow4G);
      EXPECT_TRUE(ReadsZero(Area.Address, Area.Size)) << std::hex << Area.Address;
    }
    // Both addresses were read from the record itself, so what this comparison adds is the stack
    // size, 0x8000 in little-endian order.
    Bytes Expected;
    PutLe64(Expected, Tables);
    PutLe64(Expected, Stack);
    Append(Expected, {0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    ExpectPublished(Expected);
    EXPECT_EQ(fw.log.Count("FreePages"), 0u);
  }

  // 48 bytes are used for the context, at an 8-byte boundary as its 64-bit fields need.
  alignas(8) uint8_t Context[56] = {};
  uint64_t ContextAddress = 0;
};

TEST_F(LongModeBuffer, ReusesTheResumeContextWhenTheLockBoxGivesItBack) {
  SaveResumeContext();
  fw.InstallSmmReadyToLock();
  ASSERT_EQ(RunDriverEntry(), EFI_SUCCESS);

  std::vector<CallRecord> Sent = fw.log.Named("SmmCommunication.Communicate");
  ASSERT_EQ(Sent.size(), 2u);
  // First the context's address into an 8-byte local, then the context
  // itself back to where it was saved from.
  uint64_t Local = ReadLe64(Sent[0].Bytes, 56);
  // The destination lies at offset 56, after 16 bytes of header GUID, 8 of message length, 4 of
  // command, 4 of data length, 8 of status and 16 of entry GUID. The driver's local has no
  // predictable address, so it is read back and must merely be nonzero.
  EXPECT_NE(Local, 0u);
  EXPECT_EQ(Sent[0].Bytes, RestoreMessage(kContextAddressBytes, Local, 8));
  EXPECT_EQ(Sent[1].Bytes, RestoreMessage(kContextBytes, 0, 0));
  EXPECT_EQ(Sent[0].Args[3], 72u);
  EXPECT_EQ(Sent[1].Args[3], 72u);

  // Bytes 16 to 39 of the saved context: page tables 0x71625000, stack base 0xA5B4C000, stack size
  // 0x12345. That size differs from the fresh stack's 0x8000, so a driver that put in its own
  // constant would fail.
  ExpectPublished({0x00, 0x50, 0x62, 0x71, 0x00, 0x00, 0x00, 0x00,  //
                   0x00, 0xC0, 0xB4, 0xA5, 0x00, 0x00, 0x00, 0x00,  //
                   0x45, 0x23, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
  // Nothing requested and nothing held: an area reserved first and freed later would still show
  // among the requests.
  EXPECT_TRUE(NvsPageRequests().empty());
  EXPECT_TRUE(NvsAreas().empty());
  ExpectEventClosed();

  // Keeps the log's order but drops unrelated calls, so the driver may make others in between.
  std::vector<std::string> Order;
  for (const std::string &Name : fw.log.Names()) {
    if (Name == "SmmCommunication.Communicate" || Name == "SetVariable" || Name == "CloseEvent") Order.push_back(Name);
  }
  EXPECT_THAT(Order, ::testing::ElementsAre("SmmCommunication.Communicate", "SmmCommunication.Communicate",
                                            "SetVariable", "CloseEvent"));
}

// Arrange spoils the lock box after SaveResumeContext has filled it. It is a plain function
// pointer, which lambdas without captures convert to, and is null just where SmmCommunication is
// false and it is not called.
struct FallbackCase {
  const char *Name;
  bool SmmCommunication;
  void (*Arrange)(LockBoxProvider &LockBox, uint64_t ContextAddress);
  int Requests;  // restore requests sent, or -1 when either count is right
};

PRINT_CASE_BY_NAME(FallbackCase)

class LongModeBufferFallback : public LongModeBuffer, public ::testing::WithParamInterface<FallbackCase> {};

// Whatever keeps the context from coming back, the record names fresh areas
// (the default firmware's CPU has 39 address bits: 514 pages).
TEST_P(LongModeBufferFallback, ReservesFreshResources) {
  if (GetParam().SmmCommunication) {
    LockBoxProvider &LockBox = SaveResumeContext();
    GetParam().Arrange(LockBox, ContextAddress);
  }
  // With the protocol present beforehand the handler runs during the entry, so the lock box has to
  // be arranged by now.
  fw.InstallSmmReadyToLock();
  ASSERT_EQ(RunDriverEntry(), EFI_SUCCESS);

  ExpectFreshResources(514);
  if (GetParam().Requests >= 0) {
    EXPECT_EQ(fw.log.Count("SmmCommunication.Communicate"), static_cast<size_t>(GetParam().Requests));
  }
  ExpectEventClosed();
}

INSTANTIATE_TEST_SUITE_P(
    LockBox, LongModeBufferFallback,
    ::testing::Values(FallbackCase{"InPlaceRestoreRefused", true,
                                   [](LockBoxProvider &LockBox, uint64_t) {
                                     // The address request is still served, so the driver gets as
                                     // far as the second request before it falls back.
                                     LockBox.Answers[kContextEntry] = LockBoxAnswer::Refusing(kAccessDenied);
                                   },
                                   2},
                      FallbackCase{"ContextEntryMissing", true,
                                   [](LockBoxProvider &LockBox, uint64_t) { LockBox.Entries.erase(kContextEntry); }, 2},
                      FallbackCase{
                          "AddressEntryMissing", true,
                          [](LockBoxProvider &LockBox, uint64_t) { LockBox.Entries.erase(kContextAddressEntry); }, 1},
                      FallbackCase{"AddressRequestUnanswered", true,
                                   [](LockBoxProvider &LockBox, uint64_t) {
                                     // The status stays at the all-ones value the request was sent
                                     // with. Its top bit is set, so it reads as an error and no
                                     // second request follows.
                                     LockBox.Answers[kContextAddressEntry] = LockBoxAnswer::Ignoring();
                                   },
                                   1},
                      FallbackCase{"AddressRequestSucceedsWithoutWritingIt", true,
                                   [](LockBoxProvider &LockBox, uint64_t) {
                                     // Success and a length of 8, yet no byte written: the
                                     // driver's local keeps whatever it held before the request.
                                     LockBox.Answers[kContextAddressEntry] = LockBoxAnswer::Answering(8, Bytes());
                                   },
                                   -1},
                      FallbackCase{"AddressZero", true,
                                   [](LockBoxProvider &LockBox, uint64_t) {
                                     // Eight zero bytes arrive with success, so neither status nor
                                     // length gives the null address away.
                                     LockBox.Answers[kContextAddressEntry] = LockBoxAnswer::Answering(8, Bytes(8, 0));
                                   },
                                   -1},
                      // The right address, but the lock box says it wrote only 4 bytes.
                      FallbackCase{"AddressShorterThan8Bytes", true,
                                   [](LockBoxProvider &LockBox, uint64_t Address) {
                                     // All eight bytes are written and correct, which leaves the
                                     // reported length of 4 as the one reason to reject the
                                     // address.
                                     Bytes Written;
                                     PutLe64(Written, Address);
                                     LockBox.Answers[kContextAddressEntry] = LockBoxAnswer::Answering(4, Written);
                                   },
                                   -1},
                      FallbackCase{"NoSmmCommunication", false, nullptr, 0}),
    simfw::CaseName());

// A page directory maps 1 GiB, so 36 bits (64 GiB) need 64 directories, one directory-pointer page
// and one top page: 66.
struct SizingCase {
  const char *Name;
  std::optional<Bytes> Hobs;  // none: no HOB list at all
  uint64_t TablePages;
};

PRINT_CASE_BY_NAME(SizingCase)

class LongModeBufferSizing : public LongModeBuffer, public ::testing::WithParamInterface<SizingCase> {};

TEST_P(LongModeBufferSizing, PageTablesCoverTheAddressWidth) {
  if (GetParam().Hobs) {
    fw.SetHobList(*GetParam().Hobs);
  } else {
    // Without a list the width falls back to 36 bits, the same as for a list that has no CPU HOB.
    fw.tables.Remove(HOB_LIST_GUID);
  }
  fw.InstallSmmReadyToLock();
  ASSERT_EQ(RunDriverEntry(), EFI_SUCCESS);
  ExpectFreshResources(GetParam().TablePages);
  ExpectEventClosed();
}

// 40 bits are 1024 GiB: 1024 directories, 2 directory-pointer pages and 1 top page make 1027.
// Width 52 is held to 48 bits, which gives 262657 pages.
INSTANTIATE_TEST_SUITE_P(
    Hobs, LongModeBufferSizing,
    ::testing::Values(SizingCase{"NoCpuHob", HobListBuilder().Generic(3, 24).End().Bytes(), 66},
                      SizingCase{"NoHobList", std::nullopt, 66},
                      SizingCase{"Width39", HobListBuilder().Generic(3, 24).Cpu(39).End().Bytes(), 514},
                      SizingCase{"Width40", HobListBuilder().Cpu(40).End().Bytes(), 1027},
                      SizingCase{"Width52CountsAs48", HobListBuilder().Cpu(52).End().Bytes(), 513 * 512 + 1}),
    simfw::CaseName());

class LongModeBufferLifecycle : public LongModeBuffer, public ::testing::WithParamInterface<bool> {};

// Runs at the first chance, present at entry or installed later, and only
// then: a later installation finds the event closed.
TEST_P(LongModeBufferLifecycle, RunsOnceWhenTheReadyToLockProtocolIsThere) {
  bool PresentAtEntry = GetParam();
  if (PresentAtEntry) fw.InstallSmmReadyToLock();
  ASSERT_EQ(RunDriverEntry(), EFI_SUCCESS);
  if (!PresentAtEntry) {
    std::vector<CallRecord> Lookups;
    for (const CallRecord &Call : fw.log.Named("LocateProtocol")) {
      if (Call.GuidArg(0) == kReadyToLockGuid) Lookups.push_back(Call);
    }
    ASSERT_EQ(Lookups.size(), 1u);
    EXPECT_TRUE(EFI_ERROR(Lookups[0].Status));
    EXPECT_TRUE(WritesOfTheVariable().empty());
    EXPECT_TRUE(NvsPageRequests().empty());
    EXPECT_EQ(fw.log.Count("SmmCommunication.Communicate"), 0u);
    EXPECT_TRUE(fw.events.IsOpen(ReadyToLockEvent()));
    if (InternalsVisible()) EXPECT_EQ(DriverGlobals.SmmReadyToLockEvent, ReadyToLockEvent());
    fw.InstallSmmReadyToLock();
  }
  ExpectFreshResources(514);
  ExpectEventClosed();

  fw.InstallSmmReadyToLock();
  EXPECT_EQ(WritesOfTheVariable().size(), 1u);
  EXPECT_EQ(NvsPageRequests().size(), 2u);
  EXPECT_EQ(NvsAreas().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(ReadyToLock, LongModeBufferLifecycle, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &Info) {
                           return Info.param ? "PresentAtEntry" : "InstalledLater";
                         });

// The handler closes the event it runs for, whichever that is, not only
// the one the entry made.
TEST_F(LongModeBuffer, HandlerClosesTheEventItRunsFor) {
  fw.InstallSmmReadyToLock();
  ASSERT_EQ(RunDriverEntry(), EFI_SUCCESS);
  EFI_EVENT Other = nullptr;
  ASSERT_EQ(fw.events.Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnSmmReadyToLock, nullptr, nullptr, &Other), EFI_SUCCESS);
  OnSmmReadyToLock(Other, nullptr);
  EXPECT_FALSE(fw.events.IsOpen(Other));
  EXPECT_EQ(WritesOfTheVariable().size(), 2u);
}

TEST_F(LongModeBuffer, FailingSetVariableStillClosesTheEvent) {
  fw.InstallSmmReadyToLock();
  // Set before the entry because the handler, and with it the write, runs inside it. The entry
  // still reports success.
  fw.FailEveryCall("SetVariable", EFI_DEVICE_ERROR);
  ASSERT_EQ(RunDriverEntry(), EFI_SUCCESS);
  ASSERT_EQ(WritesOfTheVariable().size(), 1u);
  EXPECT_EQ(WritesOfTheVariable()[0].Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(NvsAreas().size(), 2u);
  ExpectEventClosed();
}

// A firmware that scribbles on *Memory when it fails: the driver must not
// zero at an address it was not given.
decltype(EFI_BOOT_SERVICES::AllocatePages) RealAllocatePages = nullptr;
// File-scope, as is the real function's pointer: the replacement is a bare function in a firmware
// table and has no fixture to reach.
uint8_t *Scribbled = nullptr;

EFI_STATUS EFIAPI ScribblingAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                          EFI_PHYSICAL_ADDRESS *Memory) {
  EFI_STATUS Status = RealAllocatePages(Type, MemoryType, Pages, Memory);
  // Successful calls pass through unchanged. After a failure *Memory points into the guard buffer,
  // so a driver that ignored the status would zero bytes the test can inspect.
  if (EFI_ERROR(Status) && Memory != nullptr) *Memory = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Scribbled);
  return Status;
}

class LongModeBufferAllocationFailure : public LongModeBuffer, public ::testing::WithParamInterface<unsigned> {
 protected:
  void SetUp() override {
    // No CPU HOB: a 66-page area, so the scribbled buffer covers either.
    fw.SetHobList(HobListBuilder().Generic(3, 24).End().Bytes());
    // A nonzero pattern, so that zeroing shows. 66 pages are also more than the 8 of the stack.
    Guard.assign(66 * EFI_PAGE_SIZE, 0x5A);
    Scribbled = Guard.data();
    // Saved before the slot is replaced; afterwards the table would yield the wrapper, which would
    // then call itself without end.
    RealAllocatePages = fw.BootServices()->AllocatePages;
    fw.BootServices()->AllocatePages = ScribblingAllocatePages;
    // Comes after the swap because the table header's CRC32 also covers the function pointers.
    SealTable(fw.BootServices()->Hdr);
  }
  // Guard dies with the fixture, so the global must not go on pointing into it.
  void TearDown() override { Scribbled = nullptr; }

  std::vector<uint8_t> Guard;
};

// An old boot's value would name memory not reserved on this one, so the
// variable goes; whatever was reserved is given back.
TEST_P(LongModeBufferAllocationFailure, FreesTheOtherAreaAndDeletesTheVariable) {
  // Stands for a value from an earlier boot, with the same name, vendor, attributes and size as a
  // real record.
  fw.variables.Seed(kVariableName, kVariableVendor, 7, Bytes(24, 0x77));
  ASSERT_EQ(RunDriverEntry(), EFI_SUCCESS);
  // Armed after the entry, so the count meets the handler's own requests: 1 fails the page tables,
  // 2 the stack.
  fw.FailCall("AllocatePages", GetParam(), EFI_OUT_OF_RESOURCES);
  fw.InstallSmmReadyToLock();

  EXPECT_TRUE(std::all_of(Guard.begin(), Guard.end(), [](uint8_t Byte) { return Byte == 0x5A; }));
  EXPECT_FALSE(fw.variables.Find(kVariableName, kVariableVendor).has_value());
  EXPECT_TRUE(NvsAreas().empty());

  std::vector<CallRecord> Requests = NvsPageRequests();
  // At least, not exactly: when the page tables fail, the driver may stop there or still ask for
  // the stack.
  ASSERT_GE(Requests.size(), GetParam());
  EXPECT_EQ(Requests[GetParam() - 1].Status, EFI_OUT_OF_RESOURCES);
  // Only what was obtained is freed, whole.
  for (const CallRecord &Free : fw.log.Named("FreePages")) {
    EXPECT_EQ(Free.Status, EFI_SUCCESS);
    EXPECT_NE(Free.Args[0], reinterpret_cast<uint64_t>(Scribbled));
  }
  // Here the page tables were obtained before the stack failed, so exactly one free of 66 pages
  // must follow. In the other case the number of frees is left open, and the empty list of areas
  // decides.
  if (GetParam() == 2) {
    std::vector<CallRecord> Frees = fw.log.Named("FreePages");
    ASSERT_EQ(Frees.size(), 1u);
    EXPECT_EQ(Frees[0].Args[1], 66u);
  }
  ExpectEventClosed();
}

INSTANTIATE_TEST_SUITE_P(Areas, LongModeBufferAllocationFailure, ::testing::Values(1u, 2u),
                         [](const ::testing::TestParamInfo<unsigned> &Info) {
                           return Info.param == 1 ? "PageTables" : "Stack";
                         });

}  // namespace
