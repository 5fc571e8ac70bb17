"""Debian's `kexec` for the Linux guest, with the shared libraries it loads.

`kexec` from `kexec-tools` is linked against Xen's libraries (through
`libxenctrl`), so the initramfs must carry them, the C library and the
dynamic loader. The packages are `kexec-tools` and the library packages its
dependencies name, followed recursively (`apt-cache show`), fetched with
`apt-get download` and unpacked with `dpkg-deb -x`, never installed. Of
what they unpack only the files `kexec` needs are kept: its interpreter and
its DT_NEEDED entries, followed recursively through the libraries.
"""
import glob
import os
import re
import shutil
import struct
import subprocess
import sys

if __package__:
    from . import unpacked
else:  # imported by build_guest.py run as a script
    import unpacked

PROGRAM_PACKAGE = "kexec-tools"
PROGRAM = "sbin/kexec"
# Where the loader looks when there is no /etc/ld.so.cache (either /usr
# layout of the packages is found there: unpacked.py).
LIBRARY_DIRS = ["lib/x86_64-linux-gnu", "usr/lib/x86_64-linux-gnu"]

PT_LOAD, PT_DYNAMIC, PT_INTERP = 1, 2, 3
DT_NEEDED, DT_STRTAB = 1, 5


def package_versions(candidates, program_package=PROGRAM_PACKAGE):
    """{package: version} for program_package (kexec-tools) and every
    library package its dependencies lead to; candidates(*names) gives apt's
    fields by name."""
    versions = {}
    pending = [program_package]
    while pending:
        known = candidates(*pending)
        missing = [name for name in pending if name not in known]
        if missing:
            sys.exit(f"kexec_userland: apt does not know {', '.join(missing)}")
        pending = []
        for name, fields in known.items():
            versions[name] = fields["Version"]
            for dependency in fields.get("Depends", "").split(","):
                # The first alternative, without its version and architecture.
                wanted = re.split(r"[\s(:|]", dependency.strip(), maxsplit=1)[0]
                if wanted.startswith("lib") and wanted not in versions and wanted not in pending:
                    pending.append(wanted)
    return versions


def elf_needs(data):
    """(interpreter or None, [DT_NEEDED names]) of an ELF64 file's bytes."""
    table_offset, = struct.unpack_from("<Q", data, 0x20)
    entry_size, count = struct.unpack_from("<HH", data, 0x36)
    interpreter, dynamic, loads = None, None, []
    for index in range(count):
        kind, _, offset, address, _, file_size, _, _ = struct.unpack_from("<IIQQQQQQ", data,
                                                                           table_offset + index * entry_size)
        if kind == PT_INTERP:
            interpreter = data[offset:offset + file_size].rstrip(b"\0").decode()
        elif kind == PT_DYNAMIC:
            dynamic = (offset, file_size)
        elif kind == PT_LOAD:
            loads.append((address, offset, file_size))
    if dynamic is None:
        return interpreter, []
    entries = [struct.unpack_from("<qQ", data, dynamic[0] + at) for at in range(0, dynamic[1], 16)]

    def file_offset(address):
        for start, offset, size in loads:
            if start <= address < start + size:
                return offset + address - start
        sys.exit(f"kexec_userland: address {address:#x} is in no loaded segment")

    strings = file_offset(next(value for tag, value in entries if tag == DT_STRTAB))
    names = []
    for tag, value in entries:
        if tag == DT_NEEDED:
            start = strings + value
            names.append(data[start:data.index(b"\0", start)].decode())
    return interpreter, names


def closure(root):
    """{path in the guest: file in the tree}: kexec, its interpreter and every
    library it loads, directly or through another library."""
    files = {"bin/kexec": unpacked.require(root, PROGRAM, PROGRAM_PACKAGE)}
    pending = [files["bin/kexec"]]
    while pending:
        with open(pending.pop(), "rb") as elf:
            interpreter, needed = elf_needs(elf.read())
        wanted = [interpreter.lstrip("/")] if interpreter else []
        for name in needed:
            found = [directory for directory in LIBRARY_DIRS if unpacked.locate(root, os.path.join(directory, name))]
            if not found:
                sys.exit(f"kexec_userland: no {name} in the unpacked packages")
            wanted.append(os.path.join(found[0], name))
        for guest_path in wanted:
            if guest_path not in files:
                files[guest_path] = unpacked.require(root, guest_path, "the library packages")
                pending.append(files[guest_path])
    return files


def build(target, versions, download):
    """Copies kexec and its libraries from the packages of versions (from
    package_versions) into target/<path in the guest>; download(["name=version"],
    folder) fetches packages."""
    work = target + ".work"
    shutil.rmtree(work, ignore_errors=True)
    try:
        debs, root = os.path.join(work, "debs"), os.path.join(work, "root")
        download([f"{name}={version}" for name, version in sorted(versions.items())], debs)
        for deb in glob.glob(os.path.join(debs, "*.deb")):
            subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        staging = target + ".new"
        shutil.rmtree(staging, ignore_errors=True)
        for guest_path, source in closure(root).items():
            os.makedirs(os.path.dirname(os.path.join(staging, guest_path)), exist_ok=True)
            shutil.copyfile(source, os.path.join(staging, guest_path))
        shutil.rmtree(target, ignore_errors=True)
        os.rename(staging, target)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def guest_files(target):
    """{path in the guest: file} of a folder build() filled."""
    return {os.path.relpath(os.path.join(folder, name), target): os.path.join(folder, name)
            for folder, _, names in os.walk(target) for name in names}
