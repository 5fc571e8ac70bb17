#!/usr/bin/env python3
"""Builds the Linux guest from Debian's packages only.

  build_guest.py --out BUILD/linux-guest

The kernel is the one `linux-image-amd64` currently depends on; its
package (with, in testing, the linux-binary-, linux-modules- and
linux-base- packages it is split into), the matching headers (+ -common, + kbuild), the kernel source
package and busybox-static are fetched with `apt-get download` and unpacked
with `dpkg-deb -x`, never installed. The kernel's EFI test module
(drivers/firmware/efi/test/, not built into Debian's kernel) is built out of
tree against those headers. The initramfs (cpio newc + gzip) holds busybox,
/init, the static test program built with the host compiler, the capsule
loader module with its dependencies from the module's own `depends=` and
the EFI test module.

Output, cached under OUT/<kernel-release>_<version>/: `vmlinuz`,
`initrd.img`, and `initrd-kexec.img` for the run with a second kernel: the
same initramfs plus `kexec` with its libraries (kexec_userland.py), the
kernel as `/vmlinuz` and the second kernel's initramfs as `/second.img`
(the same initramfs again, with /etc/capsule-guest-args saying "second").
The kernel parts and kexec are kept once built; the initramfs images are
rebuilt only when the test program, /init, busybox, kexec or these scripts
change. Prints the output directory as its last line.
"""
import argparse
import glob
import gzip
import hashlib
import json
import lzma
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

if __package__:
    from . import debian_apt, kexec_userland, unpacked as unpacked_tree
else:  # run as a script
    import debian_apt
    import kexec_userland
    import unpacked as unpacked_tree

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
GUEST_SOURCES = [os.path.join(HERE, name) for name in ("capsule_guest.c", "init", "build_guest.py",
                                                       "kexec_userland.py", "unpacked.py")]
WANTED_MODULES = ["capsule-loader"]


def run(cmd, **kwargs):
    return subprocess.run(cmd, check=True, **kwargs)


# The kernel package linux-image-amd64 depends on, in both naming forms:
# linux-image-6.1.0-59-amd64 (= 6.1.195-1), linux-image-6.12.117+deb13-amd64 (= 6.12.117-1).
KERNEL_DEPENDENCY = re.compile(r"linux-image-(\d+\.\d+\.\d+[-+][^\s(]*-amd64) \(= ([^)]+)\)")
# Where the kernel itself lies in its packages: /boot up to Debian 13,
# beside its modules in testing's linux-binary package.
VMLINUZ_PATHS = ["boot/vmlinuz-{release}", "usr/lib/modules/{release}/vmlinuz"]


class Sources:
    """Where the guest's packages come from: the kernel and its build
    packages from kernel's suite (debian_apt.Apt), busybox and kexec from
    the system's, whose programs run under every generation's kernel."""

    def __init__(self, kernel=None):
        self.system = debian_apt.Apt()
        self.kernel = kernel or self.system

    def update(self):
        self.system.update()
        if self.kernel.private:
            self.kernel.update()


def guest_packages(sources):
    """(kernel release, kernel version, busybox version), e.g.
    ("6.1.0-59-amd64", "6.1.195-1", ...): the kernel linux-image-amd64
    depends on. Updates the package lists once when apt does not know them."""
    for attempt in range(2):
        depends = sources.kernel.candidates("linux-image-amd64").get("linux-image-amd64", {}).get("Depends", "")
        match = KERNEL_DEPENDENCY.search(depends)
        busybox = sources.system.candidates("busybox-static").get("busybox-static")
        if match and busybox:
            return match.group(1), match.group(2), busybox["Version"]
        if attempt == 0:
            print("build_guest: apt does not know the packages; apt-get update", flush=True)
            sources.update()
    sources.kernel.require("build_guest", "linux-image-amd64")
    sources.system.require("build_guest", "busybox-static")
    sys.exit(f"build_guest: {sources.kernel.name}: linux-image-amd64 depends on no kernel package: {depends!r}")


def kernel_packages(apt, release):
    """The packages that hold the kernel and its modules: linux-image-RELEASE,
    and where testing splits it, the packages it depends on of the same
    release: linux-binary- (vmlinuz), linux-modules- (the modules) and
    linux-base- (modules.order, modules.builtin)."""
    name = f"linux-image-{release}"
    depends = apt.require("build_guest", name)[name].get("Depends", "")
    return [name] + re.findall(rf"\b(linux-(?:binary|modules|base)-{re.escape(release)})\b", depends)


def unpack_kernel(apt, release, version, work):
    """The kernel's packages downloaded and unpacked into work/image:
    (its vmlinuz, its modules folder)."""
    packages = kernel_packages(apt, release)
    debs = os.path.join(work, "kernel-debs")
    apt.download([f"{name}={version}" for name in packages], debs)
    image = os.path.join(work, "image")
    for name in packages:
        unpack(debs, name, image)
    found = [path for path in (unpacked_tree.locate(image, form.format(release=release)) for form in VMLINUZ_PATHS)
             if path]
    if not found:
        sys.exit(f"build_guest: {apt.name}: no vmlinuz in {', '.join(packages)} ({' or '.join(VMLINUZ_PATHS)})")
    return found[0], module_root(image, release)


def header_packages(apt, release):
    """The packages the kernel's headers need to build a module: the headers
    and what they depend on of the -common tree and of kbuild (named
    linux-kbuild-6.1 on Debian 12, linux-kbuild-6.12.117+deb13 on 13)."""
    name = f"linux-headers-{release}"
    depends = apt.require("build_guest", name)[name].get("Depends", "")
    wanted = re.findall(r"\b(linux-(?:headers-[^\s,]+-common|kbuild-[^\s,]+))", depends)
    if len(wanted) != 2:
        sys.exit(f"build_guest: {name} depends on {depends!r}: no -common headers and kbuild")
    return [name, *wanted]


def unpack(deb_folder, name, target):
    debs = glob.glob(os.path.join(deb_folder, f"{name}_*.deb"))
    if len(debs) != 1:
        sys.exit(f"build_guest: expected one {name} package in {deb_folder}, found {debs}")
    run(["dpkg-deb", "-x", debs[0], target])


def module_root(image, release):
    """The modules folder of an unpacked kernel package: lib/modules/RELEASE,
    or usr/lib/modules/RELEASE in Debian 13's merged /usr."""
    return unpacked_tree.folder(image, f"lib/modules/{release}", f"linux-image-{release}")


def module_bytes(root, path):
    """A module named in modules.order (NAME.ko), uncompressed: Debian 13
    ships them as NAME.ko.xz, which busybox's insmod does not read."""
    full = os.path.join(root, path)
    if os.path.exists(full):
        return read(full)
    return lzma.decompress(read(full + ".xz"))


def copy_modules(root, paths, target):
    """The modules paths (of modules.order) into target, uncompressed."""
    for path in paths:
        with open(os.path.join(target, os.path.basename(path)), "wb") as module:
            module.write(module_bytes(root, path))


def modinfo(data):
    """The .modinfo strings of a kernel module's bytes (key=value)."""
    section_offset, = struct.unpack_from("<Q", data, 0x28)
    entry_size, count, names_index = struct.unpack_from("<HHH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, section_offset + i * entry_size) for i in range(count)]
    names = sections[names_index]
    for section in sections:
        start = names[4] + section[0]
        if data[start:data.index(b"\0", start)] == b".modinfo":
            fields = data[section[4]:section[4] + section[5]].split(b"\0")
            return dict(field.decode().split("=", 1) for field in fields if b"=" in field)
    return {}


def module_names(root, listing):
    """{name: path} of the modules a listing (modules.order, modules.builtin) names."""
    by_name = {}
    if not os.path.exists(os.path.join(root, listing)):
        sys.exit(f"build_guest: the kernel's modules folder {root} has no {listing}")
    with open(os.path.join(root, listing)) as lines:
        for line in lines:
            path = line.strip()
            by_name[os.path.basename(path)[:-3].replace("-", "_")] = path
    return by_name


def modules_in_load_order(root, wanted):
    """Relative paths of the wanted modules and everything they depend on,
    dependencies first (from each module's depends= field); a wanted module
    built into the kernel (Debian 13's virtio_pci) needs no file."""
    by_name = module_names(root, "modules.order")
    built_in = module_names(root, "modules.builtin")
    ordered = []

    def visit(name):
        path = by_name.get(name.replace("-", "_"))
        if path is None and name.replace("-", "_") in built_in:
            return
        if path is None:
            sys.exit(f"build_guest: no module {name} in the kernel package")
        if path in ordered:
            return
        for dependency in filter(None, modinfo(module_bytes(root, path)).get("depends", "").split(",")):
            visit(dependency)
        ordered.append(path)

    for name in wanted:
        visit(name)
    return ordered


def wrap_host_programs(kbuild, runtime):
    """Makes kbuild's programs run through the C library and libraries
    unpacked in runtime (the kernel's suite's own, which may be newer than
    the system's: Debian 13's modpost and objtool need glibc 2.38): each
    ELF program becomes PROGRAM.elf behind a script that starts it with
    that suite's loader."""
    loader = unpacked_tree.require(runtime, "lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", "libc6")
    libraries = ":".join(os.path.join(runtime, folder, "x86_64-linux-gnu") for folder in ("usr/lib", "lib"))
    for folder, _, names in os.walk(kbuild):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.access(path, os.X_OK):
                continue
            with open(path, "rb") as program:
                if program.read(4) != b"\x7fELF":
                    continue
            os.rename(path, path + ".elf")
            with open(path, "w") as script:
                script.write(f'#!/bin/sh\nexec {loader} --library-path {libraries} --argv0 "$0" "$0.elf" "$@"\n')
            os.chmod(path, 0o755)


def unpack_runtime(sources, kbuild_package, work):
    """The libraries kbuild_package's programs load (its lib* dependencies,
    followed down, the C library among them), from the kernel's suite,
    unpacked into work/runtime (nothing installed)."""
    versions = kexec_userland.package_versions(sources.kernel.candidates, kbuild_package)
    del versions[kbuild_package]
    debs = os.path.join(work, "runtime-debs")
    sources.kernel.download([f"{name}={version}" for name, version in sorted(versions.items())], debs)
    runtime = os.path.join(work, "runtime")
    for name in versions:
        unpack(debs, name, runtime)
    return runtime


def build_efi_test(work, release, version):
    """The EFI test module, out of tree, against the unpacked headers. The
    compiler is gcc-12, Debian 12's, whatever compiler built the kernel
    (Debian 13's gcc-14 cannot be installed here); gcc-12 lacks
    -fmin-function-alignment, so the headers' configuration gets the
    -falign-functions form of the same alignment instead. The module goes
    without BTF type information (pahole is not needed), which loading
    does not require."""
    source_tar = glob.glob(os.path.join(work, "source", "usr", "src", "linux-source-*.tar.xz"))
    if len(source_tar) != 1:
        sys.exit("build_guest: the kernel source tarball is missing")
    module_dir = os.path.join(work, "efi_test")
    os.makedirs(module_dir)
    top = os.path.basename(source_tar[0])[:-len(".tar.xz")]
    with subprocess.Popen(["xz", "-dc", "-T0", source_tar[0]], stdout=subprocess.PIPE) as xz:
        run(["tar", "-x", "-C", module_dir, "--strip-components=5", "--wildcards",
             f"{top}/drivers/firmware/efi/test/*"], stdin=xz.stdout)
    headers = os.path.join(work, "headers", "usr", "src")
    arch_tree = os.path.join(headers, f"linux-headers-{release}")
    # The headers' Makefile names the -common tree (and, from Linux 7.2 on,
    # itself as KBUILD_OUTPUT) by its installed path.
    makefile = os.path.join(arch_tree, "Makefile")
    with open(makefile) as file:
        text = file.read()
    with open(makefile, "w") as file:
        file.write(text.replace("/usr/src/", f"{headers}/"))
    # LLVM is this project's toolchain choice (the Makefile exports it), but
    # to kbuild LLVM=N means "build with clang and the unversioned llvm-nm":
    # the kernel was built with gcc, so the module is too.
    environment = {name: value for name, value in os.environ.items() if name not in ("LLVM", "MAKEFLAGS", "MFLAGS")}
    run(["make", "-s", "-C", arch_tree, f"M={module_dir}", "CONFIG_EFI_TEST=m", "CC=gcc-12", "LLVM=",
         "CONFIG_CC_HAS_MIN_FUNCTION_ALIGNMENT=", "CONFIG_DEBUG_INFO_BTF_MODULES=", "modules"], env=environment)
    module = os.path.join(module_dir, "efi_test.ko")
    vermagic = modinfo(read(module)).get("vermagic", "")
    if not vermagic.startswith(release + " "):
        sys.exit(f"build_guest: efi_test.ko has vermagic {vermagic!r}, the kernel is {release}")
    return module


def build_kernel_parts(parts, release, version, busybox_version, sources):
    """vmlinuz, the modules and busybox, from the packages."""
    series = ".".join(version.split(".")[:2])
    headers = header_packages(sources.kernel, release)
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="work-", dir=os.path.dirname(parts))
    try:
        debs = os.path.join(work, "debs")
        sources.kernel.require("build_guest", f"linux-source-{series}")
        sources.kernel.download([f"{name}={version}" for name in (*headers, f"linux-source-{series}")], debs)
        sources.system.download([f"busybox-static={busybox_version}"], debs)
        vmlinuz, modules = unpack_kernel(sources.kernel, release, version, work)
        downloaded = time.monotonic()
        for name in headers:
            unpack(debs, name, os.path.join(work, "headers"))
        if sources.kernel.private:
            kbuild = [name for name in headers if name.startswith("linux-kbuild-")][0]
            wrap_host_programs(os.path.join(work, "headers", "usr", "lib", kbuild),
                               unpack_runtime(sources, kbuild, work))
        unpack(debs, f"linux-source-{series}", os.path.join(work, "source"))
        unpack(debs, "busybox-static", os.path.join(work, "busybox"))
        efi_test = build_efi_test(work, release, version)
        staging = parts + ".new"
        shutil.rmtree(staging, ignore_errors=True)
        os.makedirs(os.path.join(staging, "modules"))
        shutil.copyfile(vmlinuz, os.path.join(staging, "vmlinuz"))
        order = modules_in_load_order(modules, WANTED_MODULES)
        copy_modules(modules, order, os.path.join(staging, "modules"))
        shutil.copyfile(efi_test, os.path.join(staging, "modules", "efi_test.ko"))
        shutil.copyfile(unpacked_tree.require(os.path.join(work, "busybox"), "bin/busybox", "busybox-static"),
                        os.path.join(staging, "busybox"))
        with open(os.path.join(staging, "modules.load"), "w") as load:
            load.write("".join(os.path.basename(path) + "\n" for path in order) + "efi_test.ko\n")
        with open(os.path.join(staging, "parts.json"), "w") as stamp:
            json.dump({"release": release, "version": version, "busybox": busybox_version,
                       "download_s": round(downloaded - started, 1),
                       "total_s": round(time.monotonic() - started, 1)}, stamp)
        shutil.rmtree(parts, ignore_errors=True)
        os.rename(staging, parts)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def sources_digest(busybox_version, kexec_versions):
    digest = hashlib.sha256((busybox_version + json.dumps(kexec_versions, sort_keys=True)).encode())
    for path in GUEST_SOURCES:
        with open(path, "rb") as file:
            digest.update(file.read())
    return digest.hexdigest()


DIRECTORY, EXECUTABLE, REGULAR, CHARACTER = 0o040755, 0o100755, 0o100644, 0o020600


def cpio_newc(entries):
    """A cpio newc archive of (name, mode, data[, (major, minor)]) entries;
    the pair is a device node's number."""
    out = bytearray()

    def header(index, name, mode, size, device=(0, 0)):
        fields = [index + 1, mode, 0, 0, 1, 0, size, 0, 0, device[0], device[1], len(name) + 1, 0]
        out.extend(b"070701" + b"".join(b"%08X" % field for field in fields) + name.encode() + b"\0")
        out.extend(b"\0" * (-len(out) % 4))

    for index, (name, mode, data, *device) in enumerate(entries):
        header(index, name, mode, len(data), *device)
        out.extend(data)
        out.extend(b"\0" * (-len(out) % 4))
    header(len(entries), "TRAILER!!!", 0, 0)
    return bytes(out)


def read(path):
    with open(path, "rb") as file:
        return file.read()


def base_entries(parts, program):
    """What every kernel's initramfs holds: busybox, /init, the test program
    and the modules."""
    with open(os.path.join(parts, "modules.load")) as load:
        modules = load.read().split()
    entries = [(name, DIRECTORY, b"") for name in ("bin", "dev", "etc", "lib", "lib/modules", "proc", "sys")]
    # The kernel opens /dev/console for /init before anything is mounted.
    entries.append(("dev/console", CHARACTER, b"", (5, 1)))
    entries += [("init", EXECUTABLE, read(os.path.join(HERE, "init"))),
                ("bin/busybox", EXECUTABLE, read(os.path.join(parts, "busybox"))),
                ("bin/capsule-guest", EXECUTABLE, read(program)),
                ("etc/capsule-modules", REGULAR, ("\n".join(modules) + "\n").encode())]
    entries += [(f"lib/modules/{name}", REGULAR, read(os.path.join(parts, "modules", name))) for name in modules]
    return entries


def with_folders(entries, files):
    """entries plus files ({path: data}) and the folders they lie in."""
    known = {entry[0] for entry in entries}
    added = []
    for path in sorted(files):
        parts = path.split("/")
        for depth in range(1, len(parts)):
            folder = "/".join(parts[:depth])
            if folder not in known:
                known.add(folder)
                added.append((folder, DIRECTORY, b""))
        added.append((path, EXECUTABLE, files[path]))
    return entries + added


def initramfs(entries):
    return gzip.compress(cpio_newc(entries), compresslevel=6, mtime=0)


def write_atomically(target, data):
    with open(target + ".new", "wb") as file:
        file.write(data)
    os.rename(target + ".new", target)


def build_initramfs(parts, kexec_dir, folder):
    """initrd.img, and initrd-kexec.img with the second kernel's initramfs inside."""
    program = os.path.join(folder, "capsule-guest")
    compiler = shutil.which("gcc-12") or shutil.which("gcc") or "cc"
    run([compiler, "-static", "-O2", "-Wall", "-Wextra", "-Werror", "-o", program, os.path.join(HERE, "capsule_guest.c")])
    base = base_entries(parts, program)
    write_atomically(os.path.join(folder, "initrd.img"), initramfs(base))
    second = initramfs(base + [("etc/capsule-guest-args", REGULAR, b"second\n")])
    userland = {path: read(source) for path, source in kexec_userland.guest_files(kexec_dir).items()}
    first = with_folders(base, userland) + [("vmlinuz", REGULAR, read(os.path.join(parts, "vmlinuz"))),
                                            ("second.img", REGULAR, second)]
    write_atomically(os.path.join(folder, "initrd-kexec.img"), initramfs(first))


def with_fresh_package_lists(step, sources):
    """step(), once more after apt-get update when a download fails."""
    return debian_apt.with_fresh_lists(step, sources.update, "build_guest")


def kexec_parts(folder, sources):
    """kexec and its libraries for the current packages, with their versions."""
    target = os.path.join(folder, "kexec")
    stamp_path = target + ".json"

    def step():
        versions = kexec_userland.package_versions(sources.system.candidates)
        if os.path.isdir(target) and os.path.exists(stamp_path):
            with open(stamp_path) as stamp:
                if json.load(stamp) == versions:
                    return target, versions
        print(f"build_guest: kexec-tools {versions[kexec_userland.PROGRAM_PACKAGE]} and "
              f"{len(versions) - 1} library packages: fetching", flush=True)
        kexec_userland.build(target, versions, sources.system.download)
        with open(stamp_path, "w") as stamp:
            json.dump(versions, stamp)
        return target, versions

    return with_fresh_package_lists(step, sources)


def kernel_parts(out, sources):
    """The folder for the current packages, with their parts built."""

    def step():
        release, version, busybox_version = guest_packages(sources)
        folder = os.path.join(out, f"{release}_{version}")
        parts = os.path.join(folder, "parts")
        stamp_path = os.path.join(parts, "parts.json")
        if os.path.exists(stamp_path):
            with open(stamp_path) as stamp:
                if json.load(stamp).get("busybox") == busybox_version:
                    return folder, busybox_version
        os.makedirs(folder, exist_ok=True)
        print(f"build_guest: kernel {release} {version}, busybox {busybox_version}: fetching and building", flush=True)
        build_kernel_parts(parts, release, version, busybox_version, sources)
        return folder, busybox_version

    return with_fresh_package_lists(step, sources)


def build(out, kernel_apt=None):
    """The guest for the kernel of kernel_apt's suite (debian_apt.Apt; by
    default the system's)."""
    sources = Sources(kernel_apt)
    folder, busybox_version = kernel_parts(out, sources)
    kexec_dir, kexec_versions = kexec_parts(folder, sources)
    parts = os.path.join(folder, "parts")
    shutil.copyfile(os.path.join(parts, "vmlinuz"), os.path.join(folder, "vmlinuz"))
    digest = sources_digest(busybox_version, kexec_versions)
    stamp_path = os.path.join(folder, "initrd.sha256")
    images = [os.path.join(folder, name) for name in ("initrd.img", "initrd-kexec.img")]
    if not (all(map(os.path.exists, images)) and os.path.exists(stamp_path) and open(stamp_path).read() == digest):
        build_initramfs(parts, kexec_dir, folder)
        with open(stamp_path, "w") as stamp:
            stamp.write(digest)
    return folder


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default=os.path.join(REPO, "build", "linux-guest"))
    args = parser.parse_args()
    # Run on its own it installs what it needs; the runner's make targets
    # install it for the runner.
    subprocess.run([os.path.join(REPO, "scripts", "install-deps.sh"), "linux"], check=True)
    started = time.monotonic()
    folder = build(os.path.abspath(args.out))
    print(f"build_guest: ready in {time.monotonic() - started:.1f} s", flush=True)
    print(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
