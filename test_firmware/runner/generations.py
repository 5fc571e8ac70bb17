"""The platform generations the real-firmware runs boot: the OVMF builds and
the Linux kernel of one Debian release, always under the system's QEMU
(Debian 12's 7.2, Debian 13's 10.0: each runs every generation here).

The system's own generation (debian12 on Debian 12, debian13 on Debian 13:
the one whose suite is the system apt's main suite) uses its installed
`ovmf` package and the kernel `linux-image-amd64` depends on in the
system's apt. Every other one comes from its release's packages through a
private apt configuration in BUILD/generations/<name>/
(test_firmware/linux/debian_apt.py): its OVMF package unpacked there, and
the kernel its `linux-image-amd64` depends on; nothing of it is installed.
`testing` is the canary of Debian's next release, on demand only.
"""
import glob
import os
import subprocess
import sys

from ..linux import debian_apt
from ..linux.unpacked import folder as unpacked_folder
from . import expectations, fwupd_expectations

# Builds with SMM need SMM emulation and a secure flash.
SMM_MACHINE = {"machine": "q35,smm=on", "extra": ["-global", "driver=cfi.pflash01,property=secure,value=on"]}
PLAIN_MACHINE = {"machine": "q35", "extra": []}

# Per generation: the Debian suite (its OVMF package, and its
# linux-image-amd64's kernel for the guests), the firmware file of each
# setup, keyed by (the run's build: "plain" or "smm", Secure Boot), which
# of those files are SMM builds, the variable store the install boots start
# from, the runs `make e2e` boots there (None: every run of expectations.RUNS
# but the SMM variants made for the newer generations) and the fwupd routes
# `make fwupd` takes there (None: all of fwupd_expectations.RUNS).
# OVMF 2025.02 and later: the plain build does not enforce Secure Boot (and
# its key enrolment fails), so Secure Boot setups run on the strict
# no-execute SMM build, which also serves every scenario an SMM build
# allows; the volume setup and the boot scenario once more stay on the
# plain build.
NEWER_FIRMWARE = {("plain", False): "OVMF_CODE_4M.fd", ("smm", False): "OVMF_CODE_4M.secboot.strictnx.fd",
                  ("plain", True): "OVMF_CODE_4M.secboot.strictnx.fd",
                  ("smm", True): "OVMF_CODE_4M.secboot.strictnx.fd"}
NEWER_RUNS = ["boot", "boot-smm", "persist-smm", "persist-service-first-smm", "fallback-smm", "runtime-smm",
              "boot-volume", "persist-volume", "fallback-volume", "runtime-volume", "linux-volume",
              "undispatched", "secure-boot", "persist-sb", "linux-smm", "linux-kexec-smm", "linux-sb"]
GENERATIONS = {
    # OVMF 2022.11: both builds enforce Secure Boot once keys are enrolled.
    "debian12": {
        "suite": "bookworm",
        "ovmf_package": "ovmf",
        "firmware": {("plain", False): "OVMF_CODE_4M.fd", ("smm", False): "OVMF_CODE_4M.secboot.fd",
                     ("plain", True): "OVMF_CODE_4M.fd", ("smm", True): "OVMF_CODE_4M.secboot.fd"},
        "smm_builds": ["OVMF_CODE_4M.secboot.fd"],
        "vars": "OVMF_VARS_4M.fd",
        "runs": None,
        "fwupd_runs": None,
    },
    "debian13": {
        "suite": "trixie",
        "ovmf_package": "ovmf",
        "firmware": NEWER_FIRMWARE,
        "smm_builds": ["OVMF_CODE_4M.secboot.strictnx.fd"],
        "vars": "OVMF_VARS_4M.fd",
        "runs": NEWER_RUNS,
        # fwupd and fwupd-efi of that release deliver the kept capsule; the
        # other routes differ only in the driver's answer, seen on debian12.
        "fwupd_runs": ["fwupd-persist"],
    },
    # Debian testing by its codename, so that the table's choices stay those
    # measured on that release: once the archive calls the suite anything
    # but testing (forky released), the runner says so and the entry wants
    # the next codename. OVMF 2026.08 is split: `ovmf` only depends on
    # `ovmf-generic`, which holds 2025.02's file names.
    "testing": {
        "suite": "forky",
        "archive_suite": "testing",
        "ovmf_package": "ovmf-generic",
        "firmware": NEWER_FIRMWARE,
        "smm_builds": ["OVMF_CODE_4M.secboot.strictnx.fd"],
        "vars": "OVMF_VARS_4M.fd",
        "runs": NEWER_RUNS,
        "fwupd_runs": ["fwupd-persist"],
    },
}


def system_generation():
    """The system's own generation: that of the system apt's main suite."""
    return generation_of(debian_apt.main_archive(debian_apt.system_policy())[1])


def generation_of(suite):
    for name, table in GENERATIONS.items():
        if table["suite"] == suite:
            return name
    sys.exit(f"generations: no platform generation has the system's suite {suite}")


class Generation:
    """One entry of GENERATIONS, its files found (and for another suite than
    the system's, fetched into build)."""

    def __init__(self, name, build):
        self.name = name
        self.table = GENERATIONS[name]
        self.build = build
        self.who = f"generations: {name}"
        self.apt = debian_apt.Apt(self.table["suite"], os.path.join(build, "generations", name, "apt"), name)
        self.ovmf = self.ovmf_folder()

    def ovmf_folder(self):
        """/usr/share/OVMF of the system, or of the suite's OVMF package
        unpacked under build (kept once unpacked)."""
        if not self.apt.private:
            return "/usr/share/OVMF"
        if not self.apt.has_lists():
            self.apt.update()
        self.check_archive_suite()
        package = self.table["ovmf_package"]

        def step():
            version = self.apt.require("generations", package)[package]["Version"]
            unpacked = os.path.join(self.build, "generations", self.name, f"{package}_{version}")
            if not os.path.isdir(unpacked):
                debs = os.path.join(self.build, "generations", self.name, "debs")
                self.apt.download([f"{package}={version}"], debs)
                found = glob.glob(os.path.join(debs, f"{package}_{version.replace(':', '%3a')}_*.deb"))
                subprocess.run(["dpkg-deb", "-x", found[0], unpacked + ".new"], check=True)
                os.rename(unpacked + ".new", unpacked)
            return unpacked

        unpacked = debian_apt.with_fresh_lists(step, self.apt.update, self.who)
        return unpacked_folder(unpacked, "usr/share/OVMF", package)

    def check_archive_suite(self):
        """Says when the archive no longer calls the suite what the table
        expects (testing's codename after its release)."""
        expected = self.table.get("archive_suite")
        found = self.apt.archive_suite()
        if expected and found != expected:
            print(f"{self.who}: the archive calls {self.table['suite']} {found!r}, no longer {expected!r}: "
                  f"GENERATIONS wants {expected}'s new codename", flush=True)

    def firmware(self, build="plain", secure=False):
        """The firmware file of a setup and how QEMU runs it: {"code",
        "machine", "extra"}."""
        name = self.table["firmware"][(build, secure)]
        machine = SMM_MACHINE if name in self.table["smm_builds"] else PLAIN_MACHINE
        return dict(machine, code=self.firmware_file(name))

    def firmware_file(self, name):
        path = os.path.join(self.ovmf, name)
        if not os.path.isfile(path):
            sys.exit(f"{self.who}: {self.table['ovmf_package']} has no {name} in {self.ovmf}")
        return path

    def vars_template(self):
        return self.firmware_file(self.table["vars"])

    def runs(self):
        """The names of the runs `make e2e` boots on this generation."""
        if self.table["runs"] is not None:
            return list(self.table["runs"])
        return [name for name in expectations.RUNS if not name.startswith("install") and
                name not in expectations.SMM_VARIANTS]

    def fwupd_runs(self):
        """The names of the fwupd runs `make fwupd` boots on this generation."""
        return list(self.table["fwupd_runs"] or fwupd_expectations.RUNS)
