"""The guest builders' reading of apt's answers and of the unpacked packages,
on answers and layouts as Debian's archive gives them for Debian 12, 13 and
testing (forky)."""
import os
import tempfile
import unittest

from . import build_guest, debian_apt, unpacked
from ..runner import generations

ARCHIVE = "http://archive.example/debian"
SECURITY = "http://security.example/debian-security"
KEYRING = "[signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]"


class FakeApt(debian_apt.Apt):
    """An apt of one suite whose candidates are fixed {package: fields}."""

    def __init__(self, known, suite="forky", name="testing"):
        # Not the base's: no system apt is asked.
        self.known = known
        self.suite = suite
        self.name = name

    def candidates(self, *packages):
        return {name: self.known[name] for name in packages if name in self.known}


class KernelDependencyTest(unittest.TestCase):
    # linux-image-amd64's Depends in bookworm, trixie and forky.
    CASES = [
        ("linux-image-6.1.0-59-amd64 (= 6.1.195-1)", ("6.1.0-59-amd64", "6.1.195-1")),
        ("linux-image-6.12.117+deb13-amd64 (= 6.12.117-1)", ("6.12.117+deb13-amd64", "6.12.117-1")),
        ("linux-base-amd64 (= 7.2.12-1), linux-image-7.2.12+deb14-amd64 (= 7.2.12-1)",
         ("7.2.12+deb14-amd64", "7.2.12-1")),
    ]

    def test_release_and_version(self):
        for depends, expected in self.CASES:
            with self.subTest(depends=depends):
                found = build_guest.KERNEL_DEPENDENCY.search(depends)
                self.assertEqual(found.groups() if found else None, expected)


class KernelPackagesTest(unittest.TestCase):
    # linux-image-RELEASE's Depends: one package up to Debian 13, split in testing.
    CASES = [
        ("6.1.0-59-amd64", "kmod, linux-base (>= 4.3~), initramfs-tools (>= 0.120+deb8u2) | linux-initramfs-tool",
         ["linux-image-6.1.0-59-amd64"]),
        ("6.12.117+deb13-amd64", "kmod, initramfs-tools (>= 0.120+deb8u2) | linux-initramfs-tool",
         ["linux-image-6.12.117+deb13-amd64"]),
        ("7.2.12+deb14-amd64",
         "dracut | initramfs-tools (>= 0.120+deb8u2) | linux-initramfs-tool, linux-base-7.2.12+deb14-amd64 "
         "(= 7.2.12-1), linux-binary-7.2.12+deb14-amd64 (= 7.2.12-1), linux-modules-7.2.12+deb14-amd64 (= 7.2.12-1)",
         ["linux-image-7.2.12+deb14-amd64", "linux-base-7.2.12+deb14-amd64", "linux-binary-7.2.12+deb14-amd64",
          "linux-modules-7.2.12+deb14-amd64"]),
    ]

    def test_image_and_its_split_parts(self):
        for release, depends, expected in self.CASES:
            with self.subTest(release=release):
                apt = FakeApt({f"linux-image-{release}": {"Depends": depends}})
                self.assertEqual(build_guest.kernel_packages(apt, release), expected)


class HeaderPackagesTest(unittest.TestCase):
    CASES = [
        ("6.1.0-59-amd64",
         "linux-headers-6.1.0-59-common (= 6.1.195-1), linux-kbuild-6.1 (>= 6.1.195-1), linux-compiler-gcc-12-x86",
         ["linux-headers-6.1.0-59-amd64", "linux-headers-6.1.0-59-common", "linux-kbuild-6.1"]),
        ("6.12.117+deb13-amd64",
         "linux-base (>= 4.12~), linux-headers-6.12.117+deb13-common (= 6.12.117-1), "
         "linux-image-6.12.117+deb13-amd64 (= 6.12.117-1) | linux-image-6.12.117+deb13-amd64-unsigned (= 6.12.117-1), "
         "linux-kbuild-6.12.117+deb13, gcc-14",
         ["linux-headers-6.12.117+deb13-amd64", "linux-headers-6.12.117+deb13-common", "linux-kbuild-6.12.117+deb13"]),
        ("7.2.12+deb14-amd64",
         "gcc-16-for-host, linux-base (>= 4.12~), linux-base-7.2.12+deb14-amd64 (= 7.2.12-1), "
         "linux-headers-7.2.12+deb14-common (= 7.2.12-1), linux-kbuild-7.2.12+deb14",
         ["linux-headers-7.2.12+deb14-amd64", "linux-headers-7.2.12+deb14-common", "linux-kbuild-7.2.12+deb14"]),
    ]

    def test_headers_common_and_kbuild(self):
        for release, depends, expected in self.CASES:
            with self.subTest(release=release):
                apt = FakeApt({f"linux-headers-{release}": {"Depends": depends}})
                self.assertEqual(build_guest.header_packages(apt, release), expected)


class VanishedPackageTest(unittest.TestCase):
    """A package the archive no longer has is named in one line."""
    CASES = [
        (lambda apt: build_guest.kernel_packages(apt, "7.2.12+deb14-amd64"),
         "build_guest: testing: apt knows no package linux-image-7.2.12+deb14-amd64 (suite forky)"),
        (lambda apt: build_guest.header_packages(apt, "7.2.12+deb14-amd64"),
         "build_guest: testing: apt knows no package linux-headers-7.2.12+deb14-amd64 (suite forky)"),
        (lambda apt: apt.require("generations", "ovmf-generic"),
         "generations: testing: apt knows no package ovmf-generic (suite forky)"),
    ]

    def test_one_line_naming_it(self):
        for step, expected in self.CASES:
            with self.subTest(expected=expected):
                with self.assertRaises(SystemExit) as stop:
                    step(FakeApt({}))
                self.assertEqual(str(stop.exception.code), expected)


BOOKWORM_POLICY = f""" 100 /var/lib/dpkg/status
     release a=now
 500 {SECURITY} bookworm-security/main amd64 Packages
     release v=12,o=Debian,a=oldstable-security,n=bookworm-security,l=Debian-Security,c=main,b=amd64
 500 {ARCHIVE} bookworm-updates/main amd64 Packages
 500 {ARCHIVE} bookworm/main amd64 Packages
     release v=12.12,o=Debian,a=stable,n=bookworm,l=Debian,c=main,b=amd64
"""
TRIXIE_POLICY = f""" 500 {SECURITY} trixie-security/main amd64 Packages
 500 {ARCHIVE} trixie-updates/main amd64 Packages
 500 {ARCHIVE} trixie/main i386 Packages
 500 {ARCHIVE} trixie/main amd64 Packages
"""
# A fresh mmdebstrap chroot: the main suite alone.
MAIN_ONLY_POLICY = f""" 500 {ARCHIVE} trixie/main amd64 Packages
"""


class MainArchiveTest(unittest.TestCase):
    CASES = [(BOOKWORM_POLICY, (ARCHIVE, "bookworm")), (TRIXIE_POLICY, (ARCHIVE, "trixie"))]

    def test_uri_and_suite(self):
        for policy, expected in self.CASES:
            with self.subTest(expected=expected):
                self.assertEqual(debian_apt.main_archive(policy), expected)


class ReleaseArchivesTest(unittest.TestCase):
    """Another release's suites: -updates beside its main suite, -security
    from the archive the system uses for its own."""
    CASES = [
        (BOOKWORM_POLICY, "trixie",
         [(ARCHIVE, "trixie"), (ARCHIVE, "trixie-updates"), (SECURITY, "trixie-security")]),
        (TRIXIE_POLICY, "bookworm",
         [(ARCHIVE, "bookworm"), (ARCHIVE, "bookworm-updates"), (SECURITY, "bookworm-security")]),
        (TRIXIE_POLICY, "forky", [(ARCHIVE, "forky"), (ARCHIVE, "forky-updates"), (SECURITY, "forky-security")]),
        (MAIN_ONLY_POLICY, "bookworm",
         [(ARCHIVE, "bookworm"), (ARCHIVE, "bookworm-updates"), (ARCHIVE + "-security", "bookworm-security")]),
    ]

    def test_suites_and_archives(self):
        for policy, suite, expected in self.CASES:
            with self.subTest(suite=suite, policy=policy.split()[-4]):
                self.assertEqual(debian_apt.release_archives(policy, suite), expected)


class AbsentSuitesTest(unittest.TestCase):
    # apt-get update's error output (apt 2.6 and 3.0 word it alike).
    CASES = [
        ("", []),
        (f"E: The repository '{ARCHIVE} forky-updates Release' does not have a Release file.\n",
         ["forky-updates"]),
        (f"E: The repository '{ARCHIVE} forky-updates Release' does not have a Release file.\n"
         f"E: The repository '{SECURITY} forky-security Release' does not have a Release file.\n",
         ["forky-updates", "forky-security"]),
        ("E: Failed to fetch archive.example: Temporary failure resolving 'archive.example'\n", []),
    ]

    def test_suites_named(self):
        for errors, expected in self.CASES:
            with self.subTest(expected=expected):
                self.assertEqual(debian_apt.absent_suites(errors), expected)


class ArchiveSuiteTest(unittest.TestCase):
    CASES = [
        ("Origin: Debian\nLabel: Debian\nSuite: testing\nCodename: forky\n", "testing"),
        ("-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\nOrigin: Debian\nSuite: stable\nCodename: trixie\n",
         "stable"),
        ("Origin: Debian\nCodename: forky\n", None),
    ]

    def test_suite_field(self):
        for release, expected in self.CASES:
            with self.subTest(expected=expected):
                self.assertEqual(debian_apt.archive_suite(release), expected)


class SourceLinesTest(unittest.TestCase):
    def test_one_line_per_suite(self):
        apt = FakeApt({})
        apt.archives = [(ARCHIVE, "forky"), (SECURITY, "forky-security")]
        self.assertEqual(apt.source_lines(), [f"deb {KEYRING} {ARCHIVE} forky main",
                                              f"deb {KEYRING} {SECURITY} forky-security main"])


class WithoutOptionsTest(unittest.TestCase):
    CASES = [
        (["apt-get", "-o", "Dir::Cache=/b/cache", "download", "-qq", "-o", "APT::Sandbox::User=root",
          "ovmf-generic=2026.08+ds-2"], "apt-get download ovmf-generic=2026.08+ds-2"),
        ("dpkg-deb", "dpkg-deb"),
    ]

    def test_program_action_packages(self):
        for command, expected in self.CASES:
            with self.subTest(expected=expected):
                self.assertEqual(debian_apt.without_options(command), expected)


class SystemGenerationTest(unittest.TestCase):
    CASES = [("bookworm", "debian12"), ("trixie", "debian13"), ("forky", "testing")]

    def test_generation_of_the_suite(self):
        for suite, expected in self.CASES:
            with self.subTest(suite=suite):
                self.assertEqual(generations.generation_of(suite), expected)

    def test_unknown_suite_is_one_line(self):
        with self.assertRaises(SystemExit) as stop:
            generations.generation_of("sid")
        self.assertEqual(str(stop.exception.code), "generations: no platform generation has the system's suite sid")


# Unpacked trees as the packages lay them out: {path: file contents, or
# ("link", target)}.
BOOKWORM_LIBC = {"lib/x86_64-linux-gnu/ld-linux-x86-64.so.2": "loader",
                 "lib64/ld-linux-x86-64.so.2": ("link", "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2")}
MERGED_LIBC = {"usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2": "loader",
               "usr/lib64/ld-linux-x86-64.so.2": ("link", "../lib/x86_64-linux-gnu/ld-linux-x86-64.so.2")}


class UnpackedLayoutTest(unittest.TestCase):
    """Files found in packages of either /usr layout: (tree, path asked,
    the file found, None for none)."""
    CASES = [
        ({"bin/busybox": "busybox"}, "bin/busybox", "bin/busybox"),
        ({"usr/bin/busybox": "busybox"}, "bin/busybox", "usr/bin/busybox"),
        ({"sbin/kexec": "kexec"}, "sbin/kexec", "sbin/kexec"),
        ({"usr/sbin/kexec": "kexec"}, "sbin/kexec", "usr/sbin/kexec"),
        (BOOKWORM_LIBC, "lib64/ld-linux-x86-64.so.2", "lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"),
        (MERGED_LIBC, "lib64/ld-linux-x86-64.so.2", "usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"),
        (MERGED_LIBC, "lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", "usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"),
        (BOOKWORM_LIBC, "usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", "lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"),
        # A Debian 12 link whose absolute target a merged tree has under usr/ only.
        ({"lib64/ld-linux-x86-64.so.2": ("link", "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"),
          "usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2": "loader"},
         "lib64/ld-linux-x86-64.so.2", "usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"),
        ({"usr/lib/modules/7.2.12+deb14-amd64/vmlinuz": "kernel"}, "usr/lib/modules/7.2.12+deb14-amd64/vmlinuz",
         "usr/lib/modules/7.2.12+deb14-amd64/vmlinuz"),
        ({"boot/vmlinuz-6.1.0-59-amd64": "kernel"}, "usr/lib/modules/6.1.0-59-amd64/vmlinuz", None),
        ({"usr/bin/busybox": ("link", "busybox.real")}, "bin/busybox", None),
        ({"usr/share/doc/busybox": "text"}, "share/doc/busybox", None),
    ]

    def test_found_in_either_layout(self):
        for tree, path, expected in self.CASES:
            with self.subTest(path=path, tree=sorted(tree)), tempfile.TemporaryDirectory() as root:
                make_tree(root, tree)
                found = unpacked.locate(root, path)
                self.assertEqual(os.path.relpath(found, root) if found else None, expected)

    def test_modules_folder_in_either_layout(self):
        for top in ("lib", "usr/lib"):
            with self.subTest(top=top), tempfile.TemporaryDirectory() as root:
                make_tree(root, {f"{top}/modules/6.12.117+deb13-amd64/modules.order": ""})
                self.assertEqual(os.path.relpath(build_guest.module_root(root, "6.12.117+deb13-amd64"), root),
                                 f"{top}/modules/6.12.117+deb13-amd64")

    def test_missing_file_names_its_package(self):
        with tempfile.TemporaryDirectory() as root:
            with self.assertRaises(SystemExit) as stop:
                unpacked.require(root, "bin/busybox", "busybox-static")
            self.assertIn("busybox-static has no bin/busybox", str(stop.exception.code))


def make_tree(root, tree):
    for path, contents in tree.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if isinstance(contents, tuple):
            os.symlink(contents[1], full)
        else:
            with open(full, "w") as file:
                file.write(contents)


if __name__ == "__main__":
    unittest.main()
