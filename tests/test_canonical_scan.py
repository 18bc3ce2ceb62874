"""The scan that recognises the writer's own output, built on its own and run over texts: it must
take exactly the texts that `json.dumps(json.loads(text), ensure_ascii=False, indent=2)` gives back
unchanged (within its bounds), and give the spans of the "frames" members."""

import json
import math
import random
import shutil
import struct
import subprocess
from pathlib import Path

import pytest

SOURCES = Path(__file__).resolve().parents[1] / "src" / "tarnel" / "inspection" / "modules" / "dent" / "marks"


# The chunk sizes the nested object's members are scanned in: whole (the text is far below the
# scan's least chunk), or split into chunks of any size, up to three or eight of them; and split
# in eight where only two threads can be started (each text's chunks are started while threads
# are left, then scanned on the caller's thread).
SPLITS = {"whole": [], "split in 3": ["1", "3"], "split in 8": ["1", "8"], "split in 8, two threads": ["1", "8", "2"]}


@pytest.fixture(scope="module", params=["wide", "portable"])
def driver(tmp_path_factory, request):
    """The scan's driver, built with the blocks of sixteen bytes where the target has the lanes, or
    of a word at a time as for any other target."""
    compiler = shutil.which("c++")
    if compiler is None or not (SOURCES / "codec" / "canonical.cpp").exists():
        pytest.skip("needs a C++ compiler and the sources")
    driver = tmp_path_factory.mktemp("scan") / f"driver-{request.param}"
    subprocess.run(
        [
            compiler,
            "-std=c++20",
            "-O1",
            "-pthread",
            *(["-DMARKS_PORTABLE_BLOCKS"] if request.param == "portable" else []),
            f"-I{SOURCES}",
            str(Path(__file__).parent / "native" / "canonical_driver.cpp"),
            str(SOURCES / "codec" / "canonical.cpp"),
            "-o",
            str(driver),
        ],
        check=True,
    )
    return driver


def scan_with(driver, split, texts):
    """Per text the number of chunks whose "frames" members the split scan took (0 where they were
    not split), and None when refused, else (index of "frames" or -1, member spans)."""
    given = b"".join(b"%d\n%s" % (len(text), text) for text in texts)
    output = subprocess.run([driver, *split], input=given, capture_output=True, check=True).stdout.decode()
    results = []
    for line in output.split("\n")[:-1]:
        chunks, found = line.split(" ", 1)
        if found == "-":
            results.append((int(chunks), None))
            continue
        numbers = [int(number) for number in found.split(" ")]
        spans = [tuple(numbers[at : at + 4]) for at in range(1, len(numbers), 4)]
        results.append((int(chunks), (numbers[0], spans)))
    assert len(results) == len(texts)
    return results


# Every test runs on both kinds of blocks and on every split.
@pytest.fixture(scope="module", params=list(SPLITS))
def scan(driver, request):
    """`scan(texts)`: per text None when refused, else (index of "frames" or -1, member spans)."""
    return lambda texts: [found for _, found in scan_with(driver, SPLITS[request.param], texts)]


def within_bounds(value, depth=0):
    """No NaN or infinity, ints of at most 18 digits, containers at most 200 deep."""
    if isinstance(value, float):
        return math.isfinite(value)
    if isinstance(value, int) and not isinstance(value, bool):
        return len(str(abs(value))) <= 18
    if isinstance(value, list | dict):
        items = value.values() if isinstance(value, dict) else value
        return (not value or depth < 200) and all(within_bounds(item, depth + 1) for item in items)
    return True


def expected(text):
    """What the scan must give for `text`: None, or the document the text is the exact form of."""
    try:
        document = json.loads(text.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    if b"\r" in text or not isinstance(document, dict) or not within_bounds(document):
        return None
    return document if json.dumps(document, ensure_ascii=False, indent=2).encode() == text else None


CHARACTERS = [
    "a",
    "Z",
    '"',
    "\\",
    "\n",
    "\r",
    "\t",
    "\b",
    "\f",
    "\x00",
    "\x1f",
    "\x7f",
    "é",
    "€",
    "😀",
    "\u2028",
    "/",
    " ",
]


def random_document(rng):
    def string():
        return "".join(rng.choice(CHARACTERS) for _ in range(rng.randint(0, 5)))

    def number():
        return rng.choice(
            [
                0,
                -1,
                10**17,
                -(10**18),
                10**19,
                rng.randint(-(10**9), 10**9),
                rng.randint(-9999, 9999) / 10,
                struct.unpack("d", struct.pack("Q", rng.getrandbits(64)))[0],
                rng.uniform(-1, 1) * 10.0 ** rng.randint(-30, 30),
            ]
        )

    def value(depth):
        kind = rng.random()
        if depth < 4 and kind < 0.15:
            return [value(depth + 1) for _ in range(rng.randint(0, 3))]
        if depth < 4 and kind < 0.3:
            return {string(): value(depth + 1) for _ in range(rng.randint(0, 3))}
        return string() if kind < 0.45 else rng.choice([True, False, None]) if kind < 0.6 else number()

    document = {string(): value(1) for _ in range(rng.randint(0, 2))}
    if rng.random() < 0.85:
        document["frames"] = (
            {
                f"f{index}{string()}": {"points": [{"x": number(), "y": number()}], "reviewed": rng.random() < 0.5}
                for index in range(rng.randint(0, 20))
            }
            if rng.random() < 0.9
            else value(1)
        )
    return document


def mutated(text, rng):
    text = bytearray(text)
    at = rng.randrange(len(text))
    kind = rng.randrange(6)
    if kind == 0:
        del text[at]
    elif kind == 1:
        text.insert(at, rng.choice(b' \n"\\,:{}[]0-.eE\r\t\xc3\xa9\x80\xff'))
    elif kind == 2:
        text[at] = rng.randrange(256)
    elif kind == 3:
        text = bytearray(bytes(text).replace(b"\n", b"\r\n", 1))
    elif kind == 4:
        text = bytearray(bytes(text).replace(b"  ", b"   ", 1))
    else:
        start = text.find(b'\n    "')
        end = text.find(b"\n    }", start)
        if start >= 0 and end >= 0:  # a frames member twice
            text[end + 6 : end + 6] = b"," + text[start : end + 6]
    return bytes(text)


@pytest.mark.parametrize("seed", range(4))
def test_the_scan_takes_exactly_the_writers_own_texts(scan, seed):
    rng = random.Random(seed)
    texts = []
    for _ in range(1500):
        text = json.dumps(random_document(rng), ensure_ascii=False, indent=2).encode()
        texts.append(text if rng.random() < 0.4 else mutated(text, rng))
    texts += [b"{}", b"[]", b"\xef\xbb\xbf{}", b'{\n  "frames": {}\n}', b'{\n  "frames": {}\n}\n']
    assert_found_as_expected(texts, scan(texts))


def assert_found_as_expected(texts, founds):
    for text, found in zip(texts, founds, strict=True):
        document = expected(text)
        assert (found is not None) == (document is not None), text
        if found is None:
            continue
        index, spans = found
        assert index == (list(document).index("frames") if "frames" in document else -1)
        frames = document.get("frames")
        if not isinstance(frames, dict):
            assert spans == []
            continue
        for (key, value), (key_begin, key_end, value_begin, value_end) in zip(frames.items(), spans, strict=True):
            assert json.loads(text[key_begin:key_end]) == key
            assert json.loads(text[value_begin:value_end]) == value


def sibling_objects(*keys_of_each, replace=None):
    """The text of records of these keys, one after the other (and of two points in each), with the
    bytes `replace` names replaced in the last record: a key given twice, where json.dumps would
    write it once."""
    records = [{key: index for index, key in enumerate(keys)} for keys in keys_of_each]
    for record, keys in zip(records, keys_of_each, strict=True):
        record["points"] = [{key: 0.5 for key in keys}] * 2
    names = [chr(ord("a") + index) for index in range(len(records))]
    text = json.dumps({"frames": dict(zip(names, records, strict=True))}, ensure_ascii=False, indent=2).encode()
    if replace:
        at = text.index(b'"%s": {' % names[-1].encode())
        text = text[:at] + text[at:].replace(*replace)
    return text


MANY = [f"k{index}" for index in range(20)]


# An object is read against the one before it at its depth: the same keys, a prefix of them, more,
# other ones, a key that begins as the other's, keys given twice after the keys part ways, and
# keys whose line, key and separator are a block long, or a byte more or less, or two blocks.
@pytest.mark.parametrize(
    "text",
    [
        sibling_objects("xyz", "xyz"),
        sibling_objects("xyz", "xy"),
        sibling_objects("xy", "xyzw"),
        sibling_objects("xy", "yx"),
        sibling_objects(["x"], ["xy"]),
        sibling_objects(["xy"], ["x"]),
        sibling_objects(['a"b', "é"], ['a"b', "é"]),
        sibling_objects("xyz", "xwz", replace=(b'"w"', b'"z"')),
        sibling_objects("xy", "xw", replace=(b'"w"', b'"x"')),
        sibling_objects("xy", "xyw", replace=(b'"w"', b'"x"')),
        sibling_objects(["abcdefghijklmn"], ["Xbcdefghijklmn"], replace=(b'"Xbc', b'"\x01bc')),
        sibling_objects(["abcdefghijklmnopqrstuvwxyz"], ["abcdefghijklmnopqrstuvwxyZ"], replace=(b'yZ"', b'y\x01"')),
        sibling_objects(MANY, MANY),
        sibling_objects(MANY, MANY[:-1] + ["last"], replace=(b'"last"', b'"k0"')),
        sibling_objects(MANY, MANY[:-1] + ["last"], replace=(b'"last"', b'"k18"')),
        sibling_objects("xy", "xy", replace=(b'"y": 1,', b'"y": 1 ,')),
        sibling_objects("xy", "xy")[:-12],
        # Read against a prefix of the keys before, then against those again.
        sibling_objects("xyz", "xy", "xyz"),
        sibling_objects("xyz", "xy", "xyw", replace=(b'"w"', b'"x"')),
        sibling_objects("xyz", "xy", "xyz", "xyzw", "xyzw"),
        sibling_objects("xyz", "xyz", "xyw", replace=(b'"w"', b'"z"')),
        *(
            sibling_objects(*[[name + last] for last in "aab"], *[[first + name] for first in "bbc"])
            for name in ("k" * size for size in (0, 1, 3, 4, 5, 15, 16, 17, 19, 20, 21, 30))
        ),
    ],
)
def test_objects_are_read_against_the_one_before_them(scan, text):
    assert_found_as_expected([text], scan([text]))


def test_floats_are_taken_in_their_repr_only(scan):
    rng = random.Random(7)
    values = [struct.unpack("d", struct.pack("Q", rng.getrandbits(64)))[0] for _ in range(50000)]
    values = [value for value in values if math.isfinite(value)]
    values += [
        float(f"{sign}{mantissa}e{exponent}")
        for sign in "-"
        for mantissa in ("1", "1.5")
        for exponent in range(-320, 308)
    ]
    values += [0.0, -0.0, 1e16, 1e15, 1e-4, 1e-5, 5e-324, 0.1 + 0.2]
    values += [rng.randint(-(10**9), 10**9) / 10 ** rng.randint(0, 12) for _ in range(50000)]
    reprs = [json.dumps({"x": values[at : at + 500]}, indent=2).encode() for at in range(0, len(values), 500)]
    assert all(found is not None for found in scan(reprs))
    others = [
        "1.50",
        "1E5",
        "1e5",
        "1.0e+16",
        "0.10",
        "1e+05",
        "100000000000000000.0",
        "1e-5",
        "-0",
        "01",
        "1.",
        ".5",
        "+1",
        "1e400",
        "NaN",
        "Infinity",
        "-Infinity",
        "0.30000000000000004441",
        "0.00001",
        "10000000000000000.0",
        "1.10",
        "0.000",
        "-0.00",
        "00.5",
        "0.1000",
        "5.00",
        "1234567890123456789",
    ]
    texts = [b'{\n  "x": %s%s\n}' % (other.encode(), tail) for other in others for tail in TAILS]
    assert scan(texts) == [None] * len(texts)


# What follows a number: the text's end, or more of a block after it, where the scan may take the
# number from one block's digits.
TAILS = [b"", b',\n  "y": "a string longer than a block"']


# Numbers that end anywhere in the block they begin in, or past it, each in the writer's form or
# a byte away from it.
@pytest.mark.parametrize("tail", TAILS)
def test_numbers_are_taken_wherever_they_end_in_a_block(scan, tail):
    numbers = ["0", "-0", "0.0", "-0.0", "0.5", "-0.5", "0.05", "0.00005", "7", "-7", "10", "10.0", "10.10"]
    numbers += ["1" * count for count in range(1, 20)] + ["-" + "2" * count for count in range(1, 20)]
    numbers += ["3" * whole + "." + "4" * fraction for whole in range(1, 17) for fraction in range(1, 17)]
    numbers += ["5" * whole + ".0" for whole in range(1, 17)] + ["5" * whole + ".50" for whole in range(1, 16)]
    numbers += ["12.5e1", "12.5E1", "125e-1", "1e16", "1.5e+16", "12.5.5", "12.5-", "1-", "0.5e", "-", "-.5"]
    numbers += ["1" * count + "0.0" for count in range(1, 17)] + ["00", "01.5", "-01", "1.0000000000000002"]
    texts = [b'{\n  "x": %s%s\n}' % (number.encode(), tail) for number in numbers]
    texts += [
        b'{\n  "x": [\n    %s,\n    %s\n  ]%s\n}' % (number.encode(), number.encode(), tail) for number in numbers
    ]
    assert_found_as_expected(texts, scan(texts))


@pytest.mark.parametrize("depth", [199, 200, 201])
def test_the_scan_stops_where_the_writer_stops(scan, depth):
    nested = 1
    for _ in range(depth - 1):
        nested = [nested]
    text = json.dumps({"a": nested}, indent=2).encode()
    assert (scan([text])[0] is not None) == (depth <= 200)


@pytest.mark.parametrize(
    ("value", "taken"),
    [
        (rb'"\u001f"', True),
        (rb'"\u0000"', True),
        (b'"\x7f"', True),
        (rb'"\"\\\b\f\n\r\t"', True),
        ('"é😀\u2028"'.encode(), True),
        (rb'"\u0008"', False),
        (rb'"\u000a"', False),
        (rb'"\u001F"', False),
        (rb'"\u00e9"', False),
        (rb'"\/"', False),
        (b'"\x1f"', False),
        (b'"\xc0\x80"', False),
        (b'"\xed\xa0\x80"', False),
        (b'"\xf4\x90\x80\x80"', False),
        (b'"\xe2\x82"', False),
    ],
)
def test_strings_are_taken_in_the_writers_escapes_only(scan, value, taken):
    text = b'{\n  "x": %s\n}' % value
    assert (expected(text) is not None) == taken
    assert (scan([text])[0] is not None) == taken


def records_text(names, later=None, deep=0):
    """The text of a document whose "frames" holds a record under each of `names`, and then, when
    given, a member "later"; in the middle record a list `deep` lists deep."""
    record = {"points": [{"x": 1.5, "y": 2}], "reviewed": True, "note": "n"}
    nested = []
    for _ in range(deep - 1):
        nested = [nested]
    names = list(names)
    middle = names[len(names) // 2]
    document = {
        "schema": 1,
        "frames": {name: record | ({"deep": nested} if deep and name == middle else {}) for name in names},
    }
    if later is not None:
        document["later"] = later
    return json.dumps(document, ensure_ascii=False, indent=2).encode()


NAMES = [f"frame_{index:03d}.png" for index in range(60)]
# Members of a later member's object sit at the frames' indentation too: lines a split may begin at.
LATER = {f"k{index}": [index] for index in range(400)}


def with_line(text, old, new, occurrence):
    """`text` with the `occurrence`-th `old` replaced by `new`."""
    at = -1
    for _ in range(occurrence + 1):
        at = text.index(old, at + 1)
    return text[:at] + new + text[at + len(old) :]


# Texts whose member lines a split may begin at where it must not be taken: in a later member's
# object past "frames" (taken only up to the chunk that closed "frames"), in a record's deeper lines
# (which no text of the writer has), a key twice in different chunks, among many members or few,
# and a failure in the last chunk only. Each is decided as the scan not split decides it: by the
# split scan where "frames" has many members, by the scan not split where it has few.
SPLIT_CASES = {
    "a later object": (records_text(NAMES, LATER), "chunks up to the close"),
    "a later object that is refused": (
        records_text(NAMES, LATER).replace(b'"k399": [', b'"k399": [ '),
        "chunks up to the close",
    ),
    **{
        f"a deeper line at the members' indentation in record {index}": (
            with_line(records_text(NAMES), b'\n      "reviewed"', b'\n    "reviewed"', index),
            "split",
        )
        for index in range(0, 60, 7)
    },
    "a record nested deeper than a chunk is scanned": (records_text(NAMES, deep=40), "whole"),
    "a record nested deeper than a chunk is scanned, refused": (
        records_text(NAMES, deep=40).replace(b"[]", b"[ ]"),
        "whole",
    ),
    "a key twice among many": (records_text(NAMES).replace(b'"frame_057.png"', b'"frame_002.png"'), "split"),
    "a key twice among few": (records_text(["a", "b", "c", "d"]).replace(b'"d"', b'"a"'), "whole"),
    "no key twice among few": (records_text(["a", "b", "c", "d"]), "whole"),
    "a failure in the last record": (records_text(NAMES).replace(b'"n"\n    }\n  }', b'"n\x01"\n    }\n  }'), "split"),
    "a failure past the last record": (records_text(NAMES) + b"\n", "split"),
    "a failure in the close": (records_text(NAMES).replace(b'"n"\n    }\n  }', b'"n"\n    }\n   }'), "split"),
}


@pytest.mark.parametrize("split", ["split in 3", "split in 8", "split in 8, two threads"])
@pytest.mark.parametrize("case", list(SPLIT_CASES))
def test_a_split_is_taken_only_where_the_chunks_meet(driver, split, case):
    text, decided_by = SPLIT_CASES[case]
    [(chunks, found)] = scan_with(driver, SPLITS[split], [text])
    assert_found_as_expected([text], [found])
    if decided_by == "whole":
        assert chunks == 0
    elif decided_by == "split":
        assert chunks > 0
    else:  # the later chunks began past "frames"
        assert 0 < chunks < int(SPLITS[split][1])
