"""Every host object the module checks before it stands in for the standard library's code,
patched one at a time: the module must then do exactly what the plain store does under the same
patch, running the host's own code. The objects are the module's own table of them, for the
running interpreter; each has a recipe here, and each recipe an object of the table."""

import builtins
import decimal
import importlib
import inspect
import json
import os
import re
import shutil
import sys
import types
from pathlib import Path

import pytest

import tarnel.paths

VERSION = sys.version_info[:2]


TABLE = Path(__file__).resolve().parents[1] / "src/tarnel/inspection/modules/dent/marks/host/checks.hpp"
# X(id, kind, name, (owner on 3.11, on 3.12, on 3.13) or EVERY(owner), what it must be): the last
# column is the C++'s.
ROW = re.compile(r'X\((\w+), (\w+), "([^"]*)", (?:EVERY\(("[^"]*")\)|\(("[^"]*", "[^"]*", "[^"]*")\)), ')


def row_owners(every, separate):
    """A row's owners on 3.11, 3.12 and 3.13, from its EVERY(owner) or its three columns."""
    return re.findall(r'"([^"]*)"', every) * 3 if every else re.findall(r'"([^"]*)"', separate)


def load_host_checks():
    """The module's table, read from the header the host units are built from: (owner, name, kind)
    of every host object the module checks on this interpreter."""
    column = {(3, 11): 0, (3, 12): 1, (3, 13): 2}[VERSION]
    rows = ROW.findall(re.sub(r"\\\n\s*", "", TABLE.read_text(encoding="utf-8")))
    assert rows, TABLE
    checks = []
    for _, kind, name, every, separate in rows:
        owners = row_owners(every, separate)
        if owners[column]:
            checks.append((owners[column], name, kind))
    return checks


CHECKS = {f"{owner}:{name}": (owner, name, kind) for owner, name, kind in load_host_checks()}


class Modules(dict):
    """A namespace in which every name is the module of that name, imported when first used."""

    def __missing__(self, name):
        return importlib.import_module(name)


def resolve(owner):
    return eval(owner, {"__builtins__": {}}, Modules())  # noqa: S307 - the module's own table


def strip_addresses(text):
    return re.sub(r" at 0x[0-9a-f]+", "", text)


def logged(label, function, log):
    def wrapper(*args, **kwargs):
        log.append((label, describe(args), describe(kwargs)))
        return function(*args, **kwargs)

    return wrapper


describing = []


def describe(arguments):
    """The arguments of a logged call; a call made while they are described (str() of a path under a
    patched __str__) is logged without them."""
    if describing:
        return "..."
    describing.append(arguments)
    try:
        return strip_addresses(repr(arguments))
    finally:
        describing.pop()


def replica(value, log, label):
    """An object that behaves as `value` but is another: a module's copy, a subclass, a logging wrapper."""
    if isinstance(value, types.ModuleType):
        copy = types.ModuleType(value.__name__)
        copy.__dict__.update(value.__dict__)
        return copy
    if isinstance(value, type):
        try:
            return type(value.__name__, (value,), {"__module__": value.__module__})
        except TypeError:  # a final class: a callable making its objects
            return logged(label, value, log)
    if callable(value):
        return logged(label, value, log)
    raise AssertionError(f"no replica of {value!r}")


def wrapped_attribute(owner, name, log, label):
    """What `owner.name` becomes with a logging wrapper around the callable it is, of the same kind
    of descriptor when `owner` is a class."""
    if not isinstance(owner, type):
        return logged(label, getattr(owner, name), log)
    original = inspect.getattr_static(owner, name)
    if isinstance(original, classmethod):
        return classmethod(logged(label, original.__func__, log))
    if isinstance(original, staticmethod):
        return staticmethod(logged(label, original.__func__, log))
    if isinstance(original, types.BuiltinFunctionType):
        return staticmethod(logged(label, original, log))
    return logged(label, original, log)


def current(owner, name):
    return owner[name] if isinstance(owner, dict) else getattr(owner, name)


def set_value(patch, owner, name, value):
    if isinstance(owner, dict):
        patch.setitem(owner, name, value)
    elif not isinstance(owner, (type, types.ModuleType)) and isinstance(getattr(owner, "__dict__", None), dict):
        # On an instance, through its own dict: some pytest versions undo setattr by setting the
        # value read through the class (a bound method, a class attribute) on the instance.
        patch.setitem(vars(owner), name, value)
    else:
        patch.setattr(owner, name, value, raising=False)


# The generic recipe of each kind: `recipe(patch, owner, name, log, label)` patches `owner.name`.
def patch_replica(patch, owner, name, log, label):
    set_value(patch, owner, name, replica(current(owner, name), log, label))


def patch_callable(patch, owner, name, log, label):
    set_value(patch, owner, name, wrapped_attribute(owner, name, log, label))


def patch_slot(patch, owner, name, log, label):
    # A subclass with the special method takes the class's place: setting `__new__` on the class
    # itself and deleting it again would not give the class its slot back.
    if name == "__new__":
        special = staticmethod(logged(label, lambda cls, *args, **kwargs: object.__new__(cls), log))
    else:  # plain attribute access, through a special method of Python code
        plain = getattr(object, name)

        def special(self, *args):
            return plain(self, *args)

    holder_text, _, attribute = label.partition(":")[0].rpartition(".")
    patch.setattr(resolve(holder_text), attribute, type(owner.__name__, (owner,), {name: special}))


def patch_member(patch, owner, name, log, label):
    member = next(vars(cls)[name] for cls in owner.__mro__ if name in vars(cls))
    patch.setattr(owner, name, property(member.__get__, member.__set__, member.__delete__))


def patch_property(patch, owner, name, log, label):
    original = inspect.getattr_static(owner, name)
    patch.setattr(owner, name, property(logged(label, original.fget, log), original.fset, original.fdel))


def patch_unshadowed(patch, owner, name, log, label):
    found = getattr(builtins, name)
    patch.setattr(owner, name, found if isinstance(found, type) else logged(label, found, log), raising=False)


GENERIC = {
    "module": patch_replica,
    "class": patch_replica,
    "function": patch_callable,
    "builtin": patch_callable,
    "slot": patch_slot,
    "member": patch_member,
    "property": patch_property,
    "unshadowed": patch_unshadowed,
}


def changed(value):
    """A recipe setting `owner.name` (or `owner[name]`) to `value`, or to `value(original)`."""

    def recipe(patch, owner, name, log, label):
        set_value(patch, owner, name, value(current(owner, name)) if callable(value) else value)

    return recipe


def default_decoder(**options):
    """A recipe making json.loads decode with another scanner: its settings live on the decoder."""

    def recipe(patch, owner, name, log, label):
        patch.setattr(json, "_default_decoder", json.JSONDecoder(**options))

    return recipe


def pure_escaper(table):
    """A recipe escaping with json.encoder's pure-Python escaper and a changed table of it."""

    def recipe(patch, owner, name, log, label):
        patch.setattr(json.encoder, "encode_basestring", json.encoder.py_encode_basestring)
        patch.setattr(owner, name, table(getattr(owner, name)))

    return recipe


def logging_decoder(patch, owner, name, log, label):
    class Decoder(json.JSONDecoder):
        decode = logged(label, json.JSONDecoder.decode, log)

    patch.setattr(json, "_default_decoder", Decoder())


def logging_scanner(patch, owner, name, log, label):
    patch.setattr(owner, name, logged(label, getattr(owner, name), log))


def posixpath_as_ntpath(patch, owner, name, log, label):
    # A joined path then takes the backslash of a posix root for a separator, as a Windows path's.
    patch.setattr(owner, name, sys.modules["posixpath"])
    patch.setenv("TARNEL_ARTIFACTS", os.environ["TARNEL_ARTIFACTS"] + "\\b")


def patch_instance_callable(patch, owner, name, log, label):
    # An attribute of the instance itself, such as the flavour's bound join: replaced by a logged one.
    set_value(patch, owner, name, logged(label, current(owner, name), log))


def patch_descriptor(patch, owner, name, log, label):
    # The class's objects become descriptors: each read of one as a class attribute runs `__get__`.
    def get(self, instance, owner=None):
        log.append(label)
        return self

    patch.setattr(owner, name, get, raising=False)


def renamed(suffix):
    return changed(lambda original: original + suffix)


def with_item(index, value):
    return lambda defaults: defaults[:index] + (value,) + defaults[index + 1 :]


# The recipes that change a value, or patch where the generic recipe of the kind cannot.
SPECIFIC = {
    "json:__file__": renamed(".moved"),
    "json.encoder:__file__": renamed(".moved"),
    "json.decoder:__file__": renamed(".moved"),
    "pathlib:__file__": renamed(".moved"),
    "pathlib._local:__file__": renamed(".moved"),
    "pathlib._abc:__file__": renamed(".moved"),
    "posixpath:__file__": renamed(".moved"),
    "posixpath:__name__": renamed("_moved"),
    "json.dumps:__kwdefaults__": changed(lambda defaults: {**defaults, "sort_keys": True}),
    "json.loads:__kwdefaults__": changed(lambda defaults: {**defaults, "parse_int": float}),
    "json.JSONEncoder:key_separator": changed(" = "),
    "json.JSONEncoder:item_separator": changed(";"),
    "json.encoder:INFINITY": changed(25.0),
    "json.encoder:c_make_encoder": patch_callable,
    "json.encoder._make_iterencode:__defaults__": changed(lambda defaults: defaults[:-1] + (hex,)),
    "json.encoder:ESCAPE": pure_escaper(lambda pattern: re.compile(pattern.pattern[:-1] + "\\x7f]")),
    "json.encoder:ESCAPE_DCT": pure_escaper(lambda table: {**table, "\n": "\\u000a"}),
    "json.JSONDecoder.decode:__defaults__": changed(lambda defaults: (re.compile(" *").match,)),
    "json:_default_decoder": logging_decoder,
    "json._default_decoder:scan_once": logging_scanner,
    "json._default_decoder.scan_once:strict": default_decoder(strict=False),
    "json._default_decoder.scan_once:parse_float": default_decoder(parse_float=decimal.Decimal),
    "json._default_decoder.scan_once:parse_int": default_decoder(parse_int=float),
    "json._default_decoder.scan_once:object_hook": default_decoder(object_hook=lambda record: {**record, "seen": 1}),
    "json._default_decoder.scan_once:object_pairs_hook": default_decoder(object_pairs_hook=lambda p: dict(p[::-1])),
    "json._default_decoder.scan_once:parse_constant": default_decoder(parse_constant=lambda name: "constant " + name),
    "json.decoder._CONSTANTS:NaN": changed(1.25),
    "json.decoder._CONSTANTS:Infinity": changed(2.5),
    "json.decoder._CONSTANTS:-Infinity": changed(-2.5),
    "codecs.lookup('utf-8'):_is_text_encoding": changed(False),
    "codecs.lookup('utf-8'):name": changed("UTF-8"),
    "pathlib:_IGNORED_ERRNOS": changed(()),
    "pathlib._abc:_IGNORED_ERRNOS": changed(()),
    "pathlib:_IGNORED_WINERRORS": changed((None,)),
    "pathlib._abc:_IGNORED_WINERRORS": changed((None,)),
    "pathlib.PosixPath.exists:__kwdefaults__": changed(lambda defaults: {**defaults, "follow_symlinks": False}),
    "pathlib.PosixPath.stat:__kwdefaults__": changed(lambda defaults: {**defaults, "follow_symlinks": False}),
    "pathlib.PosixPath.read_text:__defaults__": changed(with_item(1, "replace")),
    "pathlib._abc.PathBase.read_text:__defaults__": changed(with_item(1, "replace")),
    "pathlib.PosixPath.open:__defaults__": changed(with_item(1, 0)),
    "pathlib.PosixPath.write_text:__defaults__": changed(with_item(2, "\r\n")),
    "pathlib.PosixPath.resolve:__defaults__": changed(lambda defaults: (True,)),
    "pathlib._abc.PathBase.write_text:__defaults__": changed(with_item(2, "\r\n")),
    # 3.11: another flavour object; 3.12: a copy of posixpath.
    "pathlib.PosixPath:_flavour": changed(
        lambda flavour: type(flavour)() if VERSION < (3, 12) else replica(flavour, [], "")
    ),
    "pathlib.PosixPath:parser": changed(lambda parser: replica(parser, [], "")),
    "pathlib:ntpath": posixpath_as_ntpath,
    "pathlib._local:ntpath": posixpath_as_ntpath,
    # A separator no part of the store's paths begins with: any other would move the store.
    "pathlib._PosixFlavour.splitroot:__defaults__": changed(lambda defaults: ("§",)),
    "pathlib._PosixFlavour:__get__": patch_descriptor,
    "pathlib.PosixPath._flavour:sep": changed("\\"),
    "pathlib.PosixPath._flavour:altsep": changed("\\"),
    "pathlib.PosixPath._flavour:is_supported": changed(False),
    "pathlib.PosixPath._flavour:join": patch_instance_callable,
    "posixpath:sep": changed("\\"),
    "posixpath:altsep": changed("\\"),
    # A missing file taken for a loop of symbolic links by resolve()'s check.
    "pathlib:ELOOP": changed(2),
    "pathlib:_WINERROR_CANT_RESOLVE_FILENAME": changed(0),
}


# The interpreters whose table holds the object of a specific recipe, where not all three.
CHECKED_ON = {
    "pathlib._local:__file__": {(3, 13)},
    "pathlib._abc:__file__": {(3, 13)},
    "posixpath:__file__": {(3, 12), (3, 13)},
    "posixpath:__name__": {(3, 12), (3, 13)},
    "json.encoder:c_make_encoder": {(3, 13)},
    "pathlib:_IGNORED_ERRNOS": {(3, 11), (3, 12)},
    "pathlib:_IGNORED_WINERRORS": {(3, 11), (3, 12)},
    "pathlib._abc:_IGNORED_ERRNOS": {(3, 13)},
    "pathlib._abc:_IGNORED_WINERRORS": {(3, 13)},
    "pathlib.PosixPath.exists:__kwdefaults__": {(3, 12), (3, 13)},
    "pathlib._abc.PathBase.read_text:__defaults__": {(3, 13)},
    "pathlib._abc.PathBase.write_text:__defaults__": {(3, 13)},
    "pathlib.PosixPath:_flavour": {(3, 11), (3, 12)},
    "pathlib.PosixPath:parser": {(3, 13)},
    "pathlib:ntpath": {(3, 12)},
    "pathlib._local:ntpath": {(3, 13)},
    "pathlib._PosixFlavour.splitroot:__defaults__": {(3, 11)},
    "pathlib._PosixFlavour:__get__": {(3, 11)},
    "pathlib.PosixPath._flavour:sep": {(3, 11)},
    "pathlib.PosixPath._flavour:altsep": {(3, 11)},
    "pathlib.PosixPath._flavour:is_supported": {(3, 11)},
    "pathlib.PosixPath._flavour:join": {(3, 11)},
    "posixpath:sep": {(3, 12), (3, 13)},
    "posixpath:altsep": {(3, 12), (3, 13)},
    "pathlib:ELOOP": {(3, 11), (3, 12)},
    "pathlib:_WINERROR_CANT_RESOLVE_FILENAME": {(3, 11), (3, 12)},
}
SUPPORTED = {(3, 11), (3, 12), (3, 13)}


def recipe_of(check):
    owner, name, kind = CHECKS[check]
    return SPECIFIC.get(check) or GENERIC[kind]


NAN_FRAME = '{"points": [{"x": NaN, "y": Infinity, "r": -Infinity}], "reviewed": true}'
# Product p1 is a store of every kind of frame; the others hold one file each that only some
# patches make readable.
STORE_FILES = {
    "p1": json.dumps(
        {
            "schema": 1,
            "frames": {
                "a.png": {"points": [{"x": 1.5, "y": 2, "r": 25.0}], "reviewed": True},
                "b.png": {"points": [], "reviewed": True},
                "c.png": {"points": [], "reviewed": False},
                "linked.png": {"points": [], "reviewed": True},
                "missing.png": {"points": [], "reviewed": True},
                "odd\x7f\n\\.png": {"points": [], "reviewed": False},
                "nan.png": "NAN",
            },
        },
        ensure_ascii=False,
        indent=2,
    )
    .replace('"NAN"', NAN_FRAME)
    .encode()
    + b"\n",
    "p2": b'{"schema": 1, "frames": {"tab\t.png": {"points": [], "reviewed": true}}}',
    "p3": b'{"schema": 1, "frames": {"' + b"x" * 300 + b'.png": {"points": [], "reviewed": true}}}',
    "p4": b'{"schema": 1, "frames": {"\xff.png": {"points": [], "reviewed": true}}}',
}


def arrange(root):
    """The stores under `root`, and nothing else in the directory holding it."""
    for entry in root.parent.iterdir():
        shutil.rmtree(entry) if entry.is_dir() and not entry.is_symlink() else entry.unlink()
    for product, content in STORE_FILES.items():
        bundle = root / "products" / product / "dent"
        bundle.mkdir(parents=True)
        (bundle / "marks.json").write_bytes(content)
    frames = root / "products" / "p1" / "dent" / "frames"
    frames.mkdir()
    for name in ("a.png", "b.png", "c.png", "nan.png"):
        (frames / name).write_bytes(b"img " + name.encode())
    os.symlink("nowhere.png", frames / "linked.png")


def snapshot(root):
    files = {}
    for directory, _, names in sorted(os.walk(root)):
        for name in sorted(names):
            path = os.path.join(directory, name)
            if os.path.islink(path):
                files[os.path.relpath(path, root)] = os.readlink(path)
            else:
                with open(path, "rb") as file:
                    files[os.path.relpath(path, root)] = file.read()
    return files


def outcome(action):
    try:
        result = action()
    except Exception as error:  # noqa: BLE001 - compared between the two stores
        details = (getattr(error, name, None) for name in ("errno", "filename", "filename2"))
        return "raised", type(error), strip_addresses(repr(error.args)), *details
    return strip_addresses(repr(result))


def scenario(store, log):
    """Every operation, each outcome in order, with the patched object's calls between them."""
    operations = []
    for product in ("p2", "p3", "p4"):
        for name in ("load", "summary", "listing", "training_set"):
            operations.append((f"{name} {product}", lambda name=name, product=product: getattr(store, name)(product)))
    operations += [
        ("load", lambda: store.load("p1")),
        ("summary", lambda: store.summary("p1")),
        ("listing", lambda: store.listing("p1")),
        ("training_set", lambda: store.training_set("p1")),
        ("frame_path", lambda: store.frame_path("p1", "a.png")),
        ("add_frame", lambda: store.add_frame("p1", "new 1.png", b"new")),
        ("add_frame taken", lambda: store.add_frame("p1", "a.png", b"again", reviewed=True)),
        ("set_marks", lambda: store.set_marks("p1", "a.png", [store.Mark(1.25, 2.5)])),
        ("set_marks unknown", lambda: store.set_marks("p1", "unknown.png", [])),
        ("delete_frame", lambda: store.delete_frame("p1", "b.png")),
        ("clear p3", lambda: store.clear("p3")),
        ("training_set again", lambda: store.training_set("p1")),
    ]
    outcomes = []
    for label, action in operations:
        log.append(label)
        outcomes.append((label, outcome(action)))
    return outcomes


def under_patch(store, root, monkeypatch, apply):
    """What the scenario gives on `store` with `apply(patch, log)` patching the host: the outcomes, the
    log of calls and the files left. A patch that changes how paths are parsed may put the store
    beside the root (the current directory), which is compared too."""
    monkeypatch.chdir(root.parent)
    arrange(root)
    tarnel.paths._bundle_dir.cache_clear()  # each store makes its paths itself
    log = []
    with monkeypatch.context() as patch:
        apply(patch, log)
        outcomes = scenario(store, log)
    return outcomes, log, snapshot(root.parent)


def own_attributes(owner):
    """What `owner` holds itself: a dict's items, or the attributes in its own namespace."""
    held = owner if isinstance(owner, dict) else getattr(owner, "__dict__", {})
    return {name: held[name] for name in list(held)}


@pytest.mark.parametrize("check", CHECKS)
def test_a_patched_host_object_is_honoured(marks, plain_store, root, monkeypatch, check):
    owner_text, name, _ = CHECKS[check]

    def apply(patch, log):
        recipe_of(check)(patch, resolve(owner_text), name, log, check)

    owner = resolve(owner_text)
    before = own_attributes(owner)
    expected = under_patch(plain_store, root, monkeypatch, apply)
    actual = under_patch(marks, root, monkeypatch, apply)
    assert actual[0] == expected[0]
    assert actual[1] == expected[1]
    assert actual[2] == expected[2]
    assert own_attributes(owner) == before  # undone without a trace, or later cases would see it


def patch_in_sibling(store, patch, apply):
    """The third question to the sibling (the frames directory of training's second frame) patches."""
    sibling, asked = store.paths, []

    class Sibling:
        @staticmethod
        def product_bundle_dir(product_id, module_name):
            asked.append(product_id)
            if len(asked) == 3:
                apply()
            return sibling.product_bundle_dir(product_id, module_name)

    patch.setattr(store, "paths", Sibling)


def patch_in_safe_name(store, patch, apply):
    """`_safe_name` patches, after `load` and the test of the marks file took their verdicts."""
    safe_name = store._safe_name
    patch.setattr(store, "_safe_name", lambda name: apply() or safe_name(name))


audit_hooks = []
sys.addaudithook(lambda event, arguments: [hook(event, arguments) for hook in list(audit_hooks)])


def patch_in_audit_hook(store, patch, apply):
    """An audit hook patches as the marks file is opened for reading, between two tests of paths."""

    def hook(event, arguments):
        if event == "open" and arguments[1] == "r":
            audit_hooks.clear()
            apply()

    audit_hooks.append(hook)


# Code that is not the store's own, run in the middle of an operation that then goes on testing,
# joining and reading paths: whatever the host has become by then is what the operation must use.
MOMENTS = {
    "sibling": (patch_in_sibling, lambda store: store.training_set("p1")),
    "_safe_name": (patch_in_safe_name, lambda store: store.add_frame("p1", "a.png", b"new")),
    "audit hook": (patch_in_audit_hook, lambda store: store.add_frame("p1", "a.png", b"new")),
}
# The objects the verdicts on paths rest on.
PATH_CHECKS = [check for check in CHECKS if re.match(r"(pathlib|os|posixpath|sys)\b", check)]


def patched_mid_operation(store, root, monkeypatch, moment, apply):
    monkeypatch.chdir(root.parent)
    arrange(root)
    tarnel.paths._bundle_dir.cache_clear()
    patch_at, operation = MOMENTS[moment]
    log = []
    with monkeypatch.context() as patch:
        patch_at(store, patch, lambda: apply(patch, log))
        try:
            result = outcome(lambda: operation(store))
        finally:
            audit_hooks.clear()
    return result, log, snapshot(root.parent)


@pytest.mark.parametrize("moment", MOMENTS)
@pytest.mark.parametrize("check", PATH_CHECKS)
def test_a_host_object_patched_mid_operation_is_honoured(marks, plain_store, root, monkeypatch, check, moment):
    owner_text, name, _ = CHECKS[check]

    def apply(patch, log):
        recipe_of(check)(patch, resolve(owner_text), name, log, check)

    expected = patched_mid_operation(plain_store, root, monkeypatch, moment, apply)
    assert patched_mid_operation(marks, root, monkeypatch, moment, apply) == expected


def one_short(defaults):
    return dict(list(defaults.items())[:-1]) if isinstance(defaults, dict) else defaults[:-1]


@pytest.mark.parametrize("check", [check for check, (_, _, kind) in CHECKS.items() if kind == "defaults"])
def test_defaults_one_short_are_honoured(marks, plain_store, root, monkeypatch, check):
    """Every default as expected but the last one missing: the call then needs the argument."""
    owner_text, name, _ = CHECKS[check]

    def apply(patch, log):
        owner = resolve(owner_text)
        patch.setattr(owner, name, one_short(getattr(owner, name)))

    assert under_patch(marks, root, monkeypatch, apply) == under_patch(plain_store, root, monkeypatch, apply)


@pytest.mark.parametrize("table", ["_IGNORED_ERRNOS", "_IGNORED_WINERRORS"])
def test_a_number_too_big_for_a_long_in_a_checked_table_raises_nothing(marks, plain_store, root, monkeypatch, table):
    module = sys.modules["pathlib._abc"] if VERSION >= (3, 13) else sys.modules["pathlib"]

    def apply(patch, log):
        patch.setattr(module, table, (2**70, *getattr(module, table)[1:]))

    assert under_patch(marks, root, monkeypatch, apply) == under_patch(plain_store, root, monkeypatch, apply)


def test_every_checked_object_has_a_recipe_and_every_recipe_an_object():
    assert [check for check, (_, _, kind) in CHECKS.items() if check not in SPECIFIC and kind not in GENERIC] == []
    assert {check for check in SPECIFIC if VERSION in CHECKED_ON.get(check, SUPPORTED)} == {
        check for check in CHECKS if check in SPECIFIC
    }
    assert set(CHECKED_ON) <= set(SPECIFIC)
