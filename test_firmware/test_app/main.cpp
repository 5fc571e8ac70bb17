// The test application: reads the scenario from fw_cfg
// (opt/capsule-test/scenario) and runs it, then switches the machine off.
#include "common/bytes.h"
#include "common/fw_cfg.h"
#include "test_app/scenarios.h"
#include "test_app/secure_boot_state.h"
#include "test_app/test_context.h"
#include "test_app/vector_state.h"

// Pairs the name expected from fw_cfg with the function that runs it.
typedef struct {
  const char *Name;
  VOID (*Run)(VOID);
} SCENARIO;

// Runs its checks one after another in a single boot; none returns a result, so a failure in one
// does not by itself skip the rest.
static VOID RunBootChecks(VOID) {
  RunLoad();
  RunFlagRules();
  RunCapabilityQueries();
  RunImmediate();
  ProbeVolumeAddressReuse();
  RunLongMode();
  ProbeLockBox();
}

// The name must match exactly. A new scenario needs only a row here.
static const SCENARIO Scenarios[] = {
    {"install", RunInstall},   {"boot", RunBootChecks}, {"persist", RunPersist},           {"fallback", RunFallback},
    {"runtime", RunAtRuntime}, {"linux", RunLinux},     {"undispatched", RunUndispatched}, {"secure-boot", RunSecureBoot},
    {"fwupd", RunFwupd},
    {"linux-kexec", RunLinuxKexec},
};

extern "C" EFI_STATUS EFIAPI TestMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  char Name[64];
  // Set before anything else, because helpers and scenarios reach the firmware through Test.
  Test = {ImageHandle, SystemTable, SystemTable->BootServices, SystemTable->RuntimeServices};
  if (!ReadFwCfgFile("opt/capsule-test/scenario", Name, sizeof(Name))) {
    Log(Line().Text("NOTE no scenario in fw_cfg opt/capsule-test/scenario"));
    // Finish must not return: Name has no usable contents here, and the function has no return
    // statement on any path.
    Finish();
  }
  for (const SCENARIO &Scenario : Scenarios) {
    if (TextEqual(Scenario.Name, Name)) {
      Log(Line().Text("BOOT ").Text(Name).Text(" phase ").Dec(ReadPhase()));
      // Before LogVectorState, so that the log shows the state the scenario really runs with.
      EnableAvxWhereSupported();
      LogVectorState();
      LogSecureBootState();
      // Logged again after the scenario, so the two lines can be compared.
      LogDriverVectorBytes("at the start");
      Scenario.Run();
      LogDriverVectorBytes("after the scenario");
      Finish();
    }
  }
  Log(Line().Text("NOTE unknown scenario ").Text(Name));
  Finish();
}
