/*
 * Turns a capsule into a simulated firmware update. UpdateFromCapsule copies the header and
 * CheckImage judges the body; the outcome goes into Device.State, then through SaveDeviceState,
 * and last into the ESRT entry. A capsule with another GUID, or with a header longer than its
 * total size, is dropped without a change of state or a log line.
 */
#include "common/bytes.h"
#include "common/crc32.h"
#include "common/debug_console.h"
#include "test_device/test_device.h"

// The attempt's status, and the version the body claims (0 when it has no
// image header).
static UINT32 CheckImage(const UINT8 *Body, UINT32 BodySize, UINT32 *Version) {
  TEST_DEVICE_IMAGE_HEADER Image;
  *Version = 0;
  if (BodySize < sizeof(Image)) {
    return LAST_ATTEMPT_STATUS_ERROR_INVALID_FORMAT;
  }
  CopyBytes(&Image, Body, sizeof(Image));
  if (!BytesEqual(Image.Signature, TEST_DEVICE_IMAGE_SIGNATURE, sizeof(Image.Signature))) {
    return LAST_ATTEMPT_STATUS_ERROR_INVALID_FORMAT;
  }
  *Version = Image.Version;
  // The size must match exactly, so trailing bytes are refused too; it is compared first so that
  // the checksum stays inside the body.
  if (Image.DataSize != BodySize - sizeof(Image) || Crc32(0, Body + sizeof(Image), Image.DataSize) != Image.DataCrc32) {
    return LAST_ATTEMPT_STATUS_ERROR_INVALID_FORMAT;
  }
  if (Image.Version < Device.State.LowestSupportedFwVersion) {
    return LAST_ATTEMPT_STATUS_ERROR_INCORRECT_VERSION;
  }
  return LAST_ATTEMPT_STATUS_SUCCESS;
}

VOID UpdateFromCapsule(const EFI_CAPSULE_HEADER *Capsule, const char *Route) {
  EFI_CAPSULE_HEADER Header;
  CopyBytes(&Header, Capsule, sizeof(Header));
  // The size comparison also keeps the body size subtraction below from wrapping.
  if (!SameGuid(&Header.CapsuleGuid, &TEST_DEVICE_GUID) || Header.HeaderSize > Header.CapsuleImageSize) {
    return;
  }
  UINT32 Version = 0;
  UINT32 Status =
      CheckImage((const UINT8 *)Capsule + Header.HeaderSize, Header.CapsuleImageSize - Header.HeaderSize, &Version);
  // A refused image leaves FwVersion alone but is still recorded as the last attempt.
  if (Status == LAST_ATTEMPT_STATUS_SUCCESS) {
    Device.State.FwVersion = Version;
  }
  Device.State.LastAttemptVersion = Version;
  Device.State.LastAttemptStatus = Status;
  SaveDeviceState();
  DebugLine(Line()
                .Text("OBSERVED device-update via ")
                .Text(Route)
                .Text(" flags ")
                .Hex(Header.Flags)
                .Text(" header ")
                .Dec(Header.HeaderSize)
                .Text(" size ")
                .Dec(Header.CapsuleImageSize)
                .Text(": version ")
                .Dec(Version)
                .Text(" status ")
                .Dec(Status));
  RefreshEsrtEntry();
}
