"""fwupd delivering a firmware update through the capsule driver, in
Debian's OVMF under QEMU.

  python3 -m test_firmware.runner.run_fwupd --build BUILD [--only ROUTE ...]

Builds the fwupd guest (test_firmware/fwupd/build_fwupd_guest.py) and the GPT
disk, installs the driver, the two providers and the test device as
Driver#### load options (the "install" boot), then boots one run per route
in parallel, each in one QEMU process: Linux installs the route's cabinet
with fwupdtool and reboots; fwupd's boot-time updater calls the driver and
resets; the test application checks what was published and starts Linux
again for `fwupdtool get-results`. Logs are kept under
BUILD/test_firmware/fwupd/<run>/.
"""
import argparse
import concurrent.futures
import os
import shutil
import sys

from . import expectations, fwupd_expectations, fwupd_guest, guest, run_e2e

INSTALL_TIME_LIMIT = 120
RUN_TIME_LIMIT = 480
DRIVER_ORDER = "0,1,2,5"


def prepare(build, workdir):
    """The disk, and the variable store with the load options installed."""
    if os.path.isdir(workdir):
        shutil.rmtree(workdir)
    os.makedirs(workdir)
    files = dict(run_e2e.image_files(build),
                 **{"/EFI/CAPSULE/test-device.efi": os.path.join(build, "test_firmware", "test-device.efi")})
    disk = fwupd_guest.make_disk(build, workdir, files)
    install = guest.Boot(workdir, "install", disk=disk, vars_template=guest.OVMF_VARS,
                         fw_cfg={"scenario": "install", "driver-order": DRIVER_ORDER},
                         time_limit=INSTALL_TIME_LIMIT).run()
    problems = install.problems() + expectations.check("install", install.debug_lines(), install.serial_text(),
                                                       install.exit_code)
    print(f"install: {install.seconds:.1f} s, {install.kick_summary()}")
    if problems:
        run_e2e.report_failure(install, problems)
        sys.exit("the install boot failed")
    return disk, install.vars


def run_all(build, names):
    workdir = os.path.join(build, "test_firmware", "fwupd")
    disk, vars_template = prepare(build, workdir)
    runs = {name: fwupd_expectations.RUNS[name] for name in names}
    timelines = {name: fwupd_expectations.Timeline() for name in runs}
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(len(runs), len(os.sched_getaffinity(0)))) as pool:
        futures = {name: pool.submit(timelines[name].run, guest.Boot(
            workdir, name, disk=disk, vars_template=vars_template, time_limit=RUN_TIME_LIMIT, fw_cfg={
                "scenario": "fwupd", "fwupd-route": run["route"], "device-capsule-flags": f"{run['esrt_flags']:x}"}))
            for name, run in runs.items()}
        boots = {name: future.result() for name, future in futures.items()}
    return run_e2e.report_runs(boots, fwupd_expectations.RUNS, timelines,
                               shown=("RESULT", "OBSERVED", "RESET", "FAULT", "NOTE"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(run_e2e.REPO, "build"))
    parser.add_argument("--only", nargs="+", choices=list(fwupd_expectations.RUNS))
    args = parser.parse_args()
    return 0 if run_all(os.path.abspath(args.build), args.only or list(fwupd_expectations.RUNS)) else 1


if __name__ == "__main__":
    sys.exit(main())
