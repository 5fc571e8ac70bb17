// The firmware's Secure Boot state, from its global variables.
#pragma once
#include "common/line.h"

// Value of a one-byte global variable (SecureBoot, SetupMode), or
// VARIABLE_ABSENT when it cannot be read as one byte.
#define VARIABLE_ABSENT 0xFFU
UINT8 ReadGlobalByte(const CHAR16 *Name);

// Appends "SecureBoot <n> SetupMode <n>" and answers whether Secure Boot is
// on: SecureBoot 1 and SetupMode 0.
BOOLEAN DescribeSecureBoot(Line &Detail);

// Logs "OBSERVED secure-boot SecureBoot <n> SetupMode <n>": in every boot,
// so that a Secure Boot run on a firmware that does not enforce it fails.
VOID LogSecureBootState(VOID);
