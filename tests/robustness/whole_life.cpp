/*
 * Takes the driver through one whole simulated life, a first boot up to runtime and the boot after
 * the reset, with at most one firmware call made to answer badly. Live builds a Run holding the
 * scenario, the optional target and the caller's record, and passes it through FirstBoot and
 * NextBoot. Each boot arms the bad answer, takes a baseline, runs the driver's entry and then
 * judges answers and side effects. Breaches are appended to the record as findings and the life
 * goes on. The block the platform service saved in the first boot travels to the second through
 * Run.
 */
#include "whole_life.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "core/required_entry_steps.h"
#include "life_checks.h"

namespace robustness {

using namespace simfw;

namespace {

// Values as published, not taken from the driver's headers.
constexpr EFI_STATUS kSuccess = 0;
// The top bit marks an error. EFI_ERROR tests that bit, so a warning counts as a success wherever
// the steps below branch on EFI_ERROR.
constexpr EFI_STATUS kInvalidParameter = 0x8000000000000002ULL;
constexpr EFI_STATUS kUnsupported = 0x8000000000000003ULL;
constexpr EFI_STATUS kDeviceError = 0x8000000000000007ULL;
constexpr EFI_STATUS kNotFound = 0x800000000000000EULL;
constexpr UINT32 kResetWarm = 1;
constexpr UINT64 kRuntimePersistMaximum = 0x6400000;
constexpr EFI_PHYSICAL_ADDRESS kScatterGather = 0x7F000;
constexpr UINT64 kUpdateInstanceSize = 0x1234567;

constexpr EFI_GUID kGuidA = {0x11FE0A01, 0x0A0A, 0x1A1A, {1, 1, 2, 3, 5, 8, 13, 21}};
constexpr EFI_GUID kGuidB = {0x11FE0B02, 0x0B0B, 0x2B2B, {2, 7, 1, 8, 2, 8, 1, 8}};
constexpr EFI_GUID kGuidC = {0x11FE0C03, 0x0C0C, 0x3C3C, {3, 1, 4, 1, 5, 9, 2, 6}};
constexpr EFI_GUID kScratchVariableGuid = {
    0x67C3208E, 0x4FCB, 0x498F, {0x97, 0x29, 0x07, 0x60, 0xBB, 0x41, 0x09, 0xA7}};
// AF9FFD67-EC10-488A-9DFC-6CBF5EE22C2E and 0EF98D3A-3E33-497A-A401-77BE3EB74F38
constexpr EFI_GUID kContextAddressEntry = {
    0xAF9FFD67, 0xEC10, 0x488A, {0x9D, 0xFC, 0x6C, 0xBF, 0x5E, 0xE2, 0x2C, 0x2E}};
constexpr EFI_GUID kContextEntry = {0x0EF98D3A, 0x3E33, 0x497A, {0xA4, 0x01, 0x77, 0xBE, 0x3E, 0xB7, 0x4F, 0x38}};

// The platform's resume context: page tables, stack and its size at 16, 24
// and 32.
uint8_t ResumeContext[40];
// FirstBoot saves this number in the lock box, so ResumeContext has static storage and its address
// stays valid after FirstBoot returns.
uint64_t ResumeContextAddress;

std::string Hex(EFI_STATUS Status) {
  std::ostringstream Text;
  Text << "0x" << std::hex << Status;
  return Text.str();
}

bool Contains(const std::vector<EFI_STATUS> &List, EFI_STATUS Status) {
  return std::find(List.begin(), List.end(), Status) != List.end();
}

}  // namespace

// The two flags say whether the platform service is there before the entry and whether the lock
// box holds the resume context; the four rows are their combinations. The list is built on the
// first call, and the reference stays valid afterwards.
const std::vector<Scenario> &Scenarios() {
  static const std::vector<Scenario> All = {
      {"ServiceAtEntry_LockBoxRecord", true, true},
      {"ServiceAtEntry_NoLockBoxRecord", true, false},
      {"ServiceArrivesLater_LockBoxRecord", false, true},
      {"ServiceArrivesLater_NoLockBoxRecord", false, false},
  };
  return All;
}

// Gives, for example, "boot 1, CapsuleUpdate.QueryCapsules call 1 answering warning".
std::string TargetText(const Target &Which) {
  std::ostringstream Text;
  Text << "boot " << Which.Boot << ", " << Which.Service << " call " << Which.Nth << " answering "
       << (Which.How == BadAnswer::Error     ? "error"
           : Which.How == BadAnswer::Warning ? "warning"
                                             : OddOutputName(Which.Odd));
  return Text.str();
}

const char *BreachName(Breach Kind) {
  switch (Kind) {
    case Breach::Fault:
      return "fault";
    case Breach::RevokedAccess:
      return "revoked access";
    case Breach::FailureAsSuccess:
      return "failure as success";
    case Breach::LeftBehind:
      return "left behind";
    case Breach::WrongStatus:
      return "wrong status";
    case Breach::FirmwareRule:
      return "firmware rule";
  }
  // Reached when no case matches. Without a default label, compilers can warn about an enumerator
  // that has no name here.
  return "?";
}

// What the steps of one life share. Life and Record are references, so both must outlive the Run;
// an empty Which means the clean life, for which Targets and IsWarning are false.
struct WholeLife::Run {
  const Scenario &Life;
  std::optional<Target> Which;
  LifeRecord &Record;
  // The block the platform service holds when the machine resets.
  std::optional<std::vector<uint8_t>> Kept;

  void Note(Breach Kind, const std::string &Text) { Record.Findings.push_back({Kind, Text}); }
  bool Targets(unsigned Boot) const { return Which && Which->Boot == Boot; }
  bool IsWarning() const { return Which && Which->How == BadAnswer::Warning; }
  // The answer of one step: the clean life's, or for a bad answer one of
  // the errors that the step's rules give (Allowed; for a warning, the
  // warning passed on or the errors of OnWarning).
  void Answer(const char *Step, EFI_STATUS Status, EFI_STATUS Clean, const std::vector<EFI_STATUS> &Allowed,
              const std::vector<EFI_STATUS> &OnWarning = {}) {
    // Recorded before it is judged, so the record also holds the answers that pass.
    Record.Answers.push_back({Step, Status});
    if (Status == Clean) return;
    // After a warning, Allowed is not consulted. The persistent set at boot time lists kNotFound
    // in Allowed and gives no OnWarning, so kNotFound passes after an injected error but is a
    // finding after an injected warning.
    if (IsWarning() ? Status == kInjectedWarning || Contains(OnWarning, Status) : Contains(Allowed, Status)) return;
    Note(Breach::WrongStatus, std::string(Step) + " answered " + Hex(Status));
  }
  // Where the target's call lies in this boot's log, when it was made.
  std::optional<size_t> InjectedAt(const Firmware &Fw, unsigned Boot) const {
    if (!Targets(Boot)) return std::nullopt;
    unsigned Seen = 0;
    const std::vector<CallRecord> &Calls = Fw.log.All();
    for (size_t Index = 0; Index < Calls.size(); Index++) {
      // Seen grows on a matching name alone, and Nth counts from 1: with Nth 2 the first match
      // leaves Seen at 1 and the second returns its index.
      if (Calls[Index].Name == Which->Service && ++Seen == Which->Nth) return Index;
    }
    return std::nullopt;
  }
};

// Does nothing unless the target names this boot. Callers run it before the driver's entry, so
// that the entry's own calls can be hit too.
void WholeLife::Inject(Run &State, unsigned Boot) {
  if (!State.Targets(Boot)) return;
  const Target &Which = *State.Which;
  switch (Which.How) {
    case BadAnswer::Error:
      fw.FailCall(Which.Service, Which.Nth, kInjectedError);
      break;
    case BadAnswer::Warning:
      fw.AnswerCall(Which.Service, Which.Nth, kInjectedWarning);
      break;
    case BadAnswer::Odd:
      fw.AnswerOddly(Which.Service, Which.Nth, Which.Odd);
      break;
  }
}

// What the entry must answer: a required step's status when its call
// failed, else success.
static void JudgeEntry(const Target *Which, EFI_STATUS Status, std::vector<Finding> &Findings) {
  EFI_STATUS Expected = kSuccess;
  const entry_steps::RequiredEntryStep *Step =
      Which != nullptr ? entry_steps::RequiredStepAt(Which->Service, Which->Nth) : nullptr;
  // A step without an answer of its own passes the injected error on. Warnings leave success
  // expected, as do odd outputs other than a null pointer where the step needs its output.
  if (Step != nullptr && Which->How == BadAnswer::Error) Expected = Step->EntryAnswer.value_or(kInjectedError);
  if (Step != nullptr && Step->NeedsOutput && Which->AnswersOddly(OddOutput::NullPointer)) {
    Expected = entry_steps::kOutOfResources;
  }
  if (Status != Expected) {
    Findings.push_back({Breach::WrongStatus, "the entry answered " + Hex(Status) + ", its rules give " + Hex(Expected)});
  }
}

void WholeLife::FirstBoot(Run &State) {
  CapsuleUpdateInstance &Update = fw.InstallCapsuleUpdate();
  Update.QuerySize = kUpdateInstanceSize;
  fw.variables.Seed(u"QuorixScratchData", kScratchVariableGuid, 3, std::vector<uint8_t>(40, 0xEE));
  LockBoxProvider &LockBox = fw.InstallSmmCommunication();
  if (State.Life.LockBoxRecord) {
    std::memset(ResumeContext, 0, sizeof(ResumeContext));
    const uint64_t Fields[3] = {0x71625000, 0x71700000, 0x8000};
    // Three 8-byte fields from offset 16 end at 40, exactly the size of the array.
    std::memcpy(ResumeContext + 16, Fields, sizeof(Fields));
    ResumeContextAddress = reinterpret_cast<uint64_t>(ResumeContext);
    LockBox.Save(kContextAddressEntry, &ResumeContextAddress, sizeof(ResumeContextAddress));
    LockBox.Save(kContextEntry, ResumeContext, sizeof(ResumeContext));
  }
  if (State.Life.ServiceAtEntry) {
    fw.InstallPlatformService();
    fw.InstallSmmReadyToLock();
  }
  Inject(State, 1);
  // Taken after the set-up and before the entry, so that what the driver adds can be told from
  // what was already there.
  const BootBaseline Baseline = TakeBaseline(fw);

  const EFI_STATUS Entry = RunDriverEntry();
  State.Record.Answers.push_back({"entry", Entry});
  // A target of the second boot is passed as null, so this entry is then expected to succeed.
  JudgeEntry(State.Targets(1) ? &*State.Which : nullptr, Entry, State.Record.Findings);
  // A failed entry must have undone its work. The switch to runtime still runs, so a notification
  // left registered would be called; Kept stays empty for the next boot.
  if (EFI_ERROR(Entry)) {
    CheckEntryUndone(fw, Baseline, State.Record.Findings);
    CheckNamedHandles(fw, State.InjectedAt(fw, 1), State.Record.Findings);
    fw.ExitBootServices();
    fw.SetVirtualAddressMap();
    return;
  }
  if (!State.Life.ServiceAtEntry) {
    fw.InstallPlatformService();
    fw.InstallSmmReadyToLock();
  }
  PlatformServiceProvider &Service = *fw.PlatformService();

  // An immediate set: its volume handed to the DXE core.
  std::vector<uint8_t> Body(0x300);
  // The cast wraps at 256: index 36 gives 252 and index 37 gives 3. The pattern repeats every 256
  // bytes, three times in this body.
  for (size_t Index = 0; Index < Body.size(); Index++) Body[Index] = static_cast<uint8_t>(Index * 7);
  std::vector<CapsuleBytes> Immediate = {MakeCapsuleWithBody(kGuidC, 0, Body)};
  // Opened anew before each update call, so that the work of an earlier call cannot satisfy the
  // check of a later one.
  CallWindow Window = OpenWindow(fw);
  EFI_STATUS Status = CallUpdateCapsule(HeaderArray(Immediate), kScatterGather);
  // A volume accepted with a warning counts as refused.
  State.Answer("immediate set at boot time", Status, kSuccess, {kDeviceError}, {kDeviceError});
  if (!EFI_ERROR(Status)) CheckVolumeHandedOver(fw, Window, Body, State.Record.Findings);

  // A persistent set the platform service refuses (through its fallback):
  // the update protocol takes it.
  Service.SaveAnswer = PlatformAnswer::CallFallback;
  std::vector<CapsuleBytes> AtBoot = {MakeCapsule(kGuidA, P | S, 0x100, 0xA1), MakeCapsule(kGuidB, P | S, 0x90, 0xB1)};
  // These pointers lead into AtBoot and serve the update, the check and the query below, so AtBoot
  // must stay unchanged until then.
  std::vector<EFI_CAPSULE_HEADER *> AtBootArray = HeaderArray(AtBoot);
  Window = OpenWindow(fw);
  const size_t ResetsBefore = fw.resets.size();
  Status = CallUpdateCapsule(AtBootArray, kScatterGather);
  // Put back at once, because the runtime set further down needs a service that accepts the save.
  Service.SaveAnswer = PlatformAnswer::Answer;
  State.Answer("persistent set at boot time", Status, kSuccess, {kInjectedError, kNotFound});
  if (!EFI_ERROR(Status) && !TakenByUpdateInstance(fw, Window, Update, AtBootArray)) {
    State.Note(Breach::FailureAsSuccess, "a persistent set at boot time: success, but no update instance took it");
  }
  if (fw.resets.size() != ResetsBefore) State.Note(Breach::WrongStatus, "a reset nobody asked for at boot time");

  // The update protocol's size for a persistent set.
  UINT64 Maximum = 0;
  // Starts as a cold reset, so a query that succeeds without writing the reset type fails the
  // comparison with kResetWarm.
  EFI_RESET_TYPE Reset = EfiResetCold;
  Status = CallQueryCapsuleCapabilities(AtBootArray, &Maximum, &Reset);
  State.Answer("query at boot time", Status, kSuccess, {kUnsupported});
  // An instance that answers a size of 0 is taken at its word.
  const bool SizeZero = State.Which && State.Which->Service == "CapsuleUpdate.QueryCapsules" &&
                        State.Which->AnswersOddly(OddOutput::ZeroSize);
  // The low 32 bits of the instance's size are expected; 0x1234567 fits in them and comes back
  // unchanged.
  if (!EFI_ERROR(Status) &&
      (Reset != kResetWarm || Maximum != (SizeZero ? 0 : kUpdateInstanceSize & 0xFFFFFFFF))) {
    State.Note(Breach::FailureAsSuccess, "the query at boot time answered a size no instance gave");
  }

  CheckNothingLeftBehind(fw, Baseline, false, State.InjectedAt(fw, 1), State.Record.Findings);
  CheckEvents(fw, State.InjectedAt(fw, 1), State.Record.Findings);
  CheckNamedHandles(fw, State.InjectedAt(fw, 1), State.Record.Findings);

  fw.ExitBootServices();
  fw.SetVirtualAddressMap();

  // At runtime: a persistent set the platform service keeps, and a reset.
  std::vector<CapsuleBytes> AtRuntime = {MakeCapsule(kGuidA, P | S | R, 0x120, 0xA2),
                                         MakeCapsule(kGuidC, P | S, 0x70, 0xC2)};
  // The expected save is both capsules end to end in the order given: 0x120 and 0x70 bytes make
  // 0x190.
  std::vector<uint8_t> Block = AtRuntime[0];
  Block.insert(Block.end(), AtRuntime[1].begin(), AtRuntime[1].end());
  // Cleared so that a block from an earlier step cannot pass for this one.
  Service.SavedBlock.reset();
  Window = OpenWindow(fw);
  const size_t ResetsAtRuntime = fw.resets.size();
  Status = CallUpdateCapsule(HeaderArray(AtRuntime), kScatterGather);
  State.Answer("persistent set at runtime", Status, kSuccess, {kInvalidParameter, kUnsupported});
  if (!EFI_ERROR(Status) && !(Service.SavedBlock == Block && SaveAcceptedIn(fw, Window))) {
    State.Note(Breach::FailureAsSuccess, "a persistent set at runtime: success, but the platform service kept no copy");
  }
  // The size is compared first, so back() is not reached on an empty list.
  const bool ResetOnce = fw.resets.size() == ResetsAtRuntime + 1 && fw.resets.back().Type == kResetWarm;
  // An error must bring no reset, a success exactly one, and a warm one.
  if (EFI_ERROR(Status) ? fw.resets.size() != ResetsAtRuntime : !ResetOnce) {
    State.Note(Breach::WrongStatus, "the runtime set's reset did not follow its answer");
  }
  // Taken whatever the update answered: a block the service holds reaches the next boot even when
  // the caller was told of an error.
  if (Service.SavedBlock) State.Kept = Service.SavedBlock;

  Status = CallQueryCapsuleCapabilities(HeaderArray(AtRuntime), &Maximum, &Reset);
  State.Answer("query at runtime", Status, kSuccess, {});
  // Maximum still holds the boot-time answer, which differs from the runtime one, so a query that
  // leaves it unwritten is noticed.
  if (!EFI_ERROR(Status) && (Maximum != kRuntimePersistMaximum || Reset != kResetWarm)) {
    State.Note(Breach::WrongStatus, "the query at runtime answered another size or reset");
  }
}

// The boot after the reset: the platform service offers the block kept earlier, if there is one,
// and the driver must publish nothing beyond it.
void WholeLife::NextBoot(Run &State) {
  Reboot();
  Inject(State, 2);
  PlatformServiceProvider &Service = fw.InstallPlatformService();
  if (State.Kept) Service.SetFetchBlock(*State.Kept);
  const BootBaseline Baseline = TakeBaseline(fw);

  const EFI_STATUS Entry = RunDriverEntry();
  State.Record.Answers.push_back({"entry after the reset", Entry});
  JudgeEntry(State.Targets(2) ? &*State.Which : nullptr, Entry, State.Record.Findings);
  if (EFI_ERROR(Entry)) {
    CheckEntryUndone(fw, Baseline, State.Record.Findings);
    CheckNamedHandles(fw, State.InjectedAt(fw, 2), State.Record.Findings);
    return;
  }
  // Signalled before the checks, so that what the driver does at this event is judged as well.
  fw.SignalReadyToBoot();
  CheckPublishedOnlyWhatWasKept(fw, State.Kept, {kGuidA, kGuidB, kGuidC}, State.Record.Findings);
  CheckNothingLeftBehind(fw, Baseline, true, State.InjectedAt(fw, 2), State.Record.Findings);
  CheckEvents(fw, State.InjectedAt(fw, 2), State.Record.Findings);
  CheckNamedHandles(fw, State.InjectedAt(fw, 2), State.Record.Findings);
}

// Answers and Findings are appended to, never cleared, so each life needs a fresh Record; Calls
// and Fired are overwritten.
void WholeLife::Live(const Scenario &Life, const std::optional<Target> &Which, LifeRecord &Record) {
  Run State{Life, Which, Record, std::nullopt};
  Reboot();
  FirstBoot(State);
  State.Record.Calls[0] = fw.log.All();
  // Stays false when the target's call was never made, which tells a life that withstood the bad
  // answer from one that never met it.
  State.Record.Fired = State.InjectedAt(fw, 1).has_value();
  NextBoot(State);
  State.Record.Calls[1] = fw.log.All();
  State.Record.Fired = State.Record.Fired || State.InjectedAt(fw, 2).has_value();
}

}  // namespace robustness
