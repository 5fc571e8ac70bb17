"""The LLVM tools of a configured tree: the version it was configured with
(LLVM_VERSION in its CMakeCache.txt), else scripts/llvm-version.sh's choice
for this host."""
import re
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def llvm_version(build=None):
    cache = Path(build) / "CMakeCache.txt" if build else None
    if cache and cache.exists():
        found = re.search(r"^LLVM_VERSION:\w+=(\d+)$", cache.read_text(), re.M)
        if found:
            return found.group(1)
    return subprocess.run([str(ROOT / "scripts" / "llvm-version.sh")], check=True, stdout=subprocess.PIPE,
                          text=True).stdout.strip()


def tool(name, build=None):
    """e.g. tool("clang-tidy", build) == "clang-tidy-19"."""
    return f"{name}-{llvm_version(build)}"
