#!/usr/bin/env python3
"""The package is reproducible: two builds from copies of the same sources,
each in folders with other paths, under another clock (faketime), user name,
home, time zone and locale, give the same image, firmware file, dependency
expression, volume, .inf and SHA256SUMS as each other and as the tree that
runs the test. On a difference the test names the file and the first offset
where the builds part. No build's paths or user name appear in what it
packages, and SHA256SUMS holds the files' own hashes.

  reproducible_build_test.py --source DIR --reference BUILD --work DIR
                             --cmake CMAKE --cxx-compiler CXX --llvm-version N --faketime FAKETIME
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import unittest

PACKAGE_FILES = ["capsule-runtime.efi", "capsule-runtime.ffs", "capsule-runtime.depex", "capsule-runtime.fv",
                 "capsule-runtime.inf"]
SUMS = "SHA256SUMS"
# Variables of the make that runs ctest, which would tie the inner builds to its job server.
OUTER_MAKE_VARIABLES = ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")

ARGS = None


class Variant:
    """One way of building: where, when and as whom."""

    def __init__(self, folder, source, build, clock, user, time_zone, locale):
        self.root = os.path.join(ARGS.work, folder)
        self.source = os.path.join(self.root, source)
        self.build = os.path.join(self.root, build)
        self.home = os.path.join(self.root, "home", user)
        self.clock = clock
        self.user = user
        self.time_zone = time_zone
        self.locale = locale

    def environment(self):
        env = {name: value for name, value in os.environ.items() if name not in OUTER_MAKE_VARIABLES}
        env.update(USER=self.user, LOGNAME=self.user, HOME=self.home, TZ=self.time_zone, LC_ALL=self.locale)
        return env

    def run(self, *command):
        """command under this variant's clock, user and environment."""
        return subprocess.run([ARGS.faketime, self.clock, *command], env=self.environment(), check=True,
                              capture_output=True, text=True).stdout

    def package(self):
        """Copies the sources, configures a tree for the image alone and packages."""
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.copytree(ARGS.source, self.source, ignore=skip_git_and_build_trees)
        os.makedirs(self.home)
        year = self.run("date", "+%Y").strip()
        if year != self.clock[:4]:
            raise AssertionError(f"faketime gave the year {year}, not the one of {self.clock}")
        self.run(ARGS.cmake, "-S", self.source, "-B", self.build, "-DCMAKE_BUILD_TYPE=Release",
                 f"-DCMAKE_CXX_COMPILER={ARGS.cxx_compiler}", f"-DLLVM_VERSION={ARGS.llvm_version}")
        self.run(ARGS.cmake, "--build", self.build, "--target", "capsule_runtime_package", "-j2")

    def traces(self):
        """What of the build machine must not appear in the package."""
        return [self.root, self.source, self.build, self.home, self.user]


def skip_git_and_build_trees(folder, names):
    return [name for name in names
            if name == ".git" or os.path.isfile(os.path.join(folder, name, "CMakeCache.txt"))]


def read(folder, name):
    with open(os.path.join(folder, name), "rb") as source:
        return source.read()


def first_difference(left, right):
    """The first offset where the two differ, or None when they are equal."""
    if left == right:
        return None
    for offset, (a, b) in enumerate(zip(left, right)):
        if a != b:
            return offset
    return min(len(left), len(right))


class ReproducibleBuild(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.variants = [
            Variant("first", "src", "build", "2003-04-05 06:07:08", "builder-one", "UTC", "C"),
            Variant("second-build-with-a-longer-path", "checkout/capsule-runtime", "out/package-tree",
                    "2037-11-12 13:14:15", "another-builder", "Pacific/Auckland", "C.UTF-8"),
        ]
        for variant in cls.variants:
            variant.package()

    def assert_same_bytes(self, reference, other):
        for name in PACKAGE_FILES + [SUMS]:
            with self.subTest(file=name, folders=(reference, other)):
                left, right = read(reference, name), read(other, name)
                offset = first_difference(left, right)
                if offset is not None:
                    self.fail(f"{name} differs first at offset {offset:#x}: "
                              f"{len(left)} bytes in {reference}, {len(right)} in {other}")

    def test_both_builds_give_the_same_bytes(self):
        self.assert_same_bytes(self.variants[0].build, self.variants[1].build)

    def test_the_tree_running_the_test_gives_the_same_bytes(self):
        self.assert_same_bytes(ARGS.reference, self.variants[0].build)

    def test_no_path_or_user_name_of_a_build_is_in_its_package(self):
        for variant in self.variants:
            for name in PACKAGE_FILES:
                data = read(variant.build, name)
                for trace in variant.traces():
                    for encoded in (trace.encode(), trace.encode("utf-16-le")):
                        with self.subTest(file=name, trace=trace):
                            offset = data.find(encoded)
                            if offset >= 0:
                                self.fail(f"{name} from {variant.build} holds {trace!r} at offset {offset:#x}")

    def test_sums_are_the_hashes_of_the_five_files_without_folders(self):
        build = self.variants[0].build
        lines = read(build, SUMS).decode().splitlines()
        expected = [f"{hashlib.sha256(read(build, name)).hexdigest()}  {name}" for name in PACKAGE_FILES]
        self.assertEqual(lines, expected)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("--source", "--reference", "--work", "--cmake", "--cxx-compiler", "--llvm-version", "--faketime"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
