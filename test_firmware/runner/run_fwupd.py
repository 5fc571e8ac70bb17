"""fwupd delivering a firmware update through the capsule driver, in
Debian's OVMF under QEMU.

  python3 -m test_firmware.runner.run_fwupd --build BUILD [--generation GEN ...] [--only ROUTE ...] [--jobs N]

Builds the fwupd guest (test_firmware/fwupd/build_fwupd_guest.py) and the GPT
disk, installs the driver, the two providers and the test device as
Driver#### load options (the "install" boot), then boots one run per route
in parallel, each in one QEMU process: Linux installs the route's cabinet
with fwupdtool and reboots; fwupd's boot-time updater calls the driver and
resets; the test application checks what was published and starts Linux
again for `fwupdtool get-results`. On each generation (runner/generations.py)
the guest holds that Debian release's kernel, fwupd and fwupd-efi, and boots
its plain build. Logs are kept under BUILD/test_firmware/fwupd/<generation>/<run>/.
"""
import argparse
import concurrent.futures
import os
import shutil
import sys

from . import expectations, fwupd_expectations, fwupd_guest, generations, guest, run_e2e

INSTALL_TIME_LIMIT = 120
RUN_TIME_LIMIT = 480
DRIVER_ORDER = "0,1,2,5"


def prepare(build, workdir, generation):
    """The disk, and the variable store with the load options installed."""
    if os.path.isdir(workdir):
        shutil.rmtree(workdir)
    os.makedirs(workdir)
    files = dict(run_e2e.image_files(build),
                 **{"/EFI/CAPSULE/test-device.efi": os.path.join(build, "test_firmware", "test-device.efi")})
    disk = fwupd_guest.make_disk(build, workdir, files, generation)
    install = guest.Boot(workdir, "install", disk=disk, vars_template=generation.vars_template(),
                         fw_cfg={"scenario": "install", "driver-order": DRIVER_ORDER},
                         time_limit=INSTALL_TIME_LIMIT, firmware=generation.firmware()).run()
    problems = install.problems() + expectations.check("install", install.debug_lines(), install.serial_text(),
                                                       install.exit_code)
    print(f"install on {generation.name}: {install.seconds:.1f} s, {install.kick_summary()}")
    if problems:
        run_e2e.report_failure(install, problems)
        sys.exit("the install boot failed")
    return disk, install.vars


def generation_boots(build, generation, names):
    """The boots of the routes names (by default the generation's own list)
    on generation, its install boot done, labelled "generation/route"."""
    names = names or generation.fwupd_runs()
    workdir = os.path.join(build, "test_firmware", "fwupd", generation.name)
    disk, vars_template = prepare(build, workdir, generation)
    return {f"{generation.name}/{name}": guest.Boot(
        workdir, name, disk=disk, vars_template=vars_template, time_limit=RUN_TIME_LIMIT,
        firmware=generation.firmware(), fw_cfg={"scenario": "fwupd", "fwupd-route": run["route"],
                                                "device-capsule-flags": f"{run['esrt_flags']:x}"})
        for name, run in fwupd_expectations.RUNS.items() if name in names}


def run_all(build, names, generation_names, jobs=None):
    """Every route of names on each generation, at most jobs guests at once."""
    boots = {}
    for generation_name in generation_names:
        boots.update(generation_boots(build, generations.Generation(generation_name, build), names))
    runs = {label: fwupd_expectations.RUNS[label.split("/", 1)[1]] for label in boots}
    timelines = {label: fwupd_expectations.Timeline() for label in boots}
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(len(boots), jobs or len(os.sched_getaffinity(0)))) \
            as pool:
        futures = {label: pool.submit(timelines[label].run, boot) for label, boot in boots.items()}
        finished = {label: future.result() for label, future in futures.items()}
    return run_e2e.report_runs(finished, runs, timelines, shown=("RESULT", "OBSERVED", "RESET", "FAULT", "NOTE"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(run_e2e.REPO, "build"))
    parser.add_argument("--generation", nargs="+", choices=list(generations.GENERATIONS),
                        help="the platform generations to boot (default: the system's own, "
                             "generations.system_generation)")
    parser.add_argument("--only", nargs="+", choices=list(fwupd_expectations.RUNS))
    parser.add_argument("--jobs", type=int, help="at most N guests at once (default: one per core)")
    args = parser.parse_args()
    return 0 if run_all(os.path.abspath(args.build), args.only,
                        args.generation or [generations.system_generation()], args.jobs) else 1


if __name__ == "__main__":
    sys.exit(main())
