"""The stub as type checkers see it from a caller's program, and that program against the module."""

import importlib.util
import re
import subprocess
import sys
from pathlib import Path

import pytest

TYPING = Path(__file__).parent / "typing"
CLIENT, MISTAKES = TYPING / "client.py", TYPING / "client_mistakes.py"

CHECKERS = {
    "mypy": [sys.executable, "-m", "mypy", "--strict", "--cache-dir", "{cache}"],
    "pyright": [sys.executable, "-m", "pyright", "--pythonpath", sys.executable],
}


@pytest.mark.parametrize("checker", CHECKERS)
def test_client_checks_clean_and_every_mistake_is_caught(checker, tmp_path, plain_environment):
    command = [part.format(cache=tmp_path / "cache") for part in CHECKERS[checker]]
    done = subprocess.run(
        [*command, str(CLIENT), str(MISTAKES)], capture_output=True, text=True, cwd=tmp_path, env=plain_environment
    )
    reported = {
        (Path(found["file"]).name, int(found["line"]))
        for found in re.finditer(r"^\s*(?P<file>/\S+?):(?P<line>\d+):(?:\d+ -)? error", done.stdout, re.MULTILINE)
    }
    mistakes = [n for n, line in enumerate(MISTAKES.read_text().splitlines(), 1) if "# mistake:" in line]
    assert reported == {(MISTAKES.name, n) for n in mistakes}, done.stdout + done.stderr
    assert done.returncode == 1


def test_client_runs_against_the_module(root):
    spec = importlib.util.spec_from_file_location("client", CLIENT)
    client = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(client)
    assert client.review("p1", client.upload("p1", b"\x89PNG")) == [
        "first x 1.5, reviewed True",
        "trainable 3 of 4",
        "b.png False 1",
        "a.png True 1",
        "c.png True 0",
        "d.png True 0",
        "a.png a.png [(1.5, 2.0)]",
        "c.png c.png []",
        "d.png d.png []",
    ]
