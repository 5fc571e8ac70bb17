/*
 * Chooses the driver build from an environment variable, read afresh on each call.
 */
#include "driver_backend.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace simfw {

bool RunsShippedImage() {
  const char *Name = std::getenv("CAPSULE_DRIVER_BACKEND");
  if (Name == nullptr || std::string(Name) == "HostBuild") return false;
  if (std::string(Name) == "ShippedImage") return true;
  // A misspelt value ends the process, since falling back to HostBuild would silently test the
  // other build.
  std::fprintf(stderr, "CAPSULE_DRIVER_BACKEND=%s: expected HostBuild or ShippedImage\n", Name);
  std::abort();
}

std::unique_ptr<DriverBackend> MakeSelectedBackend() {
  return RunsShippedImage() ? MakeShippedImageBackend() : MakeHostBuildBackend();
}

}  // namespace simfw
