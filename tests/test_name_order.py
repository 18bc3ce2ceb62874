"""Frame names are ordered as str comparison orders them, whatever the width of their characters:
the listing's rows and the training set's entries come in the plain store's order."""

import itertools

import pytest

# Characters of one, two and four bytes a character, at the edges of each width.
CHARACTERS = ["a", "z", "\x7f", "\x80", "é", "\xff", "Ā", "가", "\uffff", "😀", "\U0010ffff"]
# Names sharing a stem, ending in each character, and names that are the start of others.
NAMES = [
    *(f"frame_{character}.png" for character in CHARACTERS),
    *(f"{character}{other}" for character, other in itertools.product(CHARACTERS[::2], CHARACTERS[1::3])),
    "frame_",
    "frame_a",
    "frame_가",
    "가",
    "가가",
    "a",
]
# Each name's records at once, then the names of one width against those of another.
NAME_SETS = [
    NAMES,
    [name for name in NAMES if max(name) < "\x80"] + [name for name in NAMES if "Ā" <= max(name) <= "\uffff"],
    [name for name in NAMES if "\x80" <= max(name) <= "\xff"] + [name for name in NAMES if max(name) > "\uffff"],
]


def views(store_module):
    return (
        [(row["name"], row["reviewed"]) for row in store_module.listing("p1")],
        [entry[0] for entry in store_module.training_set("p1")],
    )


@pytest.mark.parametrize("names", NAME_SETS, ids=["all", "one and two bytes", "latin-1 and four bytes"])
def test_names_of_every_width_are_ordered_as_strs_are(marks, reference, store, names):
    frames = {name: {"points": [], "reviewed": index % 3 != 0} for index, name in enumerate(reversed(names))}
    store.write_frames(frames, images=frames)
    made = views(marks)
    assert made == views(reference)
    assert [name for name, _ in made[0]] == sorted(names, key=lambda name: (frames[name]["reviewed"], name))
