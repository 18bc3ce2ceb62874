import gc
import pathlib
import random
import sys
import weakref

import pytest


def test_only_reviewed_frames_with_images_in_name_order(marks, store):
    store.write_frames(
        {
            "z.png": {"points": [{"x": 1, "y": 2, "r": 3}], "reviewed": True},
            "clean.png": {"points": [], "reviewed": True},
            "nokey.png": {"reviewed": True},
            "null.png": {"points": None, "reviewed": True},
            "pending.png": {"points": [{"x": 1, "y": 2, "r": 3}], "reviewed": False},
            "unset.png": {"points": []},
            "gone.png": {"points": [], "reviewed": True},
            "a.png": {"points": [{"x": 1.25, "y": -3.5, "r": 25.0}, {"x": 0, "y": 0}], "reviewed": "yes"},
        },
        images=["z.png", "clean.png", "nokey.png", "null.png", "pending.png", "unset.png", "a.png"],
    )
    entries = marks.training_set("p1")
    assert [e[0] for e in entries] == ["a.png", "clean.png", "nokey.png", "null.png", "z.png"]
    assert entries[0] == ("a.png", store.frames / "a.png", [(1.25, -3.5), (0.0, 0.0)])
    assert entries[-1][2] == [(1.0, 2.0)]
    assert all(type(v) is float for e in entries for pair in e[2] for v in pair)
    assert all(type(e) is tuple and type(e[2]) is list for e in entries)
    assert [e[2] for e in entries[1:4]] == [[], [], []]


def test_absent_store(marks, store):
    assert marks.training_set("p1") == []
    assert not store.bundle.exists()


@pytest.mark.parametrize(
    ("point", "error"),
    [({"y": 1}, KeyError), ({"x": 1}, KeyError), ({"x": "a", "y": 1}, ValueError), ({"x": None, "y": 1}, TypeError)],
)
def test_bad_points_raise_and_return_nothing(marks, store, point, error):
    store.write_frames({"a.png": {"points": [point], "reviewed": True}}, images=["a.png"])
    with pytest.raises(error):
        marks.training_set("p1")


def count_calls(marks, monkeypatch, name):
    """The arguments of every call of the module-level `name` from now on."""
    calls = []
    real = getattr(marks, name)

    def counting(product_id):
        calls.append(product_id)
        return real(product_id)

    monkeypatch.setattr(marks, name, counting)
    return calls


def test_frames_dir_is_asked_for_every_reviewed_frame(marks, store, monkeypatch):
    store.write_frames({n: {"reviewed": r} for n, r in [("a", True), ("b", False), ("c", 1), ("..", True)]})
    calls = count_calls(marks, monkeypatch, "frames_dir")
    marks.training_set("p1")
    assert calls == ["p1"] * 3


def test_the_module_frames_dir_still_asks_bundle_dir_for_every_reviewed_frame(marks, store, monkeypatch):
    store.write_frames({n: {"reviewed": r} for n, r in [("a", True), ("b", False), ("c", True)]})
    calls = count_calls(marks, monkeypatch, "bundle_dir")
    marks.training_set("p1")
    assert calls == ["p1"] * 3  # marks_path once, frames_dir for a and c


def test_a_frames_dir_of_another_module_instance_runs_in_its_own_namespace(marks, store, tmp_path, monkeypatch):
    import importlib.util

    other = importlib.util.module_from_spec(marks.__spec__)
    marks.__spec__.loader.exec_module(other)
    other.bundle_dir = lambda product_id: tmp_path / "other"
    (tmp_path / "other" / "frames").mkdir(parents=True)
    (tmp_path / "other" / "frames" / "a.png").write_bytes(b"x")
    store.write_frames({"a.png": {"reviewed": True}})
    monkeypatch.setattr(marks, "frames_dir", other.frames_dir)
    assert marks.training_set("p1") == [("a.png", tmp_path / "other" / "frames" / "a.png", [])]


def test_a_bundle_dir_of_another_module_instance_asks_its_own_sibling(marks, store, monkeypatch):
    import importlib.util

    other = importlib.util.module_from_spec(marks.__spec__)
    marks.__spec__.loader.exec_module(other)
    calls = []

    class Sibling:
        @staticmethod
        def product_bundle_dir(product_id, module_name):
            calls.append(product_id)
            return store.bundle

    other.paths = Sibling
    monkeypatch.setattr(marks, "bundle_dir", other.bundle_dir)
    store.write_frames({"a.png": {"reviewed": True}, "b.png": {"reviewed": False}}, images=["a.png", "b.png"])
    assert marks.training_set("p1") == [("a.png", store.frames / "a.png", [])]
    assert calls == ["p1", "p1"]  # marks_path, then frames_dir for a.png


def test_names_leading_out_of_the_store_are_passed_over(marks, store, tmp_path):
    (tmp_path / "up.png").write_bytes(b"not a frame")
    absolute = str(tmp_path / "up.png")
    store.write_frames(
        {n: {"points": [], "reviewed": True} for n in ["../up.png", absolute, ".", "..", "", "ok.png"]},
        images=["ok.png"],
    )
    (store.bundle / "up.png").write_bytes(b"beside the frames")
    assert [e[0] for e in marks.training_set("p1")] == ["ok.png"]


def test_entries_match_the_trainable_count_on_a_random_store(marks, store):
    generator = random.Random(7)
    frames, images = {}, []
    for index in range(300):
        name = f"{generator.choice(['불량', 'frame', 'B'])}_{index}.png"
        record = {}
        if generator.random() < 0.9:
            record["reviewed"] = generator.choice([True, False, 1, 0, None, "y", ""])
        if generator.random() < 0.9:
            record["points"] = [{"x": i, "y": i + 0.5, "r": 25.0} for i in range(generator.randrange(4))]
        frames[name] = record
        if generator.random() < 0.8:
            images.append(name)
    store.write_frames(frames, images=images)
    missing = sum(1 for n, r in frames.items() if r.get("reviewed") and n not in images)
    entries = marks.training_set("p1")
    assert len(entries) == marks.summary("p1")["trainable"] - missing
    assert [e[0] for e in entries] == sorted(e[0] for e in entries)
    assert all(frames[name].get("reviewed") for name, _, _ in entries)


@pytest.mark.parametrize(
    "change",
    [
        lambda frames: frames.__setitem__("c.png", {"reviewed": True}),
        lambda frames: frames.pop("b.png"),
        lambda frames: (frames.pop("a.png"), frames.__setitem__("c.png", {"reviewed": True})),
    ],
    ids=["grown", "shrunk", "keys-changed"],
)
def test_frames_changed_while_they_are_walked_raise_what_dict_iteration_raises(
    marks, plain_store, store, monkeypatch, change
):
    store.write_frames({}, images=["a.png", "b.png", "c.png"])

    def outcome(implementation):
        document = {"frames": {"a.png": {"reviewed": True}, "b.png": {"reviewed": True}}}
        sibling = implementation.paths
        calls = []

        class Sibling:
            @staticmethod
            def product_bundle_dir(product_id, module_name):
                calls.append(product_id)
                if len(calls) == 1:
                    change(document["frames"])
                return sibling.product_bundle_dir(product_id, module_name)

        monkeypatch.setattr(implementation, "load", lambda product_id: document)
        monkeypatch.setattr(implementation, "paths", Sibling)
        try:
            return [entry[0] for entry in implementation.training_set("p1")]
        except RuntimeError as error:
            return error.args, len(calls)

    assert outcome(marks) == outcome(plain_store)


@pytest.mark.parametrize(
    "text",
    [
        '{"frames": {"a.png": {"reviewed": 1, "points": [{"x": 1, "y": 2.5}]}, "b.png": {"reviewed": "no"},'
        ' "c.png": {"reviewed": 0, "points": [{"x": 3, "y": 4}]}, "d.png": {"points": [], "reviewed": true},'
        ' "e.png": {"reviewed": true, "points": null}, "f.png": {"reviewed": true, "points": false}, "g.png": {}}}',
        '{"frames": {"a.png": {"reviewed": false, "points": [{"x": 1, "y": 2}], "reviewed": true, "points": []}}}',
        '{"frames": {"a.png": {"reviewed": true, "points": [{"y": 2}]}}}',
        '{"frames": {"a.png": {"reviewed": true, "points": 5}}}',
        '{"frames": {"a.png": {"reviewed": true}, "a.png": {"reviewed": false}}}',
        '{"frames": {"a.png": {"reviewed": true, "points": [{"x": 1, "x": 2.5, "y": 3, "r": [1, {"x": "a"}]},'
        ' {"\\u0078": 4, "y": -0.5, "y": 7}]}}}',
        '{"frames": {"a.png": {"reviewed": true, "points": [{"x": 1, "y": 2}, 7]}}}',
        '{"frames": {"a.png": {"reviewed": true, "points": [{"x": 1, "y": 2}, {"x": "1.5", "y": [2]}]}}}',
        '{"frames": {"a.png": {"reviewed": true, "points": [{"x": 1, "y": 2}, {"x": 1' + "0" * 400 + ', "y": 2}]}}}',
        '{"frames": {"a.png": {"reviewed": true, "points": [{"x": NaN, "y": -Infinity}, {"x": 1e400, "y": -0.0}]}}}',
        '{"frames": {"a.png": {"reviewed": true, "points": [{"x": 1, "y": 2}, {"x": 3}]}, "b.png": {"reviewed": 1}}}',
    ],
    ids=[
        "values",
        "repeated-keys",
        "no-x",
        "no-list",
        "repeated-frame",
        "point-keys",
        "point-not-object",
        "coordinate-not-number",
        "coordinate-too-large",
        "constants",
        "point-without-y",
    ],
)
def test_training_set_reads_the_file_as_the_plain_store_reads_its_document(
    marks, plain_store, store, monkeypatch, text
):
    store.write_frames({}, images=["a.png", "b.png", "c.png", "d.png", "e.png", "f.png", "g.png"])
    store.marks_file.write_text(text, encoding="utf-8")

    def outcome(training_set):
        try:
            return training_set("p1")
        except Exception as error:  # noqa: BLE001 - compared between the implementations
            return type(error), error.args

    expected = outcome(plain_store.training_set)
    assert outcome(marks.training_set) == expected
    load = marks.load
    monkeypatch.setattr(marks, "load", lambda product_id: load(product_id))
    assert outcome(marks.training_set) == expected


def test_image_paths_are_left_tracked_by_the_collector_as_the_plain_store_leaves_them(marks, plain_store, store):
    frames = {f"{n}.png": {"points": [{"x": n, "y": 0.5, "r": 1}] * (n % 3), "reviewed": True} for n in range(50)}
    store.write_frames(frames, images=list(frames))

    def tracking(training_set):
        entries = training_set("p1")
        return [
            (gc.is_tracked(path), [gc.is_tracked(part) for part in gc.get_referents(path) if type(part) is list])
            for _, path, _ in entries
        ]

    assert tracking(marks.training_set) == tracking(plain_store.training_set)


@pytest.mark.parametrize("collector", ["collect", "disable", "enable"])
def test_the_collector_used_while_the_frames_are_taken(marks, plain_store, store, monkeypatch, collector):
    frames = {f"{n}.png": {"points": [{"x": n, "y": 1}], "reviewed": True} for n in range(30)}
    store.write_frames(frames, images=list(frames))
    sibling = sys.modules["tarnel.paths"]
    real = sibling.product_bundle_dir
    seen = []

    def bundle_dir(product_id, module_name):
        seen.append(gc.isenabled())
        getattr(gc, collector)()
        cycle = [real(product_id, module_name)]
        cycle.append(cycle)
        return cycle[0]

    was_enabled = gc.isenabled()
    try:
        gc.enable()
        monkeypatch.setattr(sibling, "product_bundle_dir", bundle_dir)
        expected = plain_store.training_set("p1")
        expected_seen, seen[:] = list(seen), []
        gc.enable()
        assert marks.training_set("p1") == expected
        assert seen == expected_seen
        assert gc.collect() >= 0
    finally:
        (gc.enable if was_enabled else gc.disable)()


def test_images_reachable_through_weak_references_may_lose_their_containers(marks, plain_store, store, monkeypatch):
    # A path type of the sibling's own, whose children stay reachable through weak references: the
    # sibling swaps each list a child holds for a copy while the frames are taken.
    frames = {f"{n}.png": {"points": [{"x": n, "y": 1}], "reviewed": True} for n in range(20)}
    store.write_frames(frames, images=list(frames))
    sibling = sys.modules["tarnel.paths"]
    real = sibling.product_bundle_dir
    children = []

    class Watched(type(real("p1", "dent"))):
        __slots__ = ("__weakref__",)

        def __truediv__(self, key):
            child = super().__truediv__(key)
            children.append(weakref.ref(child))
            return child

    def swap_lists(path):
        for cls in type(path).__mro__:
            for slot in getattr(cls, "__slots__", ()):
                value = getattr(path, slot, None) if slot != "__weakref__" else None
                if type(value) is list:
                    setattr(path, slot, list(value))

    def bundle_dir(product_id, module_name):
        for child in children:
            if child() is not None:
                swap_lists(child())
        return Watched(real(product_id, module_name))

    monkeypatch.setattr(sibling, "product_bundle_dir", bundle_dir)
    expected = [(name, str(path), pairs) for name, path, pairs in plain_store.training_set("p1")]
    children.clear()
    assert [(name, str(path), pairs) for name, path, pairs in marks.training_set("p1")] == expected


@pytest.mark.parametrize("patcher", ["name", "isinstance"])
def test_pathlib_patched_while_a_name_is_tested_is_used_for_that_frames_image(
    marks, plain_store, store, monkeypatch, patcher
):
    # The name's test runs after the frames directory is made and before the image is joined.
    store.write_frames({}, images=["a.png", "b.png"])

    def outcome(implementation):
        joins = []
        join = pathlib.PurePath.__truediv__

        def recorded(path, key):
            joins.append((str(path), str(key)))
            return join(path, key)

        class Patching(str):
            def __contains__(self, part):
                pathlib.PurePath.__truediv__ = recorded
                return str.__contains__(self, part)

        def patching_isinstance(value, kind):
            if value == "b.png":
                pathlib.PurePath.__truediv__ = recorded
            return isinstance(value, kind)

        name = Patching("b.png") if patcher == "name" else "b.png"
        document = {"frames": {"a.png": {"reviewed": True}, name: {"reviewed": True}}}
        monkeypatch.setattr(implementation, "load", lambda product_id: document)
        if patcher == "isinstance":
            monkeypatch.setattr(implementation, "isinstance", patching_isinstance, raising=False)
        try:
            return [(name, str(path)) for name, path, _ in implementation.training_set("p1")], joins
        finally:
            pathlib.PurePath.__truediv__ = join

    expected = outcome(plain_store)
    assert expected[1] == [(str(store.frames), "b.png")]
    assert outcome(marks) == expected
