"""Debian's packages through apt, never installed: the system's own suite,
or another release through a private apt configuration in a folder of the
build tree (its own source list, package lists and cache), so the system's
apt sources stay as they are. The archives are the ones the system's apt
already uses (`apt-cache policy`): no archive is named here.

A release is its main suite with its -updates and -security suites (the
point releases' and the security archive's kernels, as the system's own apt
sees them for its release); a suite the archive does not have (testing has
no -updates, and may have no -security) is left out at the package lists'
update."""
import glob
import os
import re
import subprocess
import sys

KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
POINT_SUITES = ("-updates", "-security")
# apt-get update's words for a suite the archive does not have.
NO_RELEASE = re.compile(r"The repository '(\S+) (\S+) Release' does not have a Release file")


def run(cmd, **kwargs):
    return subprocess.run(cmd, check=True, **kwargs)


def system_policy():
    return subprocess.run(["apt-cache", "policy"], capture_output=True, text=True, check=True).stdout


def policy_archives(policy):
    """[(URI, suite)] of the main archives for amd64 in `apt-cache policy`'s
    output (lines like "500 URI bookworm-security/main amd64 Packages")."""
    found = []
    for line in policy.splitlines():
        fields = line.split()
        if len(fields) >= 4 and fields[2].endswith("/main") and fields[3] == "amd64":
            found.append((fields[1], fields[2].split("/")[0]))
    return found


def main_archive(policy):
    """(URI, suite) of the release's main suite in `apt-cache policy`'s
    output, not its -updates or -security suites."""
    for uri, suite in policy_archives(policy):
        if "-" not in suite:
            return uri, suite
    sys.exit("debian_apt: apt-cache policy names no Debian main archive for amd64")


def release_date_settings():
    """The system apt's settings on the Release files' dates
    (Acquire::Check-Valid-Until, Acquire::Check-Date) as apt-config prints
    them, e.g. 'Acquire::Check-Valid-Until "false";': an apt outside the
    system's configuration (mmdebstrap's) then judges an archive whose
    Release files are past their Valid-Until as the system's apt does."""
    dump = subprocess.run(["apt-config", "dump", "Acquire::Check-Valid-Until", "Acquire::Check-Date"],
                          capture_output=True, text=True, check=True).stdout
    return [line for line in dump.splitlines() if re.match(r'^Acquire::Check-(Valid-Until|Date) "', line)]


def release_suites(suite):
    return [suite] + [suite + point for point in POINT_SUITES]


def release_archives(policy, suite):
    """[(URI, suite)] of another release than the system's: its main suite
    and -updates from the system's main archive, -security from the
    archive the system's apt uses for its own -security suite (or, when it
    lists none, the one beside the main archive, "<main URI>-security", as
    Debian lays its archives out)."""
    uri, system_suite = main_archive(policy)
    listed = {listed_suite: listed_uri for listed_uri, listed_suite in policy_archives(policy)}
    security = listed.get(system_suite + "-security", uri.rstrip("/") + "-security")
    return [(uri, suite), (uri, suite + "-updates"), (security, suite + "-security")]


def absent_suites(update_errors):
    """The suites apt-get update's error output says the archive lacks."""
    return [found.group(2) for found in NO_RELEASE.finditer(update_errors)]


def archive_suite(release):
    """The archive's name for a suite ("stable", "testing", ...) from its
    Release file's text."""
    found = re.search(r"^Suite: (\S+)$", release, re.M)
    return found.group(1) if found else None


class Apt:
    """apt-cache and apt-get for one release: the system's (options empty),
    or a private configuration under folder for another suite. name says
    whose packages they are in messages."""

    def __init__(self, suite=None, folder=None, name="system"):
        policy = system_policy()
        uri, system_suite = main_archive(policy)
        self.uri = uri
        self.suite = suite or system_suite
        self.name = name
        self.options = []
        self.lists = None
        self.archives = [archive for archive in policy_archives(policy) if archive[1] in release_suites(self.suite)]
        if self.suite != system_suite:
            self.folder = os.path.abspath(folder)
            self.lists = os.path.join(self.folder, "lists")
            self.wanted = release_archives(policy, self.suite)
            self.archives = [archive for archive in self.wanted if archive[1] not in self.recorded_absent()]
            self.options = self.private_configuration()

    def absent_record(self):
        return os.path.join(self.folder, "absent-suites")

    def recorded_absent(self):
        """The suites the archive lacked at the last update."""
        if not os.path.exists(self.absent_record()):
            return []
        with open(self.absent_record()) as record:
            return record.read().split()

    def source_lines(self):
        """The release's apt source lines (also mmdebstrap's mirrors)."""
        return [f"deb [signed-by={KEYRING}] {uri} {suite} main" for uri, suite in self.archives]

    def write_sources(self):
        with open(os.path.join(self.folder, "sources.list"), "w") as file:
            file.write("".join(line + "\n" for line in self.source_lines()))

    def private_configuration(self):
        os.makedirs(os.path.join(self.lists, "partial"), exist_ok=True)
        os.makedirs(os.path.join(self.folder, "cache", "archives", "partial"), exist_ok=True)
        self.write_sources()
        return ["-o", f"Dir::Etc::sourcelist={os.path.join(self.folder, 'sources.list')}",
                "-o", "Dir::Etc::sourceparts=-", "-o", f"Dir::State::Lists={self.lists}",
                "-o", f"Dir::Cache={os.path.join(self.folder, 'cache')}", "-o", "Dir::State::status=/dev/null"]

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

    def require(self, who, *packages):
        """candidates(*packages), or a one-line exit naming the first
        package apt does not know."""
        found = self.candidates(*packages)
        for package in packages:
            if package not in found:
                sys.exit(f"{who}: {self.name}: apt knows no package {package} (suite {self.suite})")
        return found

    def update(self):
        """The package lists; a private configuration tries every suite of
        the release again and goes without those the archive lacks."""
        if not self.private:
            run(["apt-get", "update", "-qq"])
            return
        self.archives = self.wanted
        absent = self.fetch_lists()
        with open(self.absent_record(), "w") as record:
            record.write("".join(suite + "\n" for suite in absent))
        if absent:
            print(f"debian_apt: {self.name}: the archive has no {', '.join(absent)}; going without", flush=True)
            self.archives = [archive for archive in self.wanted if archive[1] not in absent]
            self.fetch_lists()

    def fetch_lists(self):
        """apt-get update of the private configuration's suites; the
        release's other suites the archive lacks, or a one-line exit."""
        self.write_sources()
        result = subprocess.run(["apt-get", *self.options, "update", "-qq"], capture_output=True, text=True)
        absent = absent_suites(result.stderr) if result.returncode else []
        if result.returncode and (not absent or self.suite in absent):
            sys.exit(f"debian_apt: {self.name}: apt-get update of {self.suite} failed: "
                     f"{(result.stderr.strip().splitlines() or ['no output'])[-1]}")
        return absent

    @property
    def private(self):
        """True for another suite than the system's, through its own configuration."""
        return self.lists is not None

    def has_lists(self):
        """False only for a private configuration without the package lists
        of each of its suites yet (a suite may list no packages: its
        Release file tells it was fetched)."""
        return not self.private or all(glob.glob(os.path.join(self.lists, f"*_dists_{suite}_*Release"))
                                       for _, suite in self.archives)

    def archive_suite(self):
        """The archive's name ("stable", "testing", ...) for the private
        configuration's main suite, from its Release file; None without one."""
        for path in glob.glob(os.path.join(self.lists, f"*_dists_{self.suite}_*Release")):
            with open(path, errors="replace") as release:
                return archive_suite(release.read())
        return None

    def download(self, packages, folder):
        """apt-get download of "name=version" entries into folder."""
        os.makedirs(folder, exist_ok=True)
        run(["apt-get", *self.options, "download", "-qq", "-o", "APT::Sandbox::User=root", *packages], cwd=folder)


def with_fresh_lists(step, update, who):
    """step(), and once more after update() when a command of it fails (an
    old package list names versions the archive no longer has); a second
    failure is a one-line exit naming the command."""
    try:
        return step()
    except subprocess.CalledProcessError:
        print(f"{who}: failed; apt-get update and once more", flush=True)
        update()
    try:
        return step()
    except subprocess.CalledProcessError as error:
        sys.exit(f"{who}: failed again after apt-get update: {without_options(error.cmd)}")


def without_options(command):
    """A command's words without its options ("-o NAME=VALUE", "-qq"):
    the program, its action and the packages."""
    words = [command] if isinstance(command, str) else command
    return " ".join(word for index, word in enumerate(words)
                    if not word.startswith("-") and (index == 0 or words[index - 1] != "-o"))
