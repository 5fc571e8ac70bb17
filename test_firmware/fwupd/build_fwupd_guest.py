"""Builds the fwupd guest from Debian's packages.

  python3 -m test_firmware.fwupd.build_fwupd_guest [--out BUILD/fwupd-guest]

A root file system from mmdebstrap (of the kernel's release with its
-updates and -security suites, from the archives the system's apt uses)
with fwupd,
fwupd-unsigned, udisks2, dbus, udev, kmod, perl-base and mount; /init (init beside this
script); fwupd.conf; the three routes' cabinets, built in the root file
system with `fwupdtool build-cabinet` from payloads.py; the modules of the
kernel package that the guest needs (virtio disk, vfat, efivarfs), with
their dependencies. The whole root is the initramfs (cpio newc, zstd), so
the guest needs no root partition. The kernel is the one of the Linux run
(test_firmware/linux/build_guest.py: the one linux-image-amd64 of that suite
depends on).

Output, cached under OUT/<kernel-release>_<digest of the inputs>/:
`vmlinuz` and `initrd.img`; the packages' root file system is kept as
OUT/root-<digest of the package list>.tar. Prints the output directory as
its last line.
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
from ..linux import build_guest as linux_guest, debian_apt
from . import payloads

# mount for /init: testing's essential set and udisks2 no longer bring it.
PACKAGES = ["fwupd", "fwupd-unsigned", "udisks2", "dbus", "udev", "kmod", "perl-base", "mount"]
MODULES = ["virtio_pci", "virtio_blk", "vfat", "nls_cp437", "nls_ascii", "efivarfs"]
EXCLUDED = ["/usr/share/doc/*", "/usr/share/man/*", "/usr/share/locale/*", "/usr/share/info/*"]
FWUPD_CONF = """[fwupd]
OnlyTrusted=false

[uefi_capsule]
DisableCapsuleUpdateOnDisk=true
"""
# Room for a slow start of udisks2 under TCG on a busy machine (the bus's
# default limit is 25 s).
DBUS_LOCAL_CONF = """<busconfig>
  <limit name="service_start_timeout">180000</limit>
</busconfig>
"""
INPUTS = [os.path.join(HERE, name) for name in ("build_fwupd_guest.py", "init", "payloads.py")]


def run(cmd, **kwargs):
    return subprocess.run(cmd, check=True, **kwargs)


def digest_of(text, paths=()):
    digest = hashlib.sha256(text.encode())
    for path in paths:
        with open(path, "rb") as file:
            digest.update(file.read())
    return digest.hexdigest()[:16]


def packages_root(out, apt):
    """The packages' root file system of apt's release (its suites as apt
    has them: debian_apt.Apt.source_lines) as a tarball from mmdebstrap (run
    as root, so device nodes and ownership are kept), built once per package
    list."""
    sources = apt.source_lines()
    tarball = os.path.join(out, f"root-{digest_of(f'{apt.suite} {sources} {PACKAGES} {EXCLUDED}')}.tar")
    if not os.path.exists(tarball):
        apt.require("build_fwupd_guest", *PACKAGES)
        print(f"build_fwupd_guest: mmdebstrap {apt.suite} with {', '.join(PACKAGES)}", flush=True)
        run(["mmdebstrap", "--quiet", "--variant=essential", "--include=" + ",".join(PACKAGES),
             *[f"--dpkgopt=path-exclude={pattern}" for pattern in EXCLUDED],
             *[f"--aptopt={setting}" for setting in debian_apt.release_date_settings()],
             apt.suite, tarball + ".new.tar", *sources])
        os.rename(tarball + ".new.tar", tarball)
    return tarball


def add_kernel_modules(root, work, release, version, apt):
    """The guest's modules, dependencies first, in /lib/modules/capsule-test
    with their load order in /etc/capsule-test/modules; the kernel's vmlinuz."""
    vmlinuz, modules = linux_guest.unpack_kernel(apt, release, version, work)
    order = linux_guest.modules_in_load_order(modules, MODULES)
    target = os.path.join(root, "lib", "modules", "capsule-test")
    os.makedirs(target)
    linux_guest.copy_modules(modules, order, target)
    os.makedirs(os.path.join(root, "etc", "capsule-test"))
    with open(os.path.join(root, "etc", "capsule-test", "modules"), "w") as load:
        load.write("".join(os.path.basename(path) + "\n" for path in order))
    return vmlinuz


def add_cabinets(root):
    """One cabinet per route in /usr/share/capsule-test, built by the guest's
    own fwupdtool (the payload must be called firmware.bin)."""
    os.makedirs(os.path.join(root, "usr", "share", "capsule-test"))
    for route in payloads.ROUTES:
        sources = os.path.join(root, "tmp", route)
        os.makedirs(sources)
        with open(os.path.join(sources, "firmware.metainfo.xml"), "w") as metainfo:
            metainfo.write(payloads.METAINFO)
        with open(os.path.join(sources, "firmware.bin"), "wb") as firmware:
            firmware.write(payloads.payload(route))
        run(["chroot", root, "fwupdtool", "build-cabinet", f"/usr/share/capsule-test/{route}.cab",
             f"/tmp/{route}/firmware.bin", f"/tmp/{route}/firmware.metainfo.xml"], stdout=subprocess.DEVNULL)
        shutil.rmtree(sources)


def configure(root):
    shutil.copyfile(os.path.join(HERE, "init"), os.path.join(root, "init"))
    os.chmod(os.path.join(root, "init"), 0o755)
    with open(os.path.join(root, "etc", "fwupd", "fwupd.conf"), "w") as conf:
        conf.write(FWUPD_CONF)
    with open(os.path.join(root, "etc", "dbus-1", "system-local.conf"), "w") as conf:
        conf.write(DBUS_LOCAL_CONF)


def pack_initramfs(root, target):
    files = subprocess.Popen(["find", ".", "-print0"], cwd=root, stdout=subprocess.PIPE)
    archive = subprocess.Popen(["cpio", "--null", "--create", "--format=newc", "--quiet"], cwd=root,
                               stdin=files.stdout, stdout=subprocess.PIPE)
    with open(target + ".new", "wb") as out:
        run(["zstd", "-q", "-3", "-T4", "-c"], stdin=archive.stdout, stdout=out)
    if archive.wait() != 0 or files.wait() != 0:
        sys.exit("build_fwupd_guest: packing the initramfs failed")
    os.rename(target + ".new", target)


def build(out, kernel_apt=None):
    """The guest of kernel_apt's suite (debian_apt.Apt; by default the
    system's)."""
    sources = linux_guest.Sources(kernel_apt)
    release, version, _ = linux_guest.guest_packages(sources)
    os.makedirs(out, exist_ok=True)
    tarball = packages_root(out, sources.kernel)
    folder = os.path.join(out, f"{release}_{digest_of(f'{tarball} {MODULES} {release} {version}', INPUTS)}")
    if os.path.exists(os.path.join(folder, "initrd.img")):
        return folder
    started = time.monotonic()
    print(f"build_fwupd_guest: fwupd guest for kernel {release} {version}: building", flush=True)
    work = tempfile.mkdtemp(prefix="work-", dir=out)
    try:
        root = os.path.join(work, "root")
        os.makedirs(root)
        run(["tar", "-x", "-C", root, "-f", tarball])
        vmlinuz = add_kernel_modules(root, work, release, version, sources.kernel)
        add_cabinets(root)
        configure(root)
        staging = os.path.join(work, "out")
        os.makedirs(staging)
        shutil.copyfile(vmlinuz, os.path.join(staging, "vmlinuz"))
        pack_initramfs(root, os.path.join(staging, "initrd.img"))
        shutil.rmtree(folder, ignore_errors=True)
        os.rename(staging, folder)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"build_fwupd_guest: fwupd guest built in {time.monotonic() - started:.1f} s", flush=True)
    return folder


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default=os.path.join(REPO, "build", "fwupd-guest"))
    args = parser.parse_args()
    # Run on its own it installs what it needs; the runner's make targets
    # install it for the runner.
    subprocess.run([os.path.join(REPO, "scripts", "install-deps.sh"), "fwupd"], check=True)
    print(build(os.path.abspath(args.out)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
