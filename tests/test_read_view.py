"""An operation judges the reading of its marks file once, at the test of the file: code that runs
after that judgement, before or while the file is read, and changes what the reading runs, is
honoured as read_text and json.loads would honour it."""

import codecs
import json
import pathlib
import subprocess
import sys

import pytest

# A marks file holding a float, then a hook on the audit event of its reading, which changes what
# json.loads decodes with while the file is read; `load` must then give what that json.loads gives.
READ_CHANGED_BY_HOOK = """
import decimal, json, sys
import tarnel.inspection.modules.dent.marks as marks
marks._save("p1", {{"schema": 1, "frames": {{"a.png": {{"points": [{{"x": 1.5}}], "reviewed": True}}}}}})
decimals = json.JSONDecoder(parse_float=decimal.Decimal)
armed = True
def hook(event, args):
    global armed
    if event == "open" and armed and str(args[0]).endswith("marks.json"):
        armed = False
        {change}
sys.addaudithook(hook)
loaded = marks.load("p1")
armed = False
expected = json.loads(marks.marks_path("p1").read_text(encoding="utf-8"))
print(type(loaded["frames"]["a.png"]["points"][0]["x"]).__name__, loaded == expected)
"""


@pytest.mark.parametrize(
    "change",
    [
        "json._default_decoder = decimals",
        "json._default_decoder.scan_once = decimals.scan_once",
        "json.loads = decimals.decode",
        "json.decoder.JSONDecoder.decode = lambda self, text: decimals.raw_decode(text)[0]",
    ],
    ids=["default decoder", "its scanner", "loads", "decode"],
)
def test_json_changed_while_the_file_is_read_is_honoured(root, change):
    script = READ_CHANGED_BY_HOOK.format(change=change)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert result.stdout.split() == ["Decimal", "True"]


class RecordingDecoder(codecs.getincrementaldecoder("utf-8")):
    def decode(self, data, final=False):
        CALLS.append("decode")
        return super().decode(data, final)


CALLS = []


def recording(function, name):
    def record(*args, **kwargs):
        CALLS.append(name)
        return function(*args, **kwargs)

    return record


# Each change made by the marks_path that names the file for its second read, and the host call
# that must then run.
CHANGES = {
    "decode": lambda monkeypatch: monkeypatch.setattr(codecs.lookup("utf-8"), "incrementaldecoder", RecordingDecoder),
    "read_text": lambda monkeypatch: monkeypatch.setattr(
        pathlib.Path, "read_text", recording(pathlib.Path.read_text, "read_text")
    ),
    "loads": lambda monkeypatch: monkeypatch.setattr(json, "loads", recording(json.loads, "loads")),
}


@pytest.mark.parametrize("change", CHANGES)
def test_what_changes_between_two_reads_of_one_operation_is_honoured(marks, store, monkeypatch, change):
    # An empty document is read again before add_frame changes it.
    store.write_frames({})
    named = marks.marks_path
    calls = []

    def marks_path(product_id):
        calls.append(product_id)
        if len(calls) == 2:
            CHANGES[change](monkeypatch)
        return named(product_id)

    monkeypatch.setattr(marks, "marks_path", marks_path)
    CALLS.clear()
    assert marks.add_frame("p1", "a.png", b"img") == "a.png"
    assert len(calls) >= 2
    assert change in CALLS
    assert list(store.document()["frames"]) == ["a.png"]
