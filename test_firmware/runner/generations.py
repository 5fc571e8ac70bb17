"""The platform generations the real-firmware runs boot: the OVMF builds and
the Linux kernel of one Debian release, always under the system's QEMU
(Debian 12's 7.2; Debian 13's QEMU needs a newer C library).

debian12 is the system's own: its installed `ovmf` package, and the kernel
`linux-image-amd64` depends on in the system's apt. debian13 comes from
Debian 13's packages through a private apt configuration in
BUILD/generations/debian13/ (test_firmware/linux/debian_apt.py): its `ovmf`
package unpacked there, and the kernel its `linux-image-amd64` depends on;
nothing of it is installed.
"""
import glob
import os
import subprocess
import sys

from ..linux import debian_apt
from . import expectations, fwupd_expectations

# Builds with SMM need SMM emulation and a secure flash.
SMM_MACHINE = {"machine": "q35,smm=on", "extra": ["-global", "driver=cfi.pflash01,property=secure,value=on"]}
PLAIN_MACHINE = {"machine": "q35", "extra": []}

# Per generation: the Debian suite (its OVMF, and its linux-image-amd64's
# kernel for the guests), the firmware file of each setup, keyed by (the
# run's build: "plain" or "smm", Secure Boot), which of those files are
# SMM builds, the variable store the install boots start from, the runs
# `make e2e` boots there (None: every run of expectations.RUNS but the SMM
# variants made for the newer generation) and the fwupd routes `make fwupd`
# takes there (None: all of fwupd_expectations.RUNS).
GENERATIONS = {
    # OVMF 2022.11: both builds enforce Secure Boot once keys are enrolled.
    "debian12": {
        "suite": "bookworm",
        "firmware": {("plain", False): "OVMF_CODE_4M.fd", ("smm", False): "OVMF_CODE_4M.secboot.fd",
                     ("plain", True): "OVMF_CODE_4M.fd", ("smm", True): "OVMF_CODE_4M.secboot.fd"},
        "smm_builds": ["OVMF_CODE_4M.secboot.fd"],
        "vars": "OVMF_VARS_4M.fd",
        "runs": None,
        "fwupd_runs": None,
    },
    # OVMF 2025.02: the plain build does not enforce Secure Boot (and its
    # key enrolment fails), so Secure Boot setups run on the strict
    # no-execute SMM build, which also serves every scenario an SMM build
    # allows; the volume setup and the boot scenario once more stay on the
    # plain build.
    "debian13": {
        "suite": "trixie",
        "firmware": {("plain", False): "OVMF_CODE_4M.fd", ("smm", False): "OVMF_CODE_4M.secboot.strictnx.fd",
                     ("plain", True): "OVMF_CODE_4M.secboot.strictnx.fd",
                     ("smm", True): "OVMF_CODE_4M.secboot.strictnx.fd"},
        "smm_builds": ["OVMF_CODE_4M.secboot.strictnx.fd"],
        "vars": "OVMF_VARS_4M.fd",
        "runs": ["boot", "boot-smm", "persist-smm", "persist-service-first-smm", "fallback-smm", "runtime-smm",
                 "boot-volume", "persist-volume", "fallback-volume", "runtime-volume", "linux-volume",
                 "undispatched", "secure-boot", "persist-sb", "linux-smm", "linux-kexec-smm", "linux-sb"],
        # fwupd and fwupd-efi of that release deliver the kept capsule; the
        # other routes differ only in the driver's answer, seen on debian12.
        "fwupd_runs": ["fwupd-persist"],
    },
}
DEFAULT = "debian12"


class Generation:
    """One entry of GENERATIONS, its files found (and for another suite than
    the system's, fetched into build)."""

    def __init__(self, name, build):
        self.name = name
        self.table = GENERATIONS[name]
        self.build = build
        self.apt = debian_apt.Apt(self.table["suite"], os.path.join(build, "generations", name, "apt"))
        self.ovmf = self.ovmf_folder()

    def ovmf_folder(self):
        """/usr/share/OVMF of the system, or of the suite's ovmf package
        unpacked under build (kept once unpacked)."""
        if not self.apt.private:
            return "/usr/share/OVMF"
        if not self.apt.has_lists():
            self.apt.update()
        version = self.apt.candidates("ovmf").get("ovmf", {}).get("Version")
        if version is None:
            sys.exit(f"generations: apt knows no ovmf package in {self.table['suite']}")
        unpacked = os.path.join(self.build, "generations", self.name, f"ovmf_{version}")
        if not os.path.isdir(unpacked):
            debs = os.path.join(self.build, "generations", self.name, "debs")
            try:
                self.apt.download([f"ovmf={version}"], debs)
            except subprocess.CalledProcessError:
                self.apt.update()
                self.apt.download([f"ovmf={version}"], debs)
            package = glob.glob(os.path.join(debs, f"ovmf_{version.replace(':', '%3a')}_*.deb"))
            subprocess.run(["dpkg-deb", "-x", package[0], unpacked + ".new"], check=True)
            os.rename(unpacked + ".new", unpacked)
        return os.path.join(unpacked, "usr", "share", "OVMF")

    def firmware(self, build="plain", secure=False):
        """The firmware file of a setup and how QEMU runs it: {"code",
        "machine", "extra"}."""
        name = self.table["firmware"][(build, secure)]
        machine = SMM_MACHINE if name in self.table["smm_builds"] else PLAIN_MACHINE
        return dict(machine, code=os.path.join(self.ovmf, name))

    def vars_template(self):
        return os.path.join(self.ovmf, self.table["vars"])

    def runs(self):
        """The names of the runs `make e2e` boots on this generation."""
        if self.table["runs"] is not None:
            return list(self.table["runs"])
        return [name for name in expectations.RUNS if not name.startswith("install") and
                name not in expectations.SMM_VARIANTS]

    def fwupd_runs(self):
        """The names of the fwupd runs `make fwupd` boots on this generation."""
        return list(self.table["fwupd_runs"] or fwupd_expectations.RUNS)
