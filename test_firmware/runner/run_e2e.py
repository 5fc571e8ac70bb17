"""Real-firmware tests of the capsule driver in Debian's OVMF under QEMU.

  python3 -m test_firmware.runner.run_e2e --build BUILD [--generation GEN ...] [--only RUN ...] [--repeat N] [--jobs N]
      [--demo]

Run from the repository's root. The make targets install the packages it
needs (scripts/install-deps.sh); it installs nothing itself.

Builds the test disks, installs the driver (or, in the volume setup, the
loader that has the DXE core dispatch the driver's firmware volume) and the
two providers as Driver#### load options (the "install" boot, once per
setup, into a template copy of OVMF's variable store; Secure Boot setups also
enrol the test's own keys, runner/secure_boot.py), then boots every run in
parallel, each with its own disk and variable files, and checks what the
guest reported. Each generation (runner/generations.py: debian12, debian13
and the canary testing; by default the system's own) has its own firmware
files, kernel and run list; runs of all generations asked for share one
pool. Logs are kept under
BUILD/test_firmware/e2e/<generation>/<run>/.
"""
import argparse
import concurrent.futures
import os
import shutil
import sys

from ..linux import build_guest
from . import demo, expectations, generations, guest, linux_guest, secure_boot

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TIME_LIMIT = 180
MAP_BASE = 0x140000000


def service_offsets(map_path):
    """Offsets of UpdateCapsule and QueryCapsuleCapabilities in the driver's
    image, from its linker map (the test compares the runtime table with
    them), and of its globals (the test reads the width its copies took)."""
    offsets = {}
    with open(map_path) as map_file:
        for line in map_file:
            for name, key in (("?UpdateCapsule@@", "update-rva"), ("?QueryCapsuleCapabilities@@", "query-rva"),
                              ("?DriverGlobals@@", "globals-rva")):
                fields = line.split()
                if len(fields) >= 3 and fields[1].startswith(name):
                    offsets[key] = f"{int(fields[2], 16) - MAP_BASE:x}"
    if len(offsets) != 3:
        sys.exit(f"cannot find the capsule services in {map_path}")
    return offsets


def image_files(build):
    images = os.path.join(build, "test_firmware")
    files = {
        "/EFI/BOOT/BOOTX64.EFI": os.path.join(images, "capsule-test.efi"),
        "/EFI/CAPSULE/capsule-runtime.efi": os.path.join(build, "capsule-runtime.efi"),
        "/EFI/CAPSULE/platform-service.efi": os.path.join(images, "platform-service.efi"),
        "/EFI/CAPSULE/update-protocol.efi": os.path.join(images, "update-protocol.efi"),
        "/EFI/CAPSULE/volume-loader.efi": os.path.join(images, "volume-loader.efi"),
        "/EFI/CAPSULE/capsule-diag.efi": os.path.join(images, "capsule-diag.efi"),
    }
    missing = [path for path in files.values() if not os.path.exists(path)]
    if missing:
        sys.exit("not built: " + ", ".join(missing) + " (run `make e2e`)")
    return files


def make_disks(build, workdir, secure, linux, generation):
    """The test disks, keyed by (Secure Boot, Linux), and the Secure Boot
    keys (None without Secure Boot). With Secure Boot, keys are made now and
    every image on that disk is signed; the Linux run's disk, with the
    generation's kernel, is made for each Secure Boot flag in linux."""
    files = image_files(build)
    disks = {(False, False): os.path.join(workdir, "disk.img")}
    guest.make_disk(disks[(False, False)], files)
    keys = None
    if secure:
        keys = secure_boot.Keys(os.path.join(workdir, "keys"))
        disks[(True, False)] = os.path.join(workdir, "disk-secure.img")
        guest.make_disk(disks[(True, False)], secure_boot.signed_files(keys, files, os.path.join(workdir, "signed")))
    guest_dir = build_guest.build(os.path.join(build, "linux-guest"), generation.apt) if linux else None
    for secure_linux in linux:
        disks[(secure_linux, True)] = linux_guest.make_disk(guest_dir, workdir, disks[(secure_linux, False)],
                                                            keys if secure_linux else None)
    return disks, keys


def prepare(build, workdir, generation, setups=(("plain", "0,1,2", "file", False),), linux=()):
    """The disks (make_disks), and for each setup (firmware build, load
    option order, driver source: its file or its volume, Secure Boot) a
    variable store with the load options installed (the "install" boot), on
    generation (generations.Generation)."""
    secure = any(setup[3] for setup in setups) or any(linux)
    if os.path.isdir(workdir):
        shutil.rmtree(workdir)
    os.makedirs(workdir)
    disks, keys = make_disks(build, workdir, secure, linux, generation)
    offsets = service_offsets(os.path.join(build, "capsule-runtime.efi.map"))
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(setups)) as pool:
        installs = dict(zip(setups, pool.map(
            lambda setup: install(workdir, disks[(setup[3], False)], setup, keys, generation), setups)))
    for setup, boot in installs.items():
        problems = boot.problems() + expectations.check("install-secure" if setup[3] else "install",
                                                        boot.debug_lines(), boot.serial_text(), boot.exit_code)
        if problems:
            report_failure(boot, problems)
            sys.exit("the install boot failed")
    return disks, {setup: boot.vars for setup, boot in installs.items()}, offsets, installs


def install(workdir, disk, setup, keys, generation):
    """The install boot of one setup; Secure Boot setups also get the
    refused copies of the driver as load options, and enrol the keys."""
    firmware, order, source, secure = setup
    name = f"install-{firmware}-{order.replace(',', '')}{'-volume' if source == 'volume' else ''}" \
        f"{'-secure' if secure else ''}"
    fw_cfg = {"scenario": "install", "driver-order": order + (secure_boot.REFUSED_OPTIONS if secure else ""),
              "driver-source": source}
    return guest.Boot(workdir, name, disk=disk, vars_template=generation.vars_template(), fw_cfg=fw_cfg,
                      time_limit=TIME_LIMIT, firmware=generation.firmware(firmware, secure),
                      fw_cfg_files=keys.enrolment_files() if secure else None).run()


def report_failure(boot, problems):
    print(f"--- {os.path.basename(boot.dir)}: FAILED")
    for problem in problems:
        print(f"    {problem}")
    print(f"--- guest debug console ({boot.debug_log}):")
    print("\n".join(boot.debug_lines()))
    serial = guest.strip_terminal_escapes(boot.serial_text())
    print(f"--- guest serial console, last lines ({boot.serial_log}):")
    print("\n".join(serial.splitlines()[-40:]))
    if boot.stderr.strip():
        print(f"--- QEMU: {boot.stderr.strip()}")


def setup_of(run):
    return run.get("firmware", "plain"), run.get("order", "0,1,2"), "volume" if "volume" in run else "file", \
        run.get("secure", False)


def volume_of(build, run):
    """The volume the loader hands to the DXE core (fw_cfg opt/capsule-test/volume)."""
    if "volume" not in run:
        return {}
    volume = os.path.join(build, run["volume"])
    if not os.path.exists(volume):
        sys.exit(f"not built: {volume} (run `make e2e`)")
    return {"volume": volume}


def boot_of(build, workdir, name, disks, vars_templates, offsets, generation, label=None):
    """The boot of one run of expectations.RUNS, on its setup's disk and
    variable store, on generation, not yet started; its logs go to
    workdir/label (the run's name by default)."""
    run = expectations.RUNS[name]
    return guest.Boot(workdir, label or name, disk=disks[(run.get("secure", False), "linux" in run)],
                      vars_template=vars_templates[setup_of(run)],
                      fw_cfg=dict(offsets, scenario=run.get("scenario", name)),
                      time_limit=run.get("time_limit", TIME_LIMIT),
                      firmware=generation.firmware(setup_of(run)[0], setup_of(run)[3]),
                      fw_cfg_files=volume_of(build, run), cpu=run.get("cpu"))


def labelled_runs(names, repeat):
    """{label: run name}: each run once under its name, or repeat times as
    NAME.1, NAME.2, ..."""
    if repeat == 1:
        return {name: name for name in names}
    return {f"{name}.{copy}": name for name in names for copy in range(1, repeat + 1)}


def prepared_boots(build, generation, names, repeat=1):
    """The boots of names (each repeat times) on generation, its install
    boots done: ({label: boot}, {label: run}, installs), labelled
    "generation/run"."""
    workdir = os.path.join(build, "test_firmware", "e2e", generation.name)
    labels = labelled_runs(names, repeat)
    runs = {label: expectations.RUNS[name] for label, name in labels.items()}
    setups = sorted({setup_of(run) for run in runs.values()})
    linux = sorted({run.get("secure", False) for run in runs.values() if "linux" in run})
    disks, vars_templates, offsets, installs = prepare(build, workdir, generation, setups, linux)
    boots = {f"{generation.name}/{label}": boot_of(build, workdir, name, disks, vars_templates, offsets, generation,
                                                   label)
             for label, name in labels.items()}
    return boots, {f"{generation.name}/{label}": run for label, run in runs.items()}, installs


def run_all(build, names, generation_names, repeat=1, jobs=None):
    """Every run of names (by default each generation's own list), each
    repeat times, on each generation, in one pool of at most jobs guests."""
    boots, runs = {}, {}
    for generation_name in generation_names:
        generation = generations.Generation(generation_name, build)
        chosen = names or generation.runs()
        generation_boots, generation_runs, installs = prepared_boots(build, generation, chosen, repeat)
        boots.update(generation_boots)
        runs.update(generation_runs)
        for (firmware, order, source, secure), boot in installs.items():
            print(f"install on {generation_name} ({os.path.basename(generation.firmware(firmware, secure)['code'])}, "
                  f"DriverOrder {order}, driver from its {source}{', Secure Boot' if secure else ''}): "
                  f"{boot.seconds:.1f} s, {boot.kick_summary()}")
    timelines = {label: linux_guest.Timeline() for label, run in runs.items() if "linux" in run}
    # One QEMU (one TCG thread) per core at most; the longest (Linux) first.
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(len(boots), jobs or len(os.sched_getaffinity(0)))) \
            as pool:
        futures = {label: pool.submit(timelines[label].run, boots[label]) if label in timelines else
                   pool.submit(boots[label].run) for label in sorted(boots, key=lambda label: label not in timelines)}
        finished = {label: future.result() for label, future in futures.items()}
    return report_runs({label: finished[label] for label in boots}, runs, timelines)


def report_runs(boots, runs, timelines, shown=("RESULT", "OBSERVED", "RESET", "FAULT")):
    """Each run's verdict, timeline and the lines that start with one of
    shown, a failed run's logs, and the `N passed, N failed` line; True when
    every run of boots (judged against runs) passed."""
    passed = failed = 0
    for name, boot in boots.items():
        problems = boot.problems() + expectations.check(name, boot.debug_lines(), boot.serial_text(),
                                                        boot.exit_code, runs)
        lines = expectations.judged_lines(runs[name], boot.debug_lines(), boot.serial_text())
        boots_seen = sum(1 for line in lines if line.startswith("BOOT "))
        print(f"{name}: {'PASS' if not problems else 'FAIL'} in {boot.seconds:.1f} s, {boots_seen} boot(s)")
        print(f"    {boot.kick_summary()}")
        if name in timelines:
            print(f"    {timelines[name].summary()}")
        for line in lines:
            if line.startswith(shown):
                print(f"    {line}")
        if problems:
            report_failure(boot, problems)
            failed += 1
        else:
            passed += 1
    print(f"{passed} passed, {failed} failed")
    return failed == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(REPO, "build"))
    parser.add_argument("--generation", nargs="+", choices=list(generations.GENERATIONS),
                        help="the platform generations to boot (default: the system's own, "
                             "generations.system_generation)")
    parser.add_argument("--only", nargs="+", choices=[n for n in expectations.RUNS if not n.startswith("install")])
    parser.add_argument("--demo", action="store_true", help="narrate one capsule across a warm reset")
    parser.add_argument("--repeat", type=int, default=1, help="boot each run N times (logs in <run>.1, ...)")
    parser.add_argument("--jobs", type=int, help="at most N guests at once (default: one per core)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    if args.demo:
        return 0 if demo.run(generations.Generation(generations.system_generation(), build), prepare, boot_of) else 1
    return 0 if run_all(build, args.only, args.generation or [generations.system_generation()], args.repeat,
                        args.jobs) else 1


if __name__ == "__main__":
    sys.exit(main())
