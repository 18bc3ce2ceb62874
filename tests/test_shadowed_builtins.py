"""A module attribute named as a builtin is what the store's functions call in its place, as in a
def of the module, and so is a builtin rebound in `builtins`: each case binds one and runs one
operation that uses it (or, for the builtins the store never names, one that would), the plain
store under the same binding as the oracle of results, errors, calls and files."""

import builtins
import json
from pathlib import Path

import pytest

DOCUMENT = {
    "schema": 1,
    "frames": {
        "a.png": {"points": [{"x": 1.25, "y": 2.0, "r": 25.0}, {"x": 3, "y": 4.5, "r": 10.0}], "reviewed": True},
        "b.png": {"points": [], "reviewed": True},
        "c.png": {"points": [], "reviewed": False},
        "../up.png": {"points": [], "reviewed": True},
    },
}


class Shadowed(Exception):
    """What a shadowed exception name is bound to."""


def describe(value, root):
    if isinstance(value, (list, tuple)):
        return type(value).__name__, [describe(item, root) for item in value]
    if isinstance(value, dict):
        return {key: describe(item, root) for key, item in value.items()}
    if isinstance(value, Path):
        return "path", str(value).replace(str(root), "ROOT")
    if isinstance(value, BaseException):
        return type(value).__name__, describe(value.args, root), describe(value.__cause__, root)
    if hasattr(value, "__next__"):
        return "iterator"
    return repr(value).replace(str(root), "ROOT")


# What each name is bound to: a recorder of its calls that answers what the builtin would not.
ANSWERS = {
    "len": lambda value: 99,
    "round": lambda number, digits: ("rounded", number, digits),
    "sum": lambda items: ["summed", *items],
    "str": lambda value: "shadowed str",
    "format": lambda *args: "shadowed format",
    "isinstance": lambda value, kind: False,
    "float": lambda value: 7.25,
    "dict": lambda *args: {},
    "getattr": lambda *args: "shadowed getattr",
    "memoryview": lambda image: b"shadowed " + bytes(image),
    "bool": lambda value: "yes" if value else "no",
}
EXCEPTIONS = {"KeyError", "ValueError", "OSError"}

OPERATIONS = {
    "summary": lambda store: store.summary("p1"),
    "listing": lambda store: store.listing("p1"),
    "load": lambda store: store.load("p1"),
    "training_set": lambda store: store.training_set("p1"),
    "clear": lambda store: store.clear("p1"),
    "as_dict": lambda store: store.Mark(1.26, "2", 3).as_dict(),
    "set_marks": lambda store: store.set_marks("p1", "c.png", [store.Mark(1.26, 2)], reviewed=0),
    "set_marks unknown": lambda store: store.set_marks("p1", "z.png", []),
    "add_frame": lambda store: store.add_frame("p1", "new file.png", b"img", reviewed=1),
    "delete_frame": lambda store: store.delete_frame("p1", "b.png"),
    "delete_frame escaping": lambda store: store.delete_frame("p1", "../up.png"),
    "frame_path": lambda store: store.frame_path("p1", "a b.png"),
    "frame_path escaping": lambda store: store.frame_path("p1", ".."),
    "_safe_name": lambda store: store._safe_name(12),
}

# Each name with the operations that use it; "format" and "getattr" are named by no function of
# the store (an f-string formats without looking `format` up): binding them changes nothing.
CASES = {
    "len": ["summary", "clear"],
    "round": ["as_dict", "set_marks"],
    "sum": ["summary"],
    "str": ["_safe_name", "add_frame", "frame_path", "delete_frame", "training_set"],
    "format": ["frame_path escaping", "summary"],
    "isinstance": ["load", "add_frame", "delete_frame", "training_set"],
    "float": ["as_dict", "set_marks", "training_set"],
    "dict": ["load", "add_frame", "summary"],
    "getattr": ["summary", "listing", "set_marks"],
    "memoryview": ["add_frame"],
    "bool": ["add_frame", "set_marks", "listing"],
    "KeyError": ["set_marks unknown"],
    "ValueError": ["delete_frame escaping", "frame_path escaping", "add_frame unusable"],
    "OSError": ["load unreadable", "add_frame unreadable"],
}
OPERATIONS["add_frame unusable"] = OPERATIONS["add_frame"]
OPERATIONS["add_frame unreadable"] = OPERATIONS["add_frame"]
OPERATIONS["load unreadable"] = OPERATIONS["load"]

# The builtins rebound in `builtins` as well: those that the standard library code the operations
# run (json, pathlib) does not call itself.
IN_BUILTINS = {"round", "sum", "memoryview", "KeyError", "OSError"}


def arrange(bundle, operation):
    (bundle / "frames").mkdir(parents=True)
    if operation.endswith("unusable"):
        (bundle / "marks.json").write_text("{broken", encoding="utf-8")
    elif operation.endswith("unreadable"):
        (bundle / "marks.json").mkdir()
    else:
        (bundle / "marks.json").write_text(json.dumps(DOCUMENT, ensure_ascii=False, indent=2), encoding="utf-8")
    for name in ("a.png", "b.png", "c.png"):
        (bundle / "frames" / name).write_bytes(b"img")


def snapshot(bundle):
    return {
        str(p.relative_to(bundle)): p.read_bytes() if p.is_file() else None
        for p in sorted(bundle.rglob("*"))
        if p.name != "marks.json.lock"
    }


def run(store, name, operation, where, root, monkeypatch):
    """What `operation` gives (or raises), the calls the bound object saw, and the files left."""
    monkeypatch.setenv("TARNEL_ARTIFACTS", str(root))
    bundle = root / "products" / "p1" / "dent"
    arrange(bundle, operation)
    seen = []
    if name in EXCEPTIONS:
        bound = Shadowed
    else:
        answer = ANSWERS[name]

        def bound(*args):
            seen.append(describe(args, root))
            return answer(*args)

    with monkeypatch.context() as patching:
        if where != "nowhere":
            patching.setattr(builtins if where == "builtins" else store, name, bound, raising=False)
        try:
            outcome = OPERATIONS[operation](store)
        except Exception as error:
            outcome = error
    return describe(outcome, root), seen, snapshot(bundle)


@pytest.mark.parametrize(
    "where, name, operation",
    [
        (where, name, operation)
        for where in ("module", "builtins")
        for name, operations in CASES.items()
        if where == "module" or name in IN_BUILTINS
        for operation in operations
    ],
)
def test_a_shadowed_builtin_is_called(marks, plain_store, tmp_path, monkeypatch, where, name, operation):
    plain = run(plain_store, name, operation, where, tmp_path / "plain", monkeypatch)
    module = run(marks, name, operation, where, tmp_path / "module", monkeypatch)
    assert module == plain
    # The case shows what it is about: the binding changes what the operation does, except where
    # the store never names the builtin.
    unbound = run(plain_store, name, operation, "nowhere", tmp_path / "unbound", monkeypatch)
    assert (plain == unbound) == (name in ("format", "getattr"))


def test_a_builtin_bound_while_the_operation_runs_is_called_from_then_on(marks, plain_store, tmp_path, monkeypatch):
    """A value's own code binds `float` in the store's module half-way through a frame's points:
    the coordinates after it are converted by what it bound."""

    def run(store):
        class Rebinding:
            def __float__(self):
                store.float = lambda value: ("bound", value)
                return 1.5

        root = tmp_path / store.__name__
        monkeypatch.setenv("TARNEL_ARTIFACTS", str(root))
        (root / "products" / "p1" / "dent" / "frames").mkdir(parents=True)
        (root / "products" / "p1" / "dent" / "frames" / "a.png").write_bytes(b"img")
        points = [{"x": 1.0, "y": 2.0}, {"x": Rebinding(), "y": 3.0}, {"x": 4.0, "y": 5.0}]
        document = {"schema": 1, "frames": {"a.png": {"points": points, "reviewed": True}}}
        with monkeypatch.context() as patching:
            patching.setattr(store, "load", lambda product_id: document)
            patching.setattr(store, "float", float, raising=False)
            return describe(store.training_set("p1"), root)

    assert run(marks) == run(plain_store)
