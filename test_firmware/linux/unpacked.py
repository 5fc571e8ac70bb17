"""Files in a tree of packages unpacked with `dpkg-deb -x`, whichever /usr
layout their release has: Debian 12's packages put programs, libraries and
the loader under bin/, sbin/, lib/ and lib64/ (busybox-static: bin/busybox,
kexec-tools: sbin/kexec), Debian 13's and later ones only under usr/ (the
merged /usr: usr/bin/busybox, usr/sbin/kexec, usr/lib64/...). A path is
looked up in both forms, and symbolic links are followed inside the tree
(Debian 12's lib64/ld-linux-x86-64.so.2 points at an absolute
/lib/x86_64-linux-gnu/... that a merged tree has only under usr/)."""
import os
import sys

# The top folders merged into /usr.
MERGED = ("bin", "sbin", "lib", "lib64")


def layouts(path):
    """path (relative to the tree) and its form in the other /usr layout,
    if it has one."""
    parts = os.path.normpath(path.lstrip("/")).split("/")
    if parts[0] in MERGED:
        return ["/".join(parts), "/".join(["usr", *parts])]
    if parts[0] == "usr" and len(parts) > 2 and parts[1] in MERGED:
        return ["/".join(parts), "/".join(parts[1:])]
    return ["/".join(parts)]


def locate(root, path):
    """The regular file path names in the unpacked tree root, in either
    layout, its links followed inside the tree; None when there is none."""
    pending = [path]
    for _ in range(40):
        if not pending:
            return None
        path = pending.pop(0)
        for form in layouts(path):
            full = os.path.join(root, form)
            if os.path.islink(full):
                target = os.readlink(full)
                pending = [target if target.startswith("/") else os.path.join(os.path.dirname(form), target)]
                break
            if os.path.isfile(full):
                return full
    sys.exit(f"unpacked: {path}: too many symbolic links in {root}")


def require(root, path, package):
    """locate(root, path), or a one-line exit naming the package that
    should have held it."""
    found = locate(root, path)
    if found is None:
        sys.exit(f"unpacked: {package} has no {path} (nor its other /usr form) in {root}")
    return found


def folder(root, path, package):
    """The folder path names in the tree, in either layout, or a one-line
    exit naming the package."""
    for form in layouts(path):
        if os.path.isdir(os.path.join(root, form)):
            return os.path.join(root, form)
    sys.exit(f"unpacked: {package} has no folder {path} (nor its other /usr form) in {root}")
