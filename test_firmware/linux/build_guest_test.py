"""The guest builders' reading of apt's answers, on answers as Debian's
archive gives them for Debian 12 and 13."""
import unittest

from . import build_guest, debian_apt

ARCHIVE = "http://archive.example/debian"


class FakeApt:
    """An apt whose candidates are fixed {package: fields}."""

    def __init__(self, known):
        self.known = known

    def candidates(self, *packages):
        return {name: self.known[name] for name in packages if name in self.known}


class KernelDependencyTest(unittest.TestCase):
    CASES = [
        ("linux-image-6.1.0-59-amd64 (= 6.1.195-1)", ("6.1.0-59-amd64", "6.1.195-1")),
        ("linux-image-6.12.117+deb13-amd64 (= 6.12.117-1)", ("6.12.117+deb13-amd64", "6.12.117-1")),
    ]

    def test_release_and_version(self):
        for depends, expected in self.CASES:
            with self.subTest(depends=depends):
                found = build_guest.KERNEL_DEPENDENCY.search(depends)
                self.assertEqual(found.groups() if found else None, expected)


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
    ]

    def test_headers_common_and_kbuild(self):
        for release, depends, expected in self.CASES:
            with self.subTest(release=release):
                apt = FakeApt({f"linux-headers-{release}": {"Depends": depends}})
                self.assertEqual(build_guest.header_packages(apt, release), expected)


class MainArchiveTest(unittest.TestCase):
    CASES = [
        (f""" 100 /var/lib/dpkg/status
     release a=now
 500 {ARCHIVE}-security bookworm-security/main amd64 Packages
 500 {ARCHIVE} bookworm-updates/main amd64 Packages
 500 {ARCHIVE} bookworm/main amd64 Packages
     release v=12.12,o=Debian,a=stable,n=bookworm,l=Debian,c=main,b=amd64
""", (ARCHIVE, "bookworm")),
        (f""" 500 {ARCHIVE} trixie/main i386 Packages
 500 {ARCHIVE} trixie/main amd64 Packages
""", (ARCHIVE, "trixie")),
    ]

    def test_uri_and_suite(self):
        for policy, expected in self.CASES:
            with self.subTest(expected=expected):
                self.assertEqual(debian_apt.main_archive(policy), expected)


if __name__ == "__main__":
    unittest.main()
