// Every firmware call of a whole life, answered badly in every way it can
// be, one at a time: the life is recorded once clean, then replayed from a
// fresh firmware with the Nth call of a service answering an error without
// its work, a warning after it, or success with an odd output (a null
// pointer, a zero or short size). Each replay runs in a child process, so a
// fault ends that replay alone and is reported with its cause. The report,
// a table per scenario, goes to the test's output and to
// whole_life_sweep_<scenario>_<build>.md beside the test program.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "simfw/fault_catcher.h"
#include "whole_life.h"

namespace robustness {
namespace {

using namespace simfw;

// Calls the platform makes itself, not the driver.
bool IsPlatformAction(const std::string &Name) {
  return Name == "SetVirtualAddressMap" || Name.rfind("Default", 0) == 0;
}

std::vector<Target> TargetsOf(const LifeRecord &Clean) {
  std::vector<Target> Targets;
  for (unsigned Boot = 1; Boot <= 2; Boot++) {
    std::map<std::string, unsigned> Seen;
    for (const CallRecord &Call : Clean.Calls[Boot - 1]) {
      const unsigned Nth = ++Seen[Call.Name];
      if (!Call.Answerable || IsPlatformAction(Call.Name)) continue;
      Targets.push_back({Boot, Call.Name, Nth, BadAnswer::Error});
      Targets.push_back({Boot, Call.Name, Nth, BadAnswer::Warning});
      for (OddOutput How : Call.OddOutputs) Targets.push_back({Boot, Call.Name, Nth, BadAnswer::Odd, How});
    }
  }
  return Targets;
}

// What one replay came to: a breach, or how the driver took the answer.
struct Outcome {
  std::string Class;
  std::vector<std::string> Details;
};

const char *const kSameAsClean = "as in the clean life";
const char *const kEntryRefused = "entry refused, undone";
const char *const kFailureReported = "failure reported";
const char *const kOtherAnswer = "other success";
const char *const kNotReached = "not reached";

std::string ClassOf(const LifeRecord &Replay, const LifeRecord &Clean) {
  if (!Replay.Findings.empty()) return BreachName(Replay.Findings.front().Kind);
  if (!Replay.Fired) return kNotReached;
  bool Same = Replay.Answers.size() == Clean.Answers.size();
  bool Refused = false;
  bool EntryRefused = false;
  for (size_t Index = 0; Index < Replay.Answers.size(); Index++) {
    const EFI_STATUS Status = Replay.Answers[Index].Status;
    const bool Differs = Index >= Clean.Answers.size() || Status != Clean.Answers[Index].Status;
    Same = Same && !Differs;
    Refused = Refused || (Differs && EFI_ERROR(Status));
    EntryRefused = EntryRefused || (EFI_ERROR(Status) && std::string(Replay.Answers[Index].Step).find("entry") == 0);
  }
  if (Same) return kSameAsClean;
  if (EntryRefused) return kEntryRefused;
  return Refused ? kFailureReported : kOtherAnswer;
}

class WholeLifeSweepTest : public WholeLife, public ::testing::WithParamInterface<Scenario> {
 protected:
  // In a child: lives the life with Which, and writes the outcome's class
  // and details, one per line.
  [[noreturn]] void ReplayAndReport(const Target &Which, const LifeRecord &Clean, int Out) {
    LifeRecord Replay;
    ::testing::TestPartResultArray Failures;
    std::optional<uint64_t> Fault;
    {
      ::testing::ScopedFakeTestPartResultReporter Catch(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &Failures);
      Fault = FaultIn([&] { Live(GetParam(), Which, Replay); });
    }
    if (Fault) {
      const bool Revoked = fw.arena.BootTimeViewRevoked() && *Fault - fw.arena.Base() < RuntimeArena::kSize;
      std::ostringstream Text;
      Text << "faulted at 0x" << std::hex << *Fault;
      Replay.Findings.insert(Replay.Findings.begin(), {Revoked ? Breach::RevokedAccess : Breach::Fault, Text.str()});
    }
    for (int Index = 0; Index < Failures.size(); Index++) {
      std::string Message = Failures.GetTestPartResult(Index).message();
      Replay.Findings.push_back({Breach::FirmwareRule, Message.substr(0, Message.find('\n'))});
    }
    std::string Text = ClassOf(Replay, Clean) + "\n";
    for (const Finding &Each : Replay.Findings) Text += std::string(BreachName(Each.Kind)) + ": " + Each.Text + "\n";
    for (size_t Done = 0; Done < Text.size();) {
      const ssize_t Written = write(Out, Text.data() + Done, Text.size() - Done);
      if (Written <= 0) break;
      Done += static_cast<size_t>(Written);
    }
    _exit(0);
  }

  Outcome Replay(const Target &Which, const LifeRecord &Clean) {
    int Pipe[2];
    if (pipe(Pipe) != 0) return {"no pipe", {}};
    std::cout.flush();
    const pid_t Child = fork();
    if (Child == 0) {
      close(Pipe[0]);
      ReplayAndReport(Which, Clean, Pipe[1]);
    }
    close(Pipe[1]);
    std::string Text;
    char Buffer[4096];
    for (ssize_t Read; (Read = read(Pipe[0], Buffer, sizeof(Buffer))) > 0;) Text.append(Buffer, Read);
    close(Pipe[0]);
    int Status = 0;
    waitpid(Child, &Status, 0);
    if (Child < 0 || !WIFEXITED(Status) || Text.empty()) {
      return {BreachName(Breach::Fault), {"the replay ended abnormally (status " + std::to_string(Status) + ")"}};
    }
    std::istringstream Lines(Text);
    Outcome Result;
    std::getline(Lines, Result.Class);
    for (std::string Line; std::getline(Lines, Line);) Result.Details.push_back(Line);
    return Result;
  }
};

// Columns of the report, breaches first.
std::vector<std::string> Columns() {
  std::vector<std::string> Names;
  for (Breach Kind : {Breach::Fault, Breach::RevokedAccess, Breach::FailureAsSuccess, Breach::LeftBehind,
                      Breach::WrongStatus, Breach::FirmwareRule}) {
    Names.push_back(BreachName(Kind));
  }
  for (const char *Each : {kSameAsClean, kFailureReported, kEntryRefused, kOtherAnswer, kNotReached}) {
    Names.push_back(Each);
  }
  return Names;
}

struct Row {
  unsigned Calls = 0;
  unsigned Answers = 0;
  std::map<std::string, unsigned> Outcomes;
};

std::string Report(const std::string &Title, const std::map<std::string, Row> &Rows) {
  std::ostringstream Text;
  Text << "### " << Title << "\n\n| firmware call | calls in the life | answers tried |";
  for (const std::string &Column : Columns()) Text << " " << Column << " |";
  Text << "\n| --- | ---: | ---: |";
  for (size_t Index = 0; Index < Columns().size(); Index++) Text << " ---: |";
  Text << "\n";
  Row Total;
  auto Line = [&](const std::string &Name, const Row &Each) {
    Text << "| " << Name << " | " << Each.Calls << " | " << Each.Answers << " |";
    for (const std::string &Column : Columns()) {
      auto Found = Each.Outcomes.find(Column);
      Text << " " << (Found == Each.Outcomes.end() ? 0 : Found->second) << " |";
    }
    Text << "\n";
  };
  for (const auto &[Name, Each] : Rows) {
    Line(Name, Each);
    Total.Calls += Each.Calls;
    Total.Answers += Each.Answers;
    for (const auto &[Class, Count] : Each.Outcomes) Total.Outcomes[Class] += Count;
  }
  Line("**all**", Total);
  return Text.str();
}

TEST_P(WholeLifeSweepTest, NoBadAnswerFaultsLeaksOrTurnsAFailureIntoSuccess) {
  const Scenario &Life = GetParam();
  LifeRecord Clean;
  Live(Life, std::nullopt, Clean);
  for (const Finding &Each : Clean.Findings) ADD_FAILURE() << "the clean life: " << BreachName(Each.Kind) << ": " << Each.Text;
  for (const StepAnswer &Each : Clean.Answers) EXPECT_EQ(Each.Status, 0u) << "the clean life's " << Each.Step;
  ASSERT_EQ(Clean.Answers.size(), 7u) << "the clean life ended early";

  std::map<std::string, Row> Rows;
  for (unsigned Boot = 1; Boot <= 2; Boot++) {
    for (const CallRecord &Call : Clean.Calls[Boot - 1]) {
      if (Call.Answerable && !IsPlatformAction(Call.Name)) Rows[Call.Name].Calls++;
    }
  }
  const std::vector<std::string> All = Columns();
  const std::vector<std::string> Breaches(All.begin(), All.begin() + 6);
  for (const Target &Which : TargetsOf(Clean)) {
    Outcome Result = Replay(Which, Clean);
    Row &Line = Rows[Which.Service];
    Line.Answers++;
    Line.Outcomes[Result.Class]++;
    const bool Breached = std::find(Breaches.begin(), Breaches.end(), Result.Class) != Breaches.end();
    if (Breached || Result.Class == kNotReached) {
      std::string Text;
      for (const std::string &Each : Result.Details) Text += "\n    " + Each;
      ADD_FAILURE() << TargetText(Which) << ": " << Result.Class << Text;
    }
  }
  const std::string Build = RunsShippedImage() ? "ShippedImage" : "HostBuild";
  const std::string Table = Report(std::string(Life.Name) + " (" + Build + ")", Rows);
  std::cout << Table;
  // Beside the test program, wherever it was started from.
  const std::filesystem::path Folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  std::ofstream(Folder / (std::string("whole_life_sweep_") + Life.Name + "_" + Build + ".md")) << Table;
}

INSTANTIATE_TEST_SUITE_P(Lives, WholeLifeSweepTest, ::testing::ValuesIn(Scenarios()),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace robustness
