"""The Secure Boot setup's keys and disk files, made at test time.

The keys: a platform key (PK), a key exchange key (KEK) and a signature
database key (db), each a fresh self-signed RSA certificate (openssl), and
their signed lists (.auth, efitools: PK signed by itself, KEK by PK, db by
KEK), which the install boot enrols. Nothing of it is kept in the
repository. Every image the runs load is signed with the db key
(scripts/sign-image.sh: sbsign, then sbverify); the disk also carries the
two copies of the driver the firmware must refuse: the image unsigned, and
the signed image with one byte of its code changed.
"""
import os
import struct
import subprocess
import sys

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SIGN_IMAGE = os.path.join(REPO, "scripts", "sign-image.sh")
# The signer of each key's list, in the order they are made.
SIGNERS = {"PK": "PK", "KEK": "PK", "db": "KEK"}
# Owner of the signature list entries: the test.
OWNER_GUID = "5F3E7C6A-1C2D-4B8E-9A0F-6D2B8C4E1A37"
# The load options Driver0003 and Driver0004, added to a Secure Boot
# setup's DriverOrder, and where they point (test_app/scenario_install.cpp).
REFUSED_OPTIONS = ",3,4"
UNSIGNED_DRIVER = "/EFI/CAPSULE/capsule-runtime-unsigned.efi"
TAMPERED_DRIVER = "/EFI/CAPSULE/capsule-runtime-tampered.efi"
DRIVER = "/EFI/CAPSULE/capsule-runtime.efi"


def run(cmd, **kwargs):
    """Runs a tool quietly; its output is shown when it fails."""
    result = subprocess.run(cmd, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed:\n{result.stdout}{result.stderr}")
    return result


class Keys:
    """PK, KEK and db under folder: NAME.key, NAME.crt, NAME.esl, NAME.auth."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        for name, signer in SIGNERS.items():
            run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "30",
                 "-subj", f"/CN=capsule test {name}/", "-keyout", self.path(name, "key"),
                 "-out", self.path(name, "crt")])
            run(["cert-to-efi-sig-list", "-g", OWNER_GUID, self.path(name, "crt"), self.path(name, "esl")])
            run(["sign-efi-sig-list", "-g", OWNER_GUID, "-k", self.path(signer, "key"), "-c",
                 self.path(signer, "crt"), name, self.path(name, "esl"), self.path(name, "auth")])

    def path(self, name, kind):
        return os.path.join(self.folder, f"{name}.{kind}")

    def enrolment_files(self):
        """The fw_cfg files the install boot enrols (test_app/enrol_keys.cpp)."""
        return {f"{name}.auth": self.path(name, "auth") for name in SIGNERS}

    def sign(self, image, signed):
        run([SIGN_IMAGE, self.path("db", "key"), self.path("db", "crt"), image, signed])

    def verifies(self, image):
        return subprocess.run(["sbverify", "--cert", self.path("db", "crt"), image],
                              capture_output=True).returncode == 0


def flip_code_byte(image, changed):
    """A copy of a PE image with the first byte of .text changed."""
    with open(image, "rb") as file:
        data = bytearray(file.read())
    header, = struct.unpack_from("<I", data, 0x3C)
    count, = struct.unpack_from("<H", data, header + 6)
    optional_size, = struct.unpack_from("<H", data, header + 20)
    table = header + 24 + optional_size
    for index in range(count):
        name, _, _, raw_size, raw_offset = struct.unpack_from("<8sIIII", data, table + 40 * index)
        if name.rstrip(b"\0") == b".text" and raw_size > 0:
            data[raw_offset] ^= 0x01
            with open(changed, "wb") as file:
                file.write(data)
            return
    sys.exit(f"{image} has no .text section")


def signed_files(keys, files, folder):
    """The disk files of the Secure Boot setup: every file of files signed,
    and the driver unsigned and changed after signing."""
    os.makedirs(folder, exist_ok=True)
    signed = {}
    for target, source in files.items():
        signed[target] = os.path.join(folder, os.path.basename(target))
        keys.sign(source, signed[target])
    signed[UNSIGNED_DRIVER] = files[DRIVER]
    signed[TAMPERED_DRIVER] = os.path.join(folder, os.path.basename(TAMPERED_DRIVER))
    flip_code_byte(signed[DRIVER], signed[TAMPERED_DRIVER])
    for refused in (UNSIGNED_DRIVER, TAMPERED_DRIVER):
        if keys.verifies(signed[refused]):
            sys.exit(f"sbverify accepts {signed[refused]}, which the firmware must refuse")
    return signed
