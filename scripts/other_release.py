#!/usr/bin/env python3
"""The tree checked on the other Debian release than the host's: Debian 13
on a Debian 12 host, Debian 12 on a Debian 13 host, in a fresh chroot made
with mmdebstrap from the archives the host's apt already uses.

    other_release.py --work DIR stage   lint, the host tests with the sanitizers,
                                        the image and package tests, the demo
    other_release.py --work DIR check   the README's whole test command (make check)

The chroot starts as a new user's machine would (apt, make, git, python3
and a few basics): everything else the make targets install themselves. It
gets a clean copy of the tree (the files git tracks or would track, as they
are in the work tree, without build trees). /proc, /sys, /dev and /dev/pts
are bound into it for the run and always unbound afterwards; a chroot from
an earlier run is removed first. Run inside a chroot that this script made,
the stage says so and does nothing, so that `make check` there still works.
"""
import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
from test_firmware.linux import debian_apt  # noqa: E402

OTHER = {"bookworm": "trixie", "trixie": "bookworm"}
BASE_PACKAGES = "make,git,ca-certificates,python3,procps,xz-utils"
INSIDE = "CAPSULE_OTHER_RELEASE"
MOUNTS = ["proc", "sys", "dev", "dev/pts"]
STAGE = "make lint && make sanitize && make image-check && make demo"
COMMANDS = {"stage": STAGE, "check": "make check"}


def host_codename():
    with open("/etc/os-release") as release:
        fields = dict(line.rstrip("\n").split("=", 1) for line in release if "=" in line)
    return fields.get("VERSION_CODENAME", "").strip('"')


def mounted_below(folder):
    folder = os.path.realpath(folder)
    with open("/proc/self/mountinfo") as mounts:
        points = [line.split()[4] for line in mounts]
    return [point for point in points if point == folder or point.startswith(folder + "/")]


def unmount(root):
    """Everything mounted under root, deepest first; lazily where busy."""
    for point in sorted(mounted_below(root), reverse=True):
        if subprocess.run(["umount", point]).returncode != 0:
            subprocess.run(["umount", "-l", point])
    if mounted_below(root):
        sys.exit(f"other_release: still mounted under {root}: {mounted_below(root)}")


def make_chroot(root, other):
    if os.path.exists(root):
        unmount(root)
        subprocess.run(["rm", "-rf", "--one-file-system", root], check=True)
    # The release with its -updates and -security suites, from the archives
    # the host's apt uses, judged on their dates as the host's apt judges.
    entries = [f"deb {uri} {suite} main" for uri, suite in debian_apt.release_archives(debian_apt.system_policy(), other)]
    dates = [f"--aptopt={setting}" for setting in debian_apt.release_date_settings()]
    os.makedirs(os.path.dirname(root), exist_ok=True)
    subprocess.run(["mmdebstrap", "--quiet", "--variant=apt", f"--include={BASE_PACKAGES}", *dates, other, root,
                    *entries], check=True)


def copy_tree(root):
    """The files git knows or would know, as they are now, to root/src."""
    listed = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            capture_output=True, check=True).stdout.split(b"\0")
    files = sorted({name for name in listed if name and os.path.isfile(os.path.join(bytes(ROOT), name))})
    source = os.path.join(root, "src")
    os.makedirs(source)
    packed = subprocess.run(["tar", "-C", str(ROOT), "--null", "-T", "-", "-cf", "-"], input=b"\0".join(files),
                            stdout=subprocess.PIPE, check=True).stdout
    subprocess.run(["tar", "-C", source, "-xf", "-"], input=packed, check=True)


def run_inside(root, command):
    for mount in MOUNTS:
        subprocess.run(["mount", "--bind", "/" + mount, os.path.join(root, mount)], check=True)
    try:
        environment = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root",
                       "LANG": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive", INSIDE: "1"}
        return subprocess.run(["chroot", root, "bash", "-c", f"cd /src && {command}"], env=environment).returncode
    finally:
        unmount(root)


def main(arguments):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", required=True, help="folder for the chroot (made afresh)")
    parser.add_argument("what", choices=sorted(COMMANDS))
    options = parser.parse_args(arguments)
    if os.environ.get(INSIDE):
        print("other_release: already inside the other release's chroot; its host checks this one")
        return 0
    host = host_codename()
    if host not in OTHER:
        sys.exit(f"other_release: no other release known for Debian '{host or 'unknown'}'")
    if os.geteuid() != 0:
        sys.exit("other_release: making and entering a chroot needs root")
    other = OTHER[host]
    root = os.path.join(os.path.abspath(options.work), other)
    start = time.monotonic()
    try:
        make_chroot(root, other)
        copy_tree(root)
    except subprocess.CalledProcessError as error:
        sys.exit(f"other_release: making the Debian {other} chroot failed: {' '.join(error.cmd[:3])} ... "
                 f"exited with {error.returncode}")
    status = run_inside(root, COMMANDS[options.what])
    minutes, seconds = divmod(int(time.monotonic() - start), 60)
    print(f"other_release: {options.what} on Debian {other} {'passed' if status == 0 else 'FAILED'} "
          f"in {minutes} min {seconds:02d} s")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
