import re
import subprocess
import sys
import unicodedata
from pathlib import Path

DEMO = Path(__file__).resolve().parents[1] / "examples" / "demo.py"


def display_columns(text: str) -> int:
    return sum(2 if unicodedata.east_asian_width(character) in "WF" else 1 for character in text)


def test_demo_aligns_its_columns_by_display_width(root, plain_environment):
    done = subprocess.run(
        [sys.executable, str(DEMO)],
        capture_output=True,
        text=True,
        env={**plain_environment, "TARNEL_ARTIFACTS": str(root)},
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    for column_start in (r" -> ", r" \d point\(s\)$", r" (?:positive|negative) "):
        starts = {display_columns(line[: match.start()]) for line in lines if (match := re.search(column_start, line))}
        assert len(starts) == 1, (column_start, done.stdout)
    assert any("불량_01_1.png" in line for line in lines)
