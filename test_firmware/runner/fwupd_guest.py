"""The fwupd runs' extras: the GPT disk whose ESP the firmware and fwupd
share, and the check of the serial console that fwupd's boot-time updater
started only in a boot where the test device had found the capsule
services in the driver's image."""
import os
import re
import subprocess

from ..fwupd import build_fwupd_guest
from . import guest

ESP_TYPE = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
ESP_START_MIB = 1
ESP_SIZE_MIB = 320
# The backup GPT at the end of the disk.
DISK_SIZE_MIB = ESP_START_MIB + ESP_SIZE_MIB + 1


def make_disk(build, workdir, files, generation):
    """A GPT disk with one ESP holding files (as guest.make_disk), the
    generation's kernel and fwupd guest's initramfs, and the folder of
    fwupd's history database."""
    guest_dir = build_fwupd_guest.build(os.path.join(build, "fwupd-guest"), generation.apt)
    files = dict(files, **{"/vmlinuz": os.path.join(guest_dir, "vmlinuz"),
                           "/initrd.img": os.path.join(guest_dir, "initrd.img")})
    esp = os.path.join(workdir, "esp.img")
    guest.make_disk(esp, files, size=f"{ESP_SIZE_MIB}M")
    subprocess.run(["mmd", "-i", esp, "::/fwupd-state"], check=True)
    disk = os.path.join(workdir, "disk-fwupd.img")
    if os.path.exists(disk):
        os.remove(disk)
    subprocess.run(["truncate", "-s", f"{DISK_SIZE_MIB}M", disk], check=True)
    layout = f"label: gpt\nstart={ESP_START_MIB}MiB, size={ESP_SIZE_MIB}MiB, type={ESP_TYPE}, name=ESP\n"
    subprocess.run(["sfdisk", "--quiet", disk], input=layout, text=True, check=True)
    subprocess.run(["dd", f"if={esp}", f"of={disk}", "bs=1M", f"seek={ESP_START_MIB}", "conv=notrunc",
                    "status=none"], check=True)
    os.remove(esp)
    return disk
