"""Objects written alike are read as json.loads reads them wherever one of them differs: each byte of
the text between their values, at indentations that put that text across the reader's blocks; and
so are they by the views that read them without making them (summary, listing, training_set)."""

import json
import sys

import pytest


def shape(document):
    """Everything json.loads decides of a document: each value's type and repr, each container's size
    and each str's identity (as the index of its first occurrence), in order."""
    first_of = {}
    shapes = []

    def visit(value):
        if isinstance(value, str):
            shapes.append((str, value, first_of.setdefault(id(value), len(shapes))))
        elif isinstance(value, dict | list):
            shapes.append((type(value), sys.getsizeof(value)))
            for item in value.items() if isinstance(value, dict) else value:
                visit(item)
        elif isinstance(value, tuple):
            for item in value:
                visit(item)
        else:
            shapes.append((type(value), repr(value)))

    visit(document)
    return shapes


def outcomes(store_module):
    """What the views that read the marks file give: each one's result, or its exception."""
    results = []
    for view in (store_module.summary, store_module.listing, store_module.training_set):
        try:
            results.append(repr(view("p1")))
        except Exception as error:  # noqa: BLE001 - compared between the two stores
            results.append((type(error), error.args))
    return results


# One byte of the text between two values changed so that the text stays JSON: a space or a newline
# for other whitespace, a key's letter for another key.
CHANGED_BYTES = {" ": "\t", "\n": " ", "x": "q", "y": "z", "r": "s"}


def alike_text(indent: int) -> str:
    """A marks text whose marks are all written alike, with the writer's separators."""
    points = [{"x": 1.5, "y": 2, "r": 25.0}, {"x": 3, "y": 4.5, "r": 12.5}, {"x": 0.5, "y": 7, "r": 40.0}]
    return json.dumps({"schema": 1, "frames": {"a.png": {"points": points, "reviewed": True}}}, indent=indent)


def changed_texts(indent: int):
    """The text of `alike_text` with one byte changed between the values of its second mark, for
    each byte that can change."""
    text = alike_text(indent)
    start = text.index("{", text.index("},") + 1)
    end = text.index("}", start) + 1
    for position in range(start, end):
        if text[position] in CHANGED_BYTES:
            yield text[:position] + CHANGED_BYTES[text[position]] + text[position + 1 :]


# The text between two marks' values is 12 to 37 bytes long at these indentations: within one
# block, across two, and too long to keep.
INDENTS = [1, 2, 3, 4, 5, 6]


@pytest.mark.parametrize("indent", INDENTS)
def test_a_mark_that_differs_in_one_byte_is_read_as_json_loads_reads_it(marks, reference, store, indent):
    store.bundle.mkdir(parents=True, exist_ok=True)
    texts = list(changed_texts(indent))
    assert len(texts) > 3 * 2 * indent
    for text in [alike_text(indent), *texts]:
        store.marks_file.write_text(text, encoding="utf-8")
        assert shape(marks.load("p1")) == shape(json.loads(text)), text
        assert outcomes(marks) == outcomes(reference), text


@pytest.mark.parametrize("indent", INDENTS)
def test_marks_alike_up_to_the_end_of_the_text_are_read_as_json_loads_reads_them(marks, reference, store, indent):
    # The last marks lie within two blocks of the end; the text is cut short after each byte.
    store.bundle.mkdir(parents=True, exist_ok=True)
    text = alike_text(indent)
    for end in range(len(text) - 64, len(text) + 1):
        store.marks_file.write_text(text[:end], encoding="utf-8")
        assert shape(marks.load("p1")) == shape(reference.load("p1")), text[:end]
        assert outcomes(marks) == outcomes(reference), text[:end]


# Records whose points are no plain marks, each read whole as json.loads reads it, then plain ones.
ODD_POINTS = [
    [{"x": [1.5], "y": 2.0}],
    [{"x": 1.5}],
    [{"x": 1.5, "y": 2.0}, 3],
    [{"x": 1.5, "y": 2.0}, {"x": "1", "y": 2.0}],
    {"x": 1.5, "y": 2.0},
]


@pytest.mark.parametrize("odd", ODD_POINTS)
def test_records_after_points_read_whole_hold_their_own_coordinates(marks, reference, store, odd):
    frames = {
        "a.png": {"points": [{"x": 1.5, "y": 2.0}, {"x": 3.0, "y": 4.5}], "reviewed": True},
        "b.png": {"points": odd, "reviewed": True},
        "c.png": {"points": [{"x": 5.5, "y": 6.0, "r": 25.0}], "reviewed": True},
        "d.png": {"points": [], "reviewed": True},
    }
    store.write_frames(frames, images=frames)
    assert outcomes(marks) == outcomes(reference)
