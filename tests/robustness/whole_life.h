// One whole life of the driver: the entry, ready-to-lock, boot-time work,
// the passage to runtime and the switch, runtime work, the warm reset and
// the next boot's ready-to-boot. A life can be lived with one firmware call
// answering badly; while it runs it notes every way the driver broke its
// promises, judged from what the firmware and the peers saw.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "simfw/fixture.h"
#include "simfw/named_cases.h"

namespace robustness {

struct Scenario {
  const char *Name;
  bool ServiceAtEntry;  // else the platform service and ready-to-lock arrive after the entry
  bool LockBoxRecord;   // the lock box holds the resume context
};

inline PRINT_CASE_BY_NAME(Scenario)

const std::vector<Scenario> &Scenarios();

// How the chosen call answers: an error without its work, a warning after
// it, or success with an odd output.
enum class BadAnswer { Error, Warning, Odd };

// The Nth call of Service in boot Boot (1 or 2), answered badly.
struct Target {
  unsigned Boot;
  std::string Service;
  unsigned Nth;
  BadAnswer How;
  simfw::OddOutput Odd = simfw::OddOutput::NullPointer;  // which output, for BadAnswer::Odd
  bool AnswersOddly(simfw::OddOutput Which) const { return How == BadAnswer::Odd && Odd == Which; }
};
std::string TargetText(const Target &Which);

// The status a bad answer of each kind gives, when it gives one.
constexpr EFI_STATUS kInjectedError = 0x8000000000000007ULL;  // EFI_DEVICE_ERROR
constexpr EFI_STATUS kInjectedWarning = 4;                    // EFI_WARN_BUFFER_TOO_SMALL

// A broken promise, by kind; the sweep reports each kind apart.
enum class Breach { Fault, RevokedAccess, FailureAsSuccess, LeftBehind, WrongStatus, FirmwareRule };
const char *BreachName(Breach Kind);

struct Finding {
  Breach Kind;
  std::string Text;
};

// What the driver answered at each step of the life, in order.
struct StepAnswer {
  const char *Step;
  EFI_STATUS Status;
};

struct LifeRecord {
  std::vector<StepAnswer> Answers;
  std::vector<Finding> Findings;
  bool Fired = false;  // the target's call was made
  // The firmware calls of each boot (the clean life's are the sweep's targets).
  std::vector<simfw::CallRecord> Calls[2];
};

class WholeLife : public simfw::DriverTest {
 protected:
  // Lives the scenario's life from a fresh firmware, with Which answered
  // badly when given, into Record (which keeps what was noted should the
  // life end in a fault).
  void Live(const Scenario &Life, const std::optional<Target> &Which, LifeRecord &Record);

 private:
  struct Run;
  void FirstBoot(Run &State);
  void NextBoot(Run &State);
  void Inject(Run &State, unsigned Boot);
};

}  // namespace robustness
