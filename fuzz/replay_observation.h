// What a replayed input shows of the driver from outside, as text to compare
// between the two builds: every firmware call in order (name, status,
// arguments, captured bytes, including the answers the target records), the
// resets, the configuration tables, the variables, the volumes handed to
// the DXE core and the block saved through the platform service. Pointers
// are numbered in order of first appearance, since each build lays out its
// memory in its own way; pointers into the stack are all one.
#pragma once
#include <string>

#include "simfw/firmware.h"

namespace fuzz {

std::string Observe(const simfw::Firmware &Fw);

}  // namespace fuzz
