"""The marks file is written and read exactly as json.dumps and json.loads would do it."""

import functools
import json
import json.decoder
import json.encoder
import math
import pathlib
import random
import struct
import subprocess
import sys

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

FIXTURES = settings(suppress_health_check=[HealthCheck.function_scoped_fixture], deadline=None, max_examples=300)


class Text(str):
    pass


class Number(int):
    pass


class Mapping(dict):
    pass


floats = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([-0.0, 5e-324, 1e16, 1e22, 1e15 - 0.1, 99999999999999.9, 0.1, 2.675, 1e-5, 123.4]),
    st.integers(-(10**16), 10**16).map(lambda k: k / 10),
)
texts = st.text(st.characters(min_codepoint=0, max_codepoint=0x10FFFF, exclude_categories=()), max_size=12)
scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.integers(-(2**70), 2**70),
    floats,
    texts,
)
odd_values = st.one_of(
    texts.map(Text), st.integers().map(Number), st.tuples(scalars), st.builds(object), st.just(1j), st.just(b"x")
)


def documents(odd: bool):
    leaves = st.one_of(scalars, odd_values) if odd else scalars
    keys = st.one_of(texts, st.integers(), st.none(), st.booleans(), floats, texts.map(Text)) if odd else texts
    return st.recursive(
        leaves,
        lambda children: st.one_of(
            st.lists(children, max_size=4),
            st.dictionaries(keys, children, max_size=4),
            st.dictionaries(texts, children, max_size=3).map(Mapping) if odd else st.nothing(),
        ),
        max_leaves=20,
    )


def expected_save(document):
    """What saving does with the standard library alone: the text, or the exception."""
    try:
        text = json.dumps(document, ensure_ascii=False, indent=2)
        text.encode("utf-8")
    except Exception as error:  # noqa: BLE001 - compared with what the module raises
        return type(error), str(error)
    return text


def actual_save(marks, store, document):
    try:
        marks._save("p1", document)
    except Exception as error:  # noqa: BLE001 - compared with what json raises
        return type(error), str(error)
    return store.marks_file.read_text(encoding="utf-8")


@FIXTURES
@given(document=documents(odd=False))
@example(document={"frames": {"불량_01.png": {"points": [{"x": 12.3, "y": -0.0, "r": 25.0}], "reviewed": True}}})
@example(document={'a\x00\x1f\x7f"\\\n\r\t\b\f/': "\u2028\U0001f600", "": []})
@example(document=[math.nan, math.inf, -math.inf, 2**64, -(2**63), 10**4000])
@example(document={"frames": {"\ud800": "x", "y": "\udfff"}})
@example(document={'é\n"가\\😀\x01': "ÿ\t😀\x1f", "가\n" * 3000: ["\x00é" * 2000, "😀\\" * 2000]})
def test_save_writes_what_json_dumps_writes(marks, store, document):
    assert actual_save(marks, store, document) == expected_save(document)


KEYS_MET_AGAIN = [f"k{index}" for index in range(80)] + ["가", "a\n", '"', "\\", "x" * 13, "x" * 14, "é" * 7, "😀", ""]


def test_keys_met_again_are_written_as_json_dumps_writes_them(marks, store):
    records = [{key: index for key in KEYS_MET_AGAIN[index % 7 :: 3]} for index in range(60)]
    frames = {f"frame_{index}.png": {"points": [{"x": 1.5, "y": 2}], "m": m} for index, m in enumerate(records)}
    frames["equal keys, other objects"] = {"".join(list(key)): [{"".join(list(key)): 1}] for key in KEYS_MET_AGAIN}
    document = {"schema": 1, "frames": frames}
    assert actual_save(marks, store, document) == expected_save(document)


@pytest.mark.parametrize("kind", ["bit patterns", "decimals", "powers of two", "powers of ten and their neighbours"])
def test_floats_are_written_as_their_repr(marks, store, kind):
    rng = random.Random(kind)
    if kind == "bit patterns":
        values = [struct.unpack("d", struct.pack("Q", rng.getrandbits(64)))[0] for _ in range(100000)]
    elif kind == "decimals":
        values = [rng.randint(-(10**17), 10**17) / 10 ** rng.randint(0, 20) for _ in range(100000)]
    elif kind == "powers of two":
        values = [math.ldexp(sign, exponent) for sign in (1.0, -1.0) for exponent in range(-1074, 1024)]
    else:
        powers = [float(f"1e{exponent}") for exponent in range(-323, 309)]
        values = [near for power in powers for near in (math.nextafter(power, 0), power, math.nextafter(power, 2e308))]
    document = {"frames": {}, "values": values}
    assert actual_save(marks, store, document) == expected_save(document)


def fresh_texts():
    """New strs of each kind, with escapes, that nothing has encoded yet."""
    return [(text + "!")[:-1] for text in ["plain", "é\n", 'ÿ"x', "불량_01.png", "가\\😀", "😀😀", "aé"]]


def test_writing_leaves_the_strs_as_json_dumps_leaves_them(marks, store):
    # A UTF-8 copy cached in a str shows in sys.getsizeof, and json.dumps caches none.
    def sizes(texts):
        return [sys.getsizeof(text) for text in texts]

    texts = fresh_texts()
    before = sizes(texts)
    json.dumps({"frames": {text: [text] for text in texts}}, ensure_ascii=False, indent=2)
    assert sizes(texts) == before
    texts = fresh_texts()
    before = sizes(texts)
    marks._save("p1", {"schema": 1, "frames": {text: {"reviewed": False, "note": text} for text in texts}})
    assert sizes(texts) == before
    names = [name for name in fresh_texts() if "\\" not in name]  # written as keys in place
    before = sizes(names)
    for name in names:
        marks.set_marks("p1", name, [], reviewed=True)
        marks.delete_frame("p1", name)
    assert sizes(names) == before and list(marks.load("p1")["frames"]) == [texts[4]]


@FIXTURES
@given(document=documents(odd=True))
def test_anything_else_is_left_to_json_dumps(marks, store, document):
    assert actual_save(marks, store, document) == expected_save(document)


def test_cycles_and_deep_nesting_raise_what_json_dumps_raises(marks, store):
    cyclic: list = []
    cyclic.append(cyclic)
    deep: list = []
    for _ in range(5000):
        deep = [deep]
    for document in (cyclic, {"frames": cyclic}, deep):
        assert actual_save(marks, store, document) == expected_save(document)


def expected_load(text):
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return "undecodable"
    try:
        document = json.loads(text)
    except json.JSONDecodeError:
        return "empty"
    except Exception as error:  # noqa: BLE001 - compared with what the module raises
        return type(error), str(error)
    if not isinstance(document, dict) or "frames" not in document:
        return "empty"
    return json.dumps(document)


def actual_load(marks, store, text):
    store.bundle.mkdir(parents=True, exist_ok=True)
    store.marks_file.write_bytes(text.encode("utf-8", "surrogatepass"))
    try:
        document = marks.load("p1")
    except UnicodeDecodeError:
        return "undecodable"
    except Exception as error:  # noqa: BLE001 - compared with what json raises
        return type(error), str(error)
    if document == {"schema": 1, "frames": {}} and expected_load(text) == "empty":
        return "empty"
    return json.dumps(document)


json_texts = st.builds(
    lambda document, indent, separators: json.dumps(
        {"frames": document}, ensure_ascii=False, indent=indent, separators=separators
    ),
    documents(odd=False),
    st.sampled_from([None, 0, 2, "\t", " \r\n"]),
    st.sampled_from([None, (",", ":"), (" ,", " : ")]),
)
fragments = st.sampled_from(
    ['"', "\\", "\\u", "d83d", "\\ude00", "\\ud83d", "1", "-", ".", "e", "E", "+", "0", "[", "]", "{", "}", ",", ":",
     " ", "\n", "\x00", "\x1f", "\ufeff", "NaN", "Infinity", "-Infinity", "true", "null", "nan", "1e999", "x", "가"]
)  # fmt: skip
mangled = st.lists(fragments, max_size=30).map(lambda parts: '{"frames": ' + "".join(parts) + "}")


@FIXTURES
@given(text=st.one_of(json_texts, mangled, st.lists(fragments, max_size=20).map("".join)))
@example(text='{"frames": {"a": 1, "a": 2, "b": [1.5, -0.0, 1e16, 0.1, 5e-324, 12345678901234567890]}}')
@example(text='\ufeff{"frames": {}}')
@example(text='{"frames": "\ud800"}')
@example(text='{"frames": "\\ud83d\\ude00 \\ud83d \\ude00 \\u00e9\\/"}')
@example(text='{"frames": ' + "9" * 5000 + "}")
@example(text='{"frames": [' + "1.0000000000000002, 0.30000000000000004, 2.2250738585072014e-308, 1e-400" + "]}")
@example(text='{"frames": [00]}')
@example(text='{"frames": [1.]}')
@example(text='{"frames": {"x": 1,}}')
def test_load_reads_what_json_loads_reads(marks, store, text):
    assert actual_load(marks, store, text) == expected_load(text)


def outcome(read):
    """What a read gave: the document in its exact JSON form, or the exception's type and args."""
    try:
        document = read()
    except Exception as error:  # noqa: BLE001 - compared between the two readers
        return type(error), error.args
    return json.dumps(document)


def outcomes(store, *operations):
    """What each of the store's `operations` gives for product p1."""
    return {name: outcome(functools.partial(getattr(store, name), "p1")) for name in operations}


raw_fragments = st.sampled_from(
    [b'{"frames": ', b"{", b"}", b"[", b"]", b'"', b"\\", b"\\n", b"\\u00e9", b"\\ud83d\\ude00", b"1", b"-0.5", b",",
     b":", b" ", b"\r", b"\r\n", b"\n", b"\xef\xbb\xbf", "가".encode(), b"\xff", b"\xc3", b"\xed\xa0\x80",
     "😀".encode(), b"\x00", b"\x1f", b"\x7f", b"null", b"true", b"NaN", b"x"]
)  # fmt: skip
raw_documents = json_texts.map(lambda text: text.replace("\n", "\r\n").encode("utf-8", "surrogatepass"))


@FIXTURES
@given(content=st.one_of(raw_documents, st.lists(raw_fragments, max_size=30).map(b"".join)))
@example(content='{"frames": {"\u00c3\u00a9": 1, "\u00e9": 2, "é\\n": 3}}'.encode())
@example(content=b'{"frames": {"\xc3\xa9": 1, "\xc3\x83\xc2\xa9": 2}}')
@example(content=b'{"frames": "\r"}')
@example(content=b'{"frames": "\xed\xa0\x80"}')
@example(content=b'{"frames": [1]}\r\n\xff')
def test_load_reads_the_bytes_as_read_text_and_json_loads_do(marks, reference, store, content):
    store.bundle.mkdir(parents=True, exist_ok=True)
    store.marks_file.write_bytes(content)
    assert outcomes(marks, "load") == outcomes(reference, "load")


@pytest.mark.parametrize("special", [b'\\"', b"\\\\", b"\\n", b"\x01", b"\x1f", "é".encode(), b"\xff", b" "])
def test_every_position_of_a_string_is_read_exactly(marks, reference, store, special):
    store.bundle.mkdir(parents=True, exist_ok=True)
    for length in range(20):
        for position in range(length + 1):
            name = b"a" * position + special + b"b" * (length - position)
            store.marks_file.write_bytes(b'{"frames": {"' + name + b'": {"points": []}}, "' + name + b'": 1}')
            assert outcomes(marks, "load", "listing") == outcomes(reference, "load", "listing")


def test_read_errors_are_the_ones_read_text_raises(marks, store):
    store.marks_file.mkdir(parents=True)
    with pytest.raises(ValueError, match="unusable") as raised:
        marks.add_frame("p1", "a.png", b"x")
    with pytest.raises(IsADirectoryError) as expected:
        store.marks_file.read_text(encoding="utf-8")
    cause = raised.value.__cause__
    assert (type(cause), cause.args, cause.filename) == (
        IsADirectoryError,
        expected.value.args,
        expected.value.filename,
    )


def test_reading_raises_the_audit_event_read_text_raises(root):
    script = """
import sys
import tarnel.inspection.modules.dent.marks as marks
marks._save("p1", {"frames": {}})
events = []
sys.addaudithook(lambda event, args: events.append(args) if event == "open" else None)
marks.load("p1")
marks.marks_path("p1").read_text(encoding="utf-8")
print(len(events), events[0] == events[1])
"""
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert result.stdout.split() == ["2", "True"]


def object_text(members, separator):
    return "{" + separator.join(f"{key}: {value}" for key, value in members) + "}"


value_texts = st.one_of(
    st.sampled_from(
        ["[]", "null", "true", "false", "0", "1", "-0.0", '""', '"no"', "{}", '{"a": 1, "a": 2}', "[1, 2]", "2.5",
         '[{"x": 1, "y": 2.5, "r": 25.0}]', "[[], {}]", "1e400", "[" + "9" * 30 + "]", '"가"', '"\\u00e9\\n"',
         "NaN", '[1,]', '"\\x"', "[" + "9" * 5000 + "]", "[" * 520 + "]" * 520, "[" * 100_000 + "]" * 100_000]
    ),
    documents(odd=False).map(lambda value: json.dumps(value, ensure_ascii=False)),
)  # fmt: skip
record_keys = st.sampled_from(['"points"', '"reviewed"', '"poi\\u006ets"', '"other"', '"reviewed "'])
frame_names = st.sampled_from(['"a.png"', '"b.png"', '"불량.png"', '"\\u0061.png"', '"B"', '"\\ud800"'])
separators = st.sampled_from([", ", ",\n" + " " * 10, ","])


@st.composite
def marks_texts(draw):
    separator = draw(separators)
    records = st.one_of(st.lists(st.tuples(record_keys, value_texts), max_size=4), value_texts)
    frames = st.lists(st.tuples(frame_names, records), max_size=5)
    members = []
    for key in draw(st.lists(st.sampled_from(['"frames"', '"schema"', '"fr\\u0061mes"']), max_size=3)):
        value = draw(st.one_of(frames, value_texts))
        if isinstance(value, list):
            value = object_text(
                [(n, r if isinstance(r, str) else object_text(r, separator)) for n, r in value], separator
            )
        members.append((key, value))
    return object_text(members, separator)


@FIXTURES
@given(text=st.one_of(marks_texts(), st.lists(raw_fragments, max_size=30).map(b"".join)))
@example(text='{"frames": {"a": {"points": [1], "reviewed": true}, "a": {"reviewed": false}}}')
@example(text='{"frames": {"a": {"points": 1, "reviewed": true}, "b": []}}')
@example(text='{"frames": {"a": {"points": [{}]}}, "frames": {}}')
@example(text='{"frames": {"a": {"poi\\u006ets": [1, 2], "points": "xy", "reviewed": "no"}}}')
def test_summary_and_listing_read_what_the_document_holds(marks, reference, store, monkeypatch, text):
    content = text if isinstance(text, bytes) else text.encode("utf-8", "surrogatepass")
    store.bundle.mkdir(parents=True, exist_ok=True)
    store.marks_file.write_bytes(content)
    expected = outcomes(reference, "summary", "listing")
    assert outcomes(marks, "summary", "listing") == expected
    load = marks.load
    with monkeypatch.context() as patch:  # one wrapper per example, not one more each time
        patch.setattr(marks, "load", lambda product_id: load(product_id))
        assert outcomes(marks, "summary", "listing") == expected


REPEATED_NAMES = [
    '{"a.png": {"points": [{"x": 1, "y": 2}], "reviewed": true}, "a.png": {"points": [], "reviewed": false}}',
    '{"a.png": {"reviewed": true}, "a.png": {}, "a.png": {"points": [{"x": 1, "y": 2}], "reviewed": 9}}',
    '{"a.png": {"reviewed": false}, "b.png": {"points": [{"x": 1.5, "y": 2}], "reviewed": true},'
    ' "a.png": {"points": [{"x": 3, "y": 4}, {"x": 5, "y": 6}], "reviewed": true}}',
    '{"a.png": {"points": [{"x": 1, "y": 2}]}, "\\u0061.png": {"points": [{"x": 7, "y": 8}], "reviewed": true}}',
]


@pytest.mark.parametrize("frames", REPEATED_NAMES)
@pytest.mark.parametrize("operation", ["load", "summary", "listing", "training_set"])
def test_a_frame_name_that_comes_again_keeps_its_last_record(marks, reference, store, frames, operation):
    store.write_frames({}, images=["a.png", "b.png"])
    store.marks_file.write_text('{"schema": 1, "frames": ' + frames + "}", encoding="utf-8")
    assert repr(getattr(marks, operation)("p1")) == repr(getattr(reference, operation)("p1"))


NAME_TABLES = {
    "plain, repeated": ['"a.png"', '"b.png"', '"a.png"'],
    "escaped, then plain": ['"\\u0061.png"', '"a.png"'],
    "two escapes of one name": ['"\\n"', '"\\u000a"', '"\\u000A"'],
    "script, repeated": ['"불량.png"', '"b.png"', '"불량.png"'],
    "script, escaped": ['"불량.png"', '"\\ubd88\\ub7c9.png"'],
    "pair of surrogates and its character": ['"\\ud83d\\ude00"', '"😀"'],
    "lone surrogates": ['"\\ud800"', '"\\udc00"', '"\\ud800"'],
    "lone surrogate, then its pair": ['"\\ud83d"', '"\\ud83d\\ude00"', '"😀"'],
    "composed and decomposed": ['"é"', '"e\u0301"', '"\\u00e9"'],
    "empty and control": ['""', '"\\u0000"', '""'],
    "at eight bytes": ['"abcdefgh"', '"abcdefghi"', '"abcdefg"', '"abcdefgh"'],
    "numbered, distinct": [f'"frame_{index:06}.png"' for index in range(300)],
    "numbered, the first again last": [f'"frame_{index:06}.png"' for index in range(300)] + ['"frame_000000.png"'],
    "not UTF-8": ['"a.png"', '"\udcff.png"'],
    "encoded surrogate": ['"\udced\udca0\udc80"', '"\\ud800"'],
}


@pytest.mark.parametrize("names", NAME_TABLES.values(), ids=NAME_TABLES.keys())
@pytest.mark.parametrize("operation", ["summary", "listing", "load"])
def test_frame_names_are_told_apart_as_json_loads_tells_them(marks, reference, store, names, operation):
    records = ({"points": [{"x": 1, "y": 2}] * (index % 3), "reviewed": index % 2 == 0} for index in range(len(names)))
    frames = ", ".join(f"{name}: {json.dumps(record)}" for name, record in zip(names, records, strict=True))
    store.bundle.mkdir(parents=True, exist_ok=True)
    store.marks_file.write_bytes(('{"schema": 1, "frames": {' + frames + "}}").encode("utf-8", "surrogateescape"))
    assert outcomes(marks, operation) == outcomes(reference, operation)


def test_deep_nesting_raises_what_json_loads_raises(marks, store):
    for depth in (400, 600, 100_000):
        text = '{"frames": ' + "[" * depth + "]" * depth + "}"
        assert actual_load(marks, store, text) == expected_load(text)


class _JsonStandIn:
    """A json that has what the store calls and raises on being asked for anything else."""

    JSONDecodeError = json.JSONDecodeError
    dumps = staticmethod(json.dumps)
    loads = staticmethod(json.loads)

    def __getattr__(self, name):
        raise RuntimeError(f"asked for {name}")


def test_another_json_is_only_called(marks, store, monkeypatch):
    monkeypatch.setattr(marks, "json", _JsonStandIn())
    document = {"schema": 1, "frames": {"a.png": {"points": [], "reviewed": True}}}
    marks._save("p1", document)
    assert store.document() == document
    assert marks.load("p1") == document
    assert marks.summary("p1")["none"] == 1
    store.marks_file.write_text("{")
    assert marks.load("p1") == marks._empty()


@pytest.mark.parametrize("replacement", [lambda *options: lambda value, level: ["patched"], None])
def test_the_c_encoder_is_honoured_where_an_indented_dumps_runs_it(marks, store, monkeypatch, replacement):
    # Run by an indented dumps from 3.13 on (where it is a checked object), by none before: the
    # text is json.dumps' either way.
    document = {"frames": {"a": [1, 2]}}
    monkeypatch.setattr(json.encoder, "c_make_encoder", replacement)
    expected = json.dumps(document, ensure_ascii=False, indent=2)
    marks._save("p1", document)
    assert store.marks_file.read_text(encoding="utf-8") == expected


def test_documents_of_the_store_take_the_fast_paths(marks, store, python_calls, pathlib_files):
    package = json.__file__.rsplit("/", 1)[0]
    document = {"schema": 1, "frames": {"불량 1.png": {"points": [{"x": 1.5, "y": 2e-7, "r": 25.0}], "reviewed": True}}}
    assert python_calls(lambda: marks._save("p1", document), package) == []
    assert python_calls(lambda: marks.load("p1"), package) == []
    assert "read_text" not in python_calls(lambda: marks.load("p1"), pathlib_files)
    assert python_calls(lambda: marks.load("p1"), "<frozen codecs>") == []
    assert marks.load("p1") == document
    assert "dumps" in python_calls(lambda: marks._save("p1", {"frames": (1, 2)}), package)
    store.marks_file.write_text('{"frames": [1,]}')
    assert "loads" in python_calls(lambda: marks.load("p1"), package)


def test_constants_are_the_objects_json_loads_hands_out(marks, reference, store):
    store.write_document({"frames": {"a": {"points": [math.nan, math.inf, -math.inf], "reviewed": True}}})
    expected = json.loads(store.marks_file.read_text(encoding="utf-8"))
    points = marks.load("p1")["frames"]["a"]["points"]
    assert all(made is standard for made, standard in zip(points, expected["frames"]["a"]["points"], strict=True))
    assert marks.load("p1") == marks.load("p1") == expected
    assert marks.listing("p1") == reference.listing("p1")


def test_the_pure_python_escaper_is_written_exactly(marks, store, monkeypatch):
    monkeypatch.setattr(json.encoder, "encode_basestring", json.encoder.py_encode_basestring)
    document = {"frames": {"a\x7fb\n": ['"q"\n', "\x7f"]}}
    marks._save("p1", document)
    assert store.marks_file.read_text(encoding="utf-8") == json.dumps(document, ensure_ascii=False, indent=2)


# The reader scans sixteen bytes at a time and makes strings and numbers itself: each table below
# walks the boundaries of one scan, read from the file's bytes and from the str read_text gives.
@pytest.fixture(params=["bytes", "text"])
def reading(request, monkeypatch):
    """How the module reads the marks file: its bytes, or the str of a read_text it must call."""
    if request.param == "text":
        read_text = pathlib.PosixPath.read_text
        monkeypatch.setattr(pathlib.PosixPath, "read_text", lambda path, **options: read_text(path, **options))
    return request.param


def loads_as_reference(marks, reference, store, contents):
    """Each of `contents` written as the marks file and loaded by both stores: what they give."""
    store.bundle.mkdir(parents=True, exist_ok=True)
    made, expected = [], []
    for content in contents:
        store.marks_file.write_bytes(content)
        made.append(outcome(lambda: marks.load("p1")))
        expected.append(outcome(lambda: reference.load("p1")))
    return made, expected


def left_to_json(marks, store, content, python_calls):
    """Whether the module leaves `content` to json's own code."""
    store.marks_file.write_bytes(content)
    return python_calls(lambda: marks.load("p1"), json.__file__.rsplit("/", 1)[0]) != []


UTF8_LEADS = [
    0x80,
    0xBF,
    0xC0,
    0xC1,
    0xC2,
    0xDF,
    0xE0,
    0xE1,
    0xEC,
    0xED,
    0xEE,
    0xEF,
    0xF0,
    0xF1,
    0xF3,
    0xF4,
    0xF5,
    0xFF,
]
UTF8_SECONDS = [0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0]  # where the allowed second bytes change
UTF8_LATER = [0x7F, 0x80, 0xBF, 0xC0]


def utf8_sequences():
    """Every lead byte's boundaries: cut short, and with each kind of byte after it."""
    for lead in UTF8_LEADS:
        yield bytes([lead])
        for second in UTF8_SECONDS:
            yield bytes([lead, second])
            for third in UTF8_LATER:
                yield bytes([lead, second, third])
                for fourth in UTF8_LATER:
                    yield bytes([lead, second, third, fourth])


def test_strings_are_decoded_as_strictly_as_read_text_decodes(marks, reference, store):
    contents = [
        b'{"frames": {"' + key + b'": "' + value + b'"}}'
        for sequence in utf8_sequences()
        for key, value in [(sequence, b"a" + sequence + b"b"), (b"k" + sequence, sequence)]
    ]
    made, expected = loads_as_reference(marks, reference, store, contents)
    assert made == expected


def strings_of(value):
    """Every str in a document, keys and values, in order."""
    if isinstance(value, str):
        return [value]
    if isinstance(value, dict):
        return [text for key, item in value.items() for text in [key, *strings_of(item)]]
    if isinstance(value, list):
        return [text for item in value for text in strings_of(item)]
    return []


def test_strings_are_the_objects_json_loads_makes(marks, store, reading):
    """Each str of the kind and size json.loads gives it, the host's shared one where it shares one."""
    texts = ["", "a", "é", "ÿ", "가", "😀", "ab", "aé", "é가", "가😀", "a" * 40, "é" * 17 + "가", "ÿ" * 30, "😀" * 9]
    document = {"frames": {text: [text, {text: text}] for text in texts}}
    store.write_document(document)
    expected = strings_of(json.loads(store.marks_file.read_text(encoding="utf-8")))
    made = strings_of(marks.load("p1"))
    assert made == expected
    assert [sys.getsizeof(text) for text in made] == [sys.getsizeof(text) for text in expected]
    shared = [text == "" or (len(text) == 1 and ord(text) < 256) for text in expected]
    assert [made is standard for made, standard in zip(made, expected, strict=True)] == shared


NUMBER_TEXTS = [
    sign + integer + fraction + exponent
    for sign in ["", "-"]
    for integer in ["0", *("123456789012345678901"[:count] for count in range(1, 22)), "9" * 19, "9" * 20]
    for fraction in [
        "",
        ".0",
        ".5",
        ".25",
        *("." + "9876543210987654321098765"[:count] for count in (7, 8, 9, 15, 16, 23, 25)),
    ]
    for exponent in (["", "e5", "E-400"] if integer in ("0", "123") else [""])
]


def test_numbers_are_the_values_json_loads_makes(marks, reference, store, reading):
    # Each number inside a long array and as the very last value of a file, where few bytes follow.
    # A text holding a character past Latin-1 is read as a str of two bytes a character.
    contents = [
        b'{"frames": [' + first + ", ".join(NUMBER_TEXTS).encode() + b"]}" for first in (b"", '"가", '.encode())
    ]
    contents += [
        b"{" + first + b'"frames": ' + text.encode() + b"}"
        for text in NUMBER_TEXTS
        for first in (b"", '"가": 0, '.encode())
    ]
    contents += [b'{"frames": [' + text.encode() + b"1]}" for text in ("01", "-", "1.", "1.e5", "1e", "1e+", "--1")]
    contents += [b'{"frames": ' + b"7" * digits + b"}" for digits in (4300, 4301)]
    made, expected = loads_as_reference(marks, reference, store, contents)
    assert made == expected


WHITESPACE = [" ", "\n", "\t", "\r\n", " \n\t\r"]
SPACED = '{~"frames"~:~{~"a"~:~[~1~,~{~"x"~:~2.5~,~"r"~:~""~}~,~true~]~,~"b"~:~[~]~}~}~'


def test_runs_of_whitespace_of_every_length_are_skipped(marks, reference, store, reading, python_calls):
    contents = [
        (" " * offset + spaced.replace("~", (pattern * length)[:length])).encode()
        for spaced in (SPACED, SPACED.replace('""', '"😀"'))
        for pattern in WHITESPACE
        for length in range(35)
        for offset in (0, 7)
    ]
    no_whitespace = [
        SPACED.replace("~", "\n" + " " * 12, count).replace("~", stray).encode()
        for count in (1, 5, 30)
        for stray in "\f\v\x00\xa0"
    ]
    made, expected = loads_as_reference(marks, reference, store, contents + no_whitespace)
    assert made == expected
    assert not any(left_to_json(marks, store, content, python_calls) for content in contents)


def test_short_keys_are_told_apart_by_their_length_and_bytes(marks, reference, store, reading):
    keys = ["", "a", "ab", "abcdefg", "abcdefgh", "abcdefghi", "b", "ba", "abcdefgi", "\\u0061", "a\\nb", "é", "ÿ"]
    nested = ", ".join(
        f'"{key}": {{"{key}": {index}, "{keys[-1 - index]}": [{index}]}}' for index, key in enumerate(keys)
    )
    contents = [
        f'{{{first}"frames": {{{nested}}}, "{key}": 1}}'.encode() for key in keys for first in ("", '"가": 0, ')
    ]
    made, expected = loads_as_reference(marks, reference, store, contents)
    assert made == expected


def identities(objects):
    """Each object as the index of the first of `objects` that is it."""
    first = {}
    return [first.setdefault(id(item), index) for index, item in enumerate(objects)]


SHORT_KEYS = [f"k{index}" for index in range(100)] + [f"key_{index:04d}" for index in range(40)]
SHORT_OBJECT = "{" + ", ".join(f'"{key}": "{key}"' for key in SHORT_KEYS) + "}"
REPEATED_KEYS = [
    # Long keys, and values equal to keys, which json.loads does not share.
    '{"frames": {"a": {"long_key_name_1": 1}, "b": {"long_key_name_1": "long_key_name_1"}}}',
    # More short keys than the recent ones kept, then all of them again, in reverse and nested.
    f'{{"frames": {{"a": {SHORT_OBJECT}, "b": [{SHORT_OBJECT.replace(", ", " , ")}], "c": {{"d": {SHORT_OBJECT}}}}}}}',
    '{"frames": {' + ", ".join(f'"{key}": {{"{key}": 0}}' for key in reversed(SHORT_KEYS)) + "}}",
    # One key escaped and plain, either first, short and long, ASCII and not, in nested objects.
    r'{"frames": {"A": {"\u0041": 1, "Abc": {"\u0041bc": 2}}, "long_key_n\u0061me": [{"long_key_name": 3}]}}',
    r'{"frames": {"\u0041bc": 1, "x": {"Abc": {"long\tkey": 2, "long\u0009key": 3}}}, "\u0041bc": 4}',
    r'{"frames": {"불량 프레임 01.png": {"\ubd88량 프레임 01.png": 1}, "가": {"\uac00": {"가": 2}}}}',
    r'{"frames": {"é_long_key_name": 1, "x": {"\u00e9_long_key_name": 2, "😀_key": {"\ud83d\ude00_key": 3}}}}',
    # Long keys repeated in one object, then in others: nested in it, after it, around it.
    '{"frames": {"long_key_name_1": 1, "x": 2, "long_key_name_1": 3}, "other": {"long_key_name_1": 4}}',
    '{"frames": {"long_frame_name_a": {"long_frame_name_a": 1, "long_frame_name_b": 2},'
    ' "long_frame_name_b": 3, "long_frame_name_a": 4}}',
    '{"frames": {"a": {"long_key_name_1": 1, "long_key_name_1": 2}}, "long_key_name_1": {"long_key_name_1": 3}}',
    '{"frames": {"불량 프레임 01.png": 1, "양품_000001.png": 2, "불량 프레임 01.png": 3,'
    ' "가": {"양품_000001.png": 4, "불량 프레임 01.png": 5, "가": 6}}, "양품_000001.png": 7}',
    r'{"frames": {"long_key_n\u0061me": 1, "long_key_name": 2, "long_key_name": 3}, "z": [{"long_key_name": 4}]}',
    # The bytes left to the reading of the text, whose keys the bytes' reading made first.
    r'{"frames": {"long_key_name_1": 1, "long_key_name_1": 2, "é\n_long_key": 3},'
    r' "z": {"long_key_name_1": 0, "é\n_long_key": 4}}',
    # A frame name equal to keys of records and marks.
    '{"frames": {"points": {"points": [{"x": 1, "y": 2, "reviewed_by_x": 0}], "reviewed": true},'
    ' "reviewed_by_x": {"points": [], "reviewed": true, "points": [{"x": 1, "y": 2, "reviewed_by_x": 1}]}}}',
]


@pytest.mark.parametrize("text", REPEATED_KEYS)
def test_equal_keys_are_one_object_as_json_loads_shares_them(marks, store, reading, text):
    store.bundle.mkdir(parents=True, exist_ok=True)
    store.marks_file.write_text(text, encoding="utf-8")
    expected = strings_of(json.loads(text))
    made = strings_of(marks.load("p1"))
    assert made == expected
    assert identities(made) == identities(expected)


def containers(value):
    """Each dict and list of a document with its size as sys.getsizeof gives it, in order."""
    if isinstance(value, dict):
        return [(dict, sys.getsizeof(value))] + [entry for item in value.values() for entry in containers(item)]
    if isinstance(value, list):
        return [(list, sys.getsizeof(value))] + [entry for item in value for entry in containers(item)]
    return []


def replaced_once(text, old, new, occurrence):
    """`text` with its `occurrence`-th `old` (from 0) replaced by `new`."""
    parts = text.split(old)
    return old.join(parts[: occurrence + 1]) + new + old.join(parts[occurrence + 1 :])


# Objects at one depth written alike, as the writer writes the marks of a frame, then one that
# differs from the others in one place: what goes between its values, its keys, its members.
ALIKE = json.dumps(
    {
        "schema": 1,
        "frames": {
            "a.png": {"points": [{"x": 1.5, "y": 2, "r": 25.0}, {"x": 3, "y": 4.5, "r": 12.5}] * 2, "reviewed": True},
            "b.png": {"points": [], "reviewed": False},
            "c.png": {"points": [{"x": 0.5, "y": 7, "r": 40.0}], "reviewed": True},
        },
    },
    indent=2,
)
DIFFERENCES = [
    ('"y": ', '"y":  '),
    ('"y": ', '"y":\t'),
    ('"y": ', '"y" : '),
    (',\n          "y"', ', "y"'),
    ('"y": ', '"\\u0079": '),
    ('"y": ', '"z": '),
    ('"y": ', '"yy": '),
    ('"y": ', '"가": '),
    ('"y": ', '"y_is_a_long_key": '),
    ('"y": ', '"x": '),
    ('"r": 25.0', '"r": 25.0,\n          "q": 1'),
    (',\n          "r": 25.0', ""),
    ('"r": 25.0', '"r": 25.0,'),
    ('"r": 25.0\n', '"r": 25.0'),
    ('"y": 2', '"y": {"x": 1, "y": 2}'),
    ('"y": 2', '"y": {}'),
    ('"x": 1.5', '"x": [1.5]'),
    ('"points": []', '"points": [], "points": [{"x": 1, "y": 2, "r": 3}]'),
    ('"reviewed": true', '"reviewed": true, "reviewed": false'),
]
ALIKE_TEXTS = (
    [ALIKE]
    + [
        replaced_once(ALIKE, old, new, occurrence)
        for old, new in DIFFERENCES
        for occurrence in range(min(3, ALIKE.count(old)))
    ]
    + [ALIKE[:end] for end in range(len(ALIKE) - 90, len(ALIKE), 3)]
    + [json.dumps([{"k": {"k": {"k": {"k": {"k": {"k": {"k": {"k": {"k": {"k": index}}}}}}}}}} for index in range(4)])]
    + [json.dumps({"frames": [{"가": 1, "😀": 2}, {"가": 3, "😀": 4}, {"가": 5, "😀": 6, "x": 7}]}, indent=2)]
    + [
        json.dumps(
            {"frames": [{"deep_key": [[[[[[[[[[[[[[[{"x": index, "y": index}]]]]]]]]]]]]]]]} for index in range(3)]},
            indent=2,
        )
    ]
)


@pytest.mark.parametrize("text", ALIKE_TEXTS)
def test_objects_written_alike_are_read_as_json_loads_reads_them(marks, reference, store, reading, text):
    store.write_frames({}, images=["a.png", "b.png", "c.png"])
    store.marks_file.write_text(text, encoding="utf-8")
    made, expected = marks.load("p1"), reference.load("p1")
    assert json.dumps(made) == json.dumps(expected)
    assert containers(made) == containers(expected)
    assert identities(strings_of(made)) == identities(strings_of(expected))
    for operation in ("summary", "listing", "training_set"):
        assert repr(outcome_of(getattr(marks, operation))) == repr(outcome_of(getattr(reference, operation)))


def outcome_of(operation):
    """What `operation("p1")` gives: its result, or the exception's type and args."""
    try:
        return operation("p1")
    except Exception as error:  # noqa: BLE001 - compared between the two stores
        return type(error), error.args


FRAMES_WITH_SHARED_NAMES = {
    "points": {"points": [{"x": 1.5, "y": 2.0, "frame_named_like_a_key": 0}], "reviewed": True},
    "frame_named_like_a_key": {"points": [{"x": 0.5, "y": 1.0, "frame_named_like_a_key": 1}], "reviewed": True},
    "reviewed": {"points": [], "reviewed": False},
}
FRAME_STRINGS = {
    "listing": lambda rows: strings_of([[row["name"], row["points"]] for row in rows]),
    "training_set": lambda entries: [name for name, _, _ in entries],
}


@pytest.mark.parametrize("operation", FRAME_STRINGS)
@pytest.mark.parametrize("escaped", [False, True])
def test_frame_names_are_the_keys_json_loads_shares(marks, reference, store, reading, operation, escaped):
    store.write_frames(FRAMES_WITH_SHARED_NAMES, images=FRAMES_WITH_SHARED_NAMES)
    if escaped:
        text = store.marks_file.read_text(encoding="utf-8")
        store.marks_file.write_text(text.replace('"frame_named', '"\\u0066rame_named', 1), encoding="utf-8")
    made = FRAME_STRINGS[operation](getattr(marks, operation)("p1"))
    expected = FRAME_STRINGS[operation](getattr(reference, operation)("p1"))
    assert made == expected
    assert identities(made) == identities(expected)
