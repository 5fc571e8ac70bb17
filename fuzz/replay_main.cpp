// Replays a fuzz target's corpus through both builds of the driver, the
// host library and the shipped image, each input in a child process per
// build with the same firmware answers, and fails naming every input whose
// observations differ.
//   <target>_replay <corpus folder>...   (missing folders are skipped)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "replay_observation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size);

// Under AddressSanitizer: the observations tell stack pointers by the
// thread's stack mapping, and ASan's use-after-return mode (on by default
// from clang 15) moves the host build's locals to a fake stack on the heap,
// where they would read as numbered pointers while the image's stay on the
// stack. The rest of the suite keeps the mode.
extern "C" __attribute__((used, visibility("default"))) const char *__asan_default_options() {
  return "detect_stack_use_after_return=0";
}

namespace {

int ObservationPipe = -1;

void SendObservation(const simfw::Firmware &Fw) {
  std::string Text = fuzz::Observe(Fw);
  for (size_t Sent = 0; Sent < Text.size();) {
    ssize_t Wrote = write(ObservationPipe, Text.data() + Sent, Text.size() - Sent);
    if (Wrote <= 0) _exit(3);
    Sent += static_cast<size_t>(Wrote);
  }
}

// What one build showed of the input, and how its run ended.
struct Outcome {
  std::string Observed;
  std::string Ending;
};

Outcome RunIn(const char *Backend, const std::vector<uint8_t> &Input) {
  int Pipe[2];
  if (pipe(Pipe) != 0) std::abort();
  pid_t Child = fork();
  if (Child == 0) {
    close(Pipe[0]);
    ObservationPipe = Pipe[1];
    setenv("CAPSULE_DRIVER_BACKEND", Backend, 1);
    fuzz::Session::OnEnd = SendObservation;
    LLVMFuzzerTestOneInput(Input.data(), Input.size());
    _exit(0);
  }
  close(Pipe[1]);
  Outcome Result;
  char Buffer[65536];
  for (ssize_t Got; (Got = read(Pipe[0], Buffer, sizeof(Buffer))) > 0;) Result.Observed.append(Buffer, Got);
  close(Pipe[0]);
  int Status = 0;
  waitpid(Child, &Status, 0);
  Result.Ending = WIFEXITED(Status) ? "exit " + std::to_string(WEXITSTATUS(Status))
                                    : "signal " + std::to_string(WTERMSIG(Status));
  return Result;
}

std::string FirstDifference(const Outcome &Host, const Outcome &Image) {
  if (Host.Ending != Image.Ending) {
    return "the host build ended with " + Host.Ending + ", the image with " + Image.Ending;
  }
  std::istringstream A(Host.Observed);
  std::istringstream B(Image.Observed);
  std::string LineA;
  std::string LineB;
  for (size_t Line = 1;; Line++) {
    bool MoreA = static_cast<bool>(std::getline(A, LineA));
    bool MoreB = static_cast<bool>(std::getline(B, LineB));
    if (!MoreA && !MoreB) return "";
    if (!MoreA || !MoreB || LineA != LineB) {
      return "at line " + std::to_string(Line) + "\n  host build:    " + (MoreA ? LineA : "(end)") +
             "\n  shipped image: " + (MoreB ? LineB : "(end)");
    }
  }
}

std::vector<std::filesystem::path> Inputs(int Count, char **Folders) {
  std::vector<std::filesystem::path> Found;
  for (int Index = 0; Index < Count; Index++) {
    if (!std::filesystem::is_directory(Folders[Index])) continue;
    for (const auto &Entry : std::filesystem::directory_iterator(Folders[Index])) {
      if (Entry.is_regular_file()) Found.push_back(Entry.path());
    }
  }
  std::sort(Found.begin(), Found.end());
  return Found;
}

}  // namespace

int main(int Argc, char **Argv) {
  std::vector<std::filesystem::path> Files = Inputs(Argc - 1, Argv + 1);
  auto Start = std::chrono::steady_clock::now();
  size_t Differing = 0;
  size_t Ended = 0;
  for (const std::filesystem::path &File : Files) {
    std::ifstream Stream(File, std::ios::binary);
    std::vector<uint8_t> Input{std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>()};
    Outcome Host = RunIn("HostBuild", Input);
    Outcome Image = RunIn("ShippedImage", Input);
    std::string Difference = FirstDifference(Host, Image);
    if (!Difference.empty()) {
      Differing++;
      std::printf("%s: the builds differ: %s\n", File.c_str(), Difference.c_str());
    } else if (Host.Ending != "exit 0") {
      Ended++;
      std::printf("%s: both builds ended with %s\n", File.c_str(), Host.Ending.c_str());
    }
  }
  double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  std::printf("%zu inputs replayed through both builds in %.2f s: %zu differ, %zu end abnormally in both\n",
              Files.size(), Seconds, Differing, Ended);
  return Files.empty() || Differing != 0 || Ended != 0 ? 1 : 0;
}
