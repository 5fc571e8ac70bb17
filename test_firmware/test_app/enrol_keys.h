// The end of the install boot of a Secure Boot setup: the test's own keys,
// made by the runner at test time, enrolled while the firmware is in setup
// mode.
#pragma once
#include "efi_base.h"

// Whether the runner handed over keys (fw_cfg opt/capsule-test/db.auth).
BOOLEAN SecureBootKeysGiven(VOID);

// Writes db, then KEK, then PK from the fw_cfg files
// opt/capsule-test/{db,KEK,PK}.auth (signed lists made by efitools) and
// reports the state the firmware is in afterwards.
VOID EnrolSecureBootKeys(VOID);
