"""The writer's buffer across saves: a document's text is written into a block the size of the one
before, and the short keys met again are copied whole with their separator; the bytes stay
json.dumps' whatever the order of the saves' sizes, and no save needs more memory than its own
text because a larger one came before it."""

import json

import pytest


def document_of(frames: int):
    records = {
        f"불량_{index:06}.png": {"points": [{"x": 1.5, "y": 12.3, "r": 25.0}], "reviewed": True}
        for index in range(frames)
    }
    return {"schema": 1, "frames": records}


def expected_bytes(document):
    return json.dumps(document, ensure_ascii=False, indent=2).encode("utf-8")


# Frames per save in turn: growing past the block the last text leaves, shrinking below it,
# the same again, and each step just past the one before.
@pytest.mark.parametrize(
    "sizes",
    [
        [0, 1, 100, 10_000],
        [10_000, 100, 0, 100, 10_000],
        [3_000, 3_000, 3_001, 3_080, 3_200, 2_000],
    ],
)
def test_saves_of_any_sizes_in_turn_write_what_json_dumps_writes(marks, store, sizes):
    for frames in sizes:
        document = document_of(frames)
        marks._save("p1", document)
        assert store.marks_file.read_bytes() == expected_bytes(document)


# Around the sixteen bytes of a key's text with its separator: the keys' UTF-8, quotes and
# escapes included, of 15, 16 and 17 bytes with ": ".
KEYS = ["x" * 11, "x" * 12, "x" * 13, "é" * 6, "é" * 7, "가" * 4, "a\n" * 3 + "b", '"' * 5, "😀" * 3, ""]


@pytest.mark.parametrize("key", KEYS)
def test_keys_met_again_at_the_bound_of_the_copied_ones(marks, store, key):
    document = {"frames": {f"{index}.png": {key: [{key: index}], "reviewed": True} for index in range(40)}}
    marks._save("p1", document)
    assert store.marks_file.read_bytes() == expected_bytes(document)


def test_a_save_after_a_larger_one_needs_no_more_memory_than_its_own(store, low_memory_child):
    output = low_memory_child(
        """
        import json
        import tarnel.inspection.modules.dent.marks as marks

        marks._save("p1", {"schema": 1, "frames": {}, "notes": "x" * 2**26})
        small = {"schema": 1, "frames": {"a.png": {"points": [], "reviewed": True}}}
        limit_address_space(2**24)
        try:
            marks._save("p1", small)
        except MemoryError:
            print("MemoryError")
        lift_address_space_limit()
        print(open(marks.marks_path("p1"), "rb").read() == json.dumps(small, indent=2).encode())
        """
    )
    assert output == ["True"]
