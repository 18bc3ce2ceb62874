"""Many threads mixing every operation on several products for a bounded time."""

import random
import threading
import time

SECONDS = 3.0


class RecordingLock:
    """A plain lock that remembers which threads took it."""

    def __init__(self):
        self.lock = threading.Lock()
        self.takers = set()

    def __enter__(self):
        self.lock.acquire()
        self.takers.add(threading.get_ident())

    def __exit__(self, *details):
        self.lock.release()


def test_threads_mixing_every_operation(marks, root, monkeypatch):
    lock = RecordingLock()
    monkeypatch.setattr(marks, "_LOCK", lock)
    deadline = time.monotonic() + SECONDS
    failures, expected, reader_idents = [], {}, set()

    def writer(worker, product):
        rng = random.Random(worker)
        own = {}
        while time.monotonic() < deadline:
            roll = rng.random()
            if roll < 0.4 or not own:
                name = marks.add_frame(product, f"w{worker}.png", b"img", reviewed=roll < 0.1)
                own[name] = {"points": [], "reviewed": roll < 0.1}
            elif roll < 0.8:
                name = rng.choice(sorted(own))
                points = [marks.Mark(rng.randrange(640), rng.randrange(480)) for _ in range(rng.randrange(3))]
                own[name] = marks.set_marks(product, name, points, reviewed=roll < 0.7)
            else:
                name = rng.choice(sorted(own))
                assert marks.delete_frame(product, name)
                del own[name]
        expected[worker] = (product, own)

    def clearer():
        while time.monotonic() < deadline:
            for _ in range(3):
                marks.add_frame("scratch", "s.png", b"s")
            assert marks.clear("scratch") == 3

    def reader(product):
        reader_idents.add(threading.get_ident())
        while time.monotonic() < deadline:
            document = marks.load(product)
            assert isinstance(document["frames"], dict)
            counts = marks.summary(product)
            assert counts["total"] == counts["marked"] + counts["none"] + counts["pending"]
            rows = marks.listing(product)
            assert [(r["reviewed"], r["name"]) for r in rows] == sorted((r["reviewed"], r["name"]) for r in rows)
            names = [name for name, _, _ in marks.training_set(product)]
            assert names == sorted(names)
            marks.frame_path(product, "w0.png")

    def guarded(target, *args):
        def run():
            try:
                target(*args)
            except BaseException as error:  # noqa: BLE001 - reported by the test
                failures.append(error)

        return threading.Thread(target=run, daemon=True)

    threads = [guarded(writer, w, ("p1", "p2")[w % 2]) for w in range(8)]
    threads += [guarded(clearer)] + [guarded(reader, p) for p in ("p1", "p2", "p1", "p2")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(SECONDS + 30)
    assert not [t for t in threads if t.is_alive()], "deadlock"
    assert failures == []
    for product in ("p1", "p2"):
        frames = marks.load(product)["frames"]
        own = {n: r for product_of, records in expected.values() if product_of == product for n, r in records.items()}
        assert frames == own
    assert not reader_idents & lock.takers
