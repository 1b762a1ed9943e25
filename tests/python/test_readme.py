"""The README's code as a new user runs it: each Python block on its own, and the C build
command against the installed package."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
from watched_child import SANITIZED

ROOT = Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text()


def blocks(language, text=README):
    return re.findall(rf"^```{language}\n(.*?)^```$", text, flags=re.S | re.M)


def section(heading):
    start = README.index(heading)
    end = README.find("\n#", start + len(heading))
    return README[start:end if end >= 0 else None]


PYTHON_BLOCKS = blocks("python")


def test_readme_has_python_blocks():
    assert len(PYTHON_BLOCKS) >= 2  # the usage block and the world block


@pytest.mark.parametrize("code", PYTHON_BLOCKS,
                         ids=[f"block{i + 1}" for i in range(len(PYTHON_BLOCKS))])
def test_python_block_runs_alone(code, tmp_path):
    # A fresh interpreter in an empty directory: the block must import what it uses.
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip(), "the block prints nothing"


# The C build uses the installed package, not the sanitized module on PYTHONPATH.
@pytest.mark.skipif(SANITIZED, reason="builds against the installed package")
def test_c_example_builds_and_runs_with_the_readme_command():
    (command,) = blocks("sh", section("### The C interface"))
    assert "examples/c/rope_check.c" in command
    (ROOT / "build").mkdir(exist_ok=True)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_PRELOAD")}
    done = subprocess.run(["bash", "-euo", "pipefail", "-c", command], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "6 m fall on 12 m of rope: fall factor 0.50"
    assert any(line.startswith("world, 80 kg on 3 m of rope") for line in lines)
