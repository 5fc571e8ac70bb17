// The debug console at I/O port 0x402: what the runner reads.
#pragma once
#include "common/line.h"

// Writes the line and a newline.
VOID DebugLine(const Line &Text);
