"""Debian's packages through apt, never installed: the system's own suite,
or another suite through a private apt configuration in a folder of the
build tree (its own source list, package lists and cache), so the system's
apt sources stay as they are. The archive is the one the system's apt
already uses (`apt-cache policy`): no archive is named here."""
import os
import re
import subprocess
import sys

KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"


def run(cmd, **kwargs):
    return subprocess.run(cmd, check=True, **kwargs)


def system_archive():
    """(URI, suite) of the system's Debian main archive for amd64."""
    return main_archive(subprocess.run(["apt-cache", "policy"], capture_output=True, text=True, check=True).stdout)


def main_archive(policy):
    """(URI, suite) of the main archive for amd64 in `apt-cache policy`'s
    output (e.g. "500 URI bookworm/main amd64 Packages"), not its -updates
    or -security suites."""
    for line in policy.splitlines():
        fields = line.split()
        if len(fields) >= 4 and fields[2].endswith("/main") and fields[3] == "amd64" and \
                "-" not in fields[2].split("/")[0]:
            return fields[1], fields[2].split("/")[0]
    sys.exit("debian_apt: apt-cache policy names no Debian main archive for amd64")


class Apt:
    """apt-cache and apt-get for one suite: the system's (options empty),
    or a private configuration under folder for another suite."""

    def __init__(self, suite=None, folder=None):
        uri, system_suite = system_archive()
        self.uri = uri
        self.suite = suite or system_suite
        self.options = []
        self.lists = None
        if self.suite != system_suite:
            folder = os.path.abspath(folder)
            self.lists = os.path.join(folder, "lists")
            self.options = self.private_configuration(folder)

    def private_configuration(self, folder):
        os.makedirs(os.path.join(self.lists, "partial"), exist_ok=True)
        os.makedirs(os.path.join(folder, "cache", "archives", "partial"), exist_ok=True)
        sources = os.path.join(folder, "sources.list")
        with open(sources, "w") as file:
            file.write(f"deb [signed-by={KEYRING}] {self.uri} {self.suite} main\n")
        return ["-o", f"Dir::Etc::sourcelist={sources}", "-o", "Dir::Etc::sourceparts=-",
                "-o", f"Dir::State::Lists={self.lists}",
                "-o", f"Dir::Cache={os.path.join(folder, 'cache')}", "-o", "Dir::State::status=/dev/null"]

    def candidates(self, *packages):
        """The candidate version's fields of each package apt knows, by name."""
        result = subprocess.run(["apt-cache", *self.options, "show", "--no-all-versions", *packages],
                                capture_output=True, text=True)
        found = {}
        for record in result.stdout.split("\n\n"):
            fields = dict(re.findall(r"^([A-Za-z-]+): (.*)$", record, re.M))
            if "Package" in fields:
                found[fields["Package"]] = fields
        return found

    def update(self):
        run(["apt-get", *self.options, "update", "-qq"])

    @property
    def private(self):
        """True for another suite than the system's, through its own configuration."""
        return self.lists is not None

    def has_lists(self):
        """False only for a private configuration without package lists yet."""
        return not self.private or any("_Packages" in name for name in os.listdir(self.lists))

    def download(self, packages, folder):
        """apt-get download of "name=version" entries into folder."""
        os.makedirs(folder, exist_ok=True)
        run(["apt-get", *self.options, "download", "-qq", "-o", "APT::Sandbox::User=root", *packages], cwd=folder)
