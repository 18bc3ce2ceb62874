"""Times every store operation of the extension against the same store in plain Python.

    python bench/run.py            # 100, 1,000, 10,000 and 100,000 frames (about six minutes)
    python bench/run.py --quick    # 100 and 1,000 frames
    python bench/run.py --huge     # load, summary and add_frame at 1,000,000 frames, with memory
    python bench/run.py --parts    # what load and _save are made of, at 100,000 frames
    python bench/run.py --sizes 100,1000,10000
    python bench/run.py --without-fast-paths   # the module with each path fast path off in turn
    python bench/run.py --without-fast-paths --instructions   # the same in instructions (callgrind)

The plain-Python store (reference/store.py) runs with four codecs: orjson, orjson with the cyclic
collector paused around each load and dump, msgspec, and the standard json. Every implementation
gets a store of its own, all identical, and one more whose frames are numbered names
(frame.png, frame_1.png, ...) for an upload of frame.png; they are timed in turn within each
repeat, in an order that rotates from repeat to repeat. Tables show the module's median time and, for each peer, its
median time divided by the module's: below 1 the peer is faster. The floor an operation is counted in is timed in
turn with it, one more run within each repeat, and its floors cell divides by the floor timed with it: the changes by
the read, write and rename of their marks file, `_save` by the write and rename, `load` by `marshal.loads` of its
result (the objects it returns, the least a `load` can cost). The floor rows show the median of every sample of
that floor timed beside an operation; a floor timed beside none is timed in a loop of its own.

With --without-fast-paths the module alone runs, in one child process for each fast path turned off
(MARKS_WITHOUT_FAST_PATHS) and two with all of them on, all on one store, in turn within each
repeat; the tables show each child's median divided by the first all-on child's.
"""

import argparse
import fcntl
import functools
import gc
import json
import marshal
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import tarnel.inspection.modules.dent.marks as module  # noqa: E402
from reference import store as reference  # noqa: E402

try:
    import msgspec
    import orjson
except ImportError as missing:
    raise SystemExit(f"the benchmark compares with {missing.name}: pip install '.[bench]'") from missing

REPEATS = {100: 30, 1_000: 15, 10_000: 7, 100_000: 5, 1_000_000: 3}
HUGE = 1_000_000
IMAGE = bytes(range(256)) * 2


def collector_paused(function: Callable) -> Callable:
    def paused(argument):
        was_enabled = gc.isenabled()
        gc.disable()
        try:
            return function(argument)
        finally:
            if was_enabled:
                gc.enable()

    return paused


def orjson_dumps(data) -> bytes:
    return orjson.dumps(data, option=orjson.OPT_INDENT_2)


def msgspec_dumps(data) -> bytes:
    return msgspec.json.format(msgspec.json.encode(data), indent=2)


PEERS = {
    "orjson": reference.with_codec(orjson_dumps, orjson.loads, orjson.JSONDecodeError),
    "orjson, gc paused": reference.with_codec(
        collector_paused(orjson_dumps), collector_paused(orjson.loads), orjson.JSONDecodeError
    ),
    "msgspec": reference.with_codec(msgspec_dumps, msgspec.json.decode, msgspec.DecodeError),
    "json": reference,
}
IMPLEMENTATIONS = {"module": module, **PEERS}
BYTE_CODECS = {"orjson": (orjson_dumps, orjson.loads), "msgspec": (msgspec_dumps, msgspec.json.decode)}
MARKS = [module.Mark(100.25, 200.5), module.Mark(300, 400, 10)]


def build_document(size: int, seed: int = 1) -> dict:
    """About 70 % of the frames reviewed, 0 to 4 points each, Korean and ASCII names."""
    rng = random.Random(seed)
    frames = {}
    for index in range(size):
        stem = rng.choice(["불량", "frame", "line_feed", "양품"])
        name = f"{stem}_{index:06d}.png"
        reviewed = rng.random() < 0.7
        points = [
            module.Mark(rng.uniform(0, 1920), rng.uniform(0, 1080), rng.choice([25.0, 12.5, 40.0])).as_dict()
            for _ in range(rng.randrange(5) if reviewed else 0)
        ]
        frames[name] = {"points": points, "reviewed": reviewed}
    return {"schema": 1, "frames": frames}


def numbered_document(size: int) -> dict:
    """The records of `build_document`, named as one file name uploaded `size` times is stored:
    frame.png, frame_1.png, ... frame_{size - 1}.png."""
    records = build_document(size)["frames"].values()
    names = ["frame.png"] + [f"frame_{n}.png" for n in range(1, size)]
    return {"schema": 1, "frames": dict(zip(names, records, strict=True))}


def encoded(document: dict) -> bytes:
    return json.dumps(document, ensure_ascii=False, indent=2).encode("utf-8")


def check_peer_codecs(document: dict, content: bytes) -> None:
    """The peers must write the very bytes the standard json writes, and read the same document."""
    changed = {**document, "frames": {**document["frames"], "new.png": {"points": [], "reviewed": False}}}
    changed["frames"]["marked.png"] = {"points": [mark.as_dict() for mark in MARKS], "reviewed": True}
    for sample in (document, changed, module._empty()):
        expected = content if sample is document else encoded(sample)
        for name, (dumps, loads) in BYTE_CODECS.items():
            assert dumps(sample) == expected, f"{name} writes another text than json.dumps"
            assert loads(expected) == sample, f"{name} reads another document than json.loads"


def build_store(bundle: Path, content: bytes, images) -> None:
    frames = bundle / "frames"
    frames.mkdir(parents=True)
    for name in images:
        (frames / name).write_bytes(IMAGE)
    (bundle / "marks.json").write_bytes(content)


def timed(function, *args) -> float:
    start = time.perf_counter()
    function(*args)
    return time.perf_counter() - start


# frame_path is timed as the mean of this many calls in a row: a single call of a few tens of
# microseconds right after the collector's full pass mostly measures the caches that pass emptied.
FRAME_PATH_CALLS = 100


def timed_each(function, calls: int, *args) -> float:
    """The mean time of `calls` calls of `function(*args)` in a row."""
    start = time.perf_counter()
    for _ in range(calls):
        function(*args)
    return (time.perf_counter() - start) / calls


# The floors: what no implementation can avoid, made of bare system calls.
def read_file(path: str) -> bytes:
    descriptor = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        size = os.fstat(descriptor).st_size
        content = os.read(descriptor, size)  # one read(2) takes a regular file under 2 GiB whole
    finally:
        os.close(descriptor)
    assert len(content) == size
    return content


def write_and_rename(content: bytes, temporary: str, path: str) -> None:
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
    try:
        view = memoryview(content)
        while view:
            view = view[os.write(descriptor, view) :]
    finally:
        os.close(descriptor)
    os.rename(temporary, path)


def take_file_lock(path: str) -> None:
    descriptor = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX)
    finally:
        os.close(descriptor)


class Bench:
    def __init__(self, root: Path, size: int, *, huge: bool = False):
        """`huge`: the stores of `run_huge`, without image files or numbered names."""
        self.root = root
        self.size = size
        self.repeats = REPEATS[size]
        self.document = build_document(size)
        self.content = encoded(self.document)
        check_peer_codecs(self.document, self.content)
        self.images = [] if huge else list(self.document["frames"])
        self.products = {side: f"{side.replace(', ', '-').replace(' ', '-')}-{size}" for side in IMPLEMENTATIONS}
        for product in self.products.values():
            build_store(self.bundle(product), self.content, self.images)
        self.floor_product = f"floor-{size}"
        self.floor_bundle = self.bundle(self.floor_product)
        build_store(self.floor_bundle, self.content, [])
        if not huge:
            # Records only: every candidate name but the free one is taken by its record.
            numbered = numbered_document(size)
            numbered_content = encoded(numbered)
            check_peer_codecs(numbered, numbered_content)
            self.numbered_products = {side: f"{product}-numbered" for side, product in self.products.items()}
            for product in self.numbered_products.values():
                build_store(self.bundle(product), numbered_content, [])
            self.numbered_floor_bundle = self.bundle(f"{self.floor_product}-numbered")
            build_store(self.numbered_floor_bundle, numbered_content, [])
        self.reviewed = [n for n, r in self.document["frames"].items() if r["reviewed"]]
        self.results: dict = {}
        self.floors: dict = {}  # each operation's median floor, timed with it
        self.floor_samples: dict = {row: [] for row in FLOOR_ROWS}

    def bundle(self, product: str) -> Path:
        return self.root / "products" / product / "dent"

    @staticmethod
    def interleaved_samples(runs: dict, repeats: int) -> dict:
        """The seconds of every repeat of each of `runs` (`run(repeat)` returns the seconds one
        repeat took), run in turn within each repeat, in an order that rotates from repeat to repeat."""
        names = list(runs)
        samples: dict = {name: [] for name in names}
        for repeat in range(repeats):
            shift = repeat % len(names)
            for name in names[shift:] + names[:shift]:
                gc.collect()
                samples[name].append(runs[name](repeat))
        return samples

    @staticmethod
    def interleaved(runs: dict, repeats: int) -> dict:
        """The median of each of `runs`, run as `interleaved_samples` runs them."""
        samples = Bench.interleaved_samples(runs, repeats)
        return {name: statistics.median(values) for name, values in samples.items()}

    def measure(self, operation: str, run, products: dict | None = None, floor: tuple | None = None) -> None:
        """`run(implementation, product, repeat)` returns the seconds one repeat took, on the store
        of each side in `products` (by default the benchmark's own). `floor` is the row of the floor
        the operation is counted in and its run (`run(repeat)`), timed in turn with the sides, so
        that both see the same state of the caches and the machine."""
        products = products or self.products
        runs = {side: functools.partial(run, IMPLEMENTATIONS[side], products[side]) for side in IMPLEMENTATIONS}
        if floor:
            row, floor_run = floor
            runs[row] = floor_run
        samples = self.interleaved_samples(runs, self.repeats)
        self.results[operation] = {side: statistics.median(samples[side]) for side in IMPLEMENTATIONS}
        if floor:
            self.floors[operation] = statistics.median(samples[row])
            if row in FLOOR_ROWS:
                self.floor_samples[row] += samples[row]
            else:  # the floor of this operation alone, in a row right under it
                self.results[row] = {"module": self.floors[operation]}

    def loading_floor(self) -> tuple:
        """The floor of `load`: the objects it makes of the unchanged marks file, made by
        `marshal.loads` with the collector paused as `load` pauses it."""
        loaded = marshal.dumps(module.load(self.floor_product))
        return "marshal.loads", lambda r: timed(collector_paused(marshal.loads), loaded)

    def writing_floor(self) -> tuple:
        """The floor of `_save`: the write and rename of the marks file's bytes."""
        path = str(self.floor_bundle / "marks.json")
        temporary = str(self.floor_bundle / "marks.json.tmp")
        return "write floor", lambda r: timed(write_and_rename, self.content, temporary, path)

    def changing_floor(self, bundle: Path | None = None) -> tuple:
        """The floor of a change: the read of the marks file of `bundle` (by default the floor's store
        of the benchmark's own) and the write and rename of the same bytes."""
        bundle = bundle or self.floor_bundle
        path = str(bundle / "marks.json")
        temporary = str(bundle / "marks.json.tmp")
        return "floor", lambda r: timed(lambda: write_and_rename(read_file(path), temporary, path))

    def run_all(self) -> None:
        frame = self.reviewed[len(self.reviewed) // 2]
        self.measure("load", lambda m, p, r: timed(m.load, p), floor=self.loading_floor())
        self.measure("_save", lambda m, p, r: timed(m._save, p, self.document), floor=self.writing_floor())
        self.measure("summary", lambda m, p, r: timed(m.summary, p))
        self.measure("listing", lambda m, p, r: timed(m.listing, p))
        self.measure("training_set", lambda m, p, r: timed(m.training_set, p))
        self.measure("frame_path", lambda m, p, r: timed_each(m.frame_path, FRAME_PATH_CALLS, p, frame))
        self.measure(
            "add_frame", lambda m, p, r: timed(m.add_frame, p, f"new {r}.png", IMAGE), floor=self.changing_floor()
        )
        # The floor of its own marks file, in a row of its own.
        numbered_floor = ("floor, numbered names", self.changing_floor(self.numbered_floor_bundle)[1])
        self.measure(
            "add_frame, numbered names",
            lambda m, p, r: timed(m.add_frame, p, "frame.png", IMAGE),
            self.numbered_products,
            floor=numbered_floor,
        )
        self.measure("set_marks", lambda m, p, r: timed(m.set_marks, p, frame, MARKS), floor=self.changing_floor())

        def delete(m, p, r):
            name = m.add_frame(p, f"gone {r}.png", IMAGE)
            return timed(m.delete_frame, p, name)

        self.measure("delete_frame", delete, floor=self.changing_floor())

        def clear(m, p, r):
            bundle = self.bundle(p)
            shutil.rmtree(bundle)
            build_store(bundle, self.content, self.images)
            return timed(m.clear, p)

        self.measure("clear", clear)
        self.measure_floors()

    def measure_floors(self) -> None:
        """The floor rows, in the module's column: the median of the samples timed beside the
        operations, and the lock and any floor timed beside none in a loop of their own (they take
        little time, so three times the repeats)."""
        lock = str(self.floor_bundle / "marks.json.lock")
        own_loop = {
            row: run for row, run in [self.changing_floor(), self.writing_floor()] if not self.floor_samples[row]
        }
        own_loop["file lock"] = lambda r: timed(take_file_lock, lock)
        medians = self.interleaved(own_loop, 3 * self.repeats)
        for row in FLOOR_ROWS:
            samples = self.floor_samples[row]
            self.results[row] = {"module": statistics.median(samples) if samples else medians[row]}

    def run_huge(self) -> None:
        """The operations that show how the store scales, each timed and its memory measured."""
        del self.document
        gc.collect()
        floors = {"load": self.loading_floor(), "add_frame": self.changing_floor()}
        for operation, run in HUGE_OPERATIONS.items():
            self.measure(operation, lambda m, p, r, run=run: timed(run, m, p, r), floor=floors.get(operation))
        self.measure_floors()
        self.memory = {
            operation: {side: peak_memory(side, operation, product) for side, product in self.products.items()}
            for operation in HUGE_OPERATIONS
        }


# The floor rows of several operations or of none, in this order after the operations.
FLOOR_ROWS = ("floor", "write floor", "file lock")

HUGE_OPERATIONS = {
    "load": lambda m, p, r: m.load(p),
    "summary": lambda m, p, r: m.summary(p),
    "add_frame": lambda m, p, r: m.add_frame(p, f"new {r}.png", IMAGE),
}


def peak_memory(side: str, operation: str, product: str) -> int:
    """How far one call raises the peak resident set of a fresh process, in bytes."""
    result = subprocess.run(
        [sys.executable, __file__, "--peak-memory", side, operation, product],
        capture_output=True,
        text=True,
        check=True,
    )
    return int(result.stdout)


def resident_kib(field: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise LookupError(field)


def report_peak_memory(side: str, operation: str, product: str) -> None:
    """In the child: reset the peak resident set to what is resident now, run once, print the rise."""
    run = HUGE_OPERATIONS[operation]
    gc.collect()
    Path("/proc/self/clear_refs").write_text("5")
    before = resident_kib("VmRSS")
    run(IMPLEMENTATIONS[side], product, "memory")
    print((resident_kib("VmHWM") - before) * 1024)


def ratio(value: float, base: float) -> str:
    return f"{value / base:.2f}" if base else "inf"


def mebibytes(count: int) -> str:
    return f"{count / 2**20:,.1f} MiB" if count >= 2**20 else f"{count / 2**10:,.0f} KiB"


def milliseconds(seconds: float) -> str:
    return f"{seconds * 1e3:,.2f} ms"


def time_table(bench: Bench) -> list[str]:
    results = bench.results
    header = ["operation", "module", *PEERS, "floors"]
    lines = ["| " + " | ".join(header) + " |", "|---" + "|--:" * (len(header) - 1) + "|"]
    for operation, result in results.items():
        base = result["module"]
        if len(result) == 1:  # a floor: the module's column only
            cells = [milliseconds(base)] + [""] * (len(PEERS) + 1)
        else:
            floor = bench.floors.get(operation)
            floors = ratio(base, floor) if floor is not None else ""
            cells = [milliseconds(base), *(ratio(result[peer], base) for peer in PEERS), floors]
        lines.append(f"| {label(operation)} | " + " | ".join(cells) + " |")
    return lines


def label(operation: str) -> str:
    """`add_frame`, or `add_frame` among numbered names for "add_frame, numbered names"."""
    if operation == "marshal.loads":
        return "`marshal.loads` of `load`'s result"
    name, _, case = operation.partition(", ")
    return f"`{name}` among {case}" if case else f"`{name}`"


def memory_table(bench: Bench) -> list[str]:
    header = ["operation", *IMPLEMENTATIONS]
    lines = ["| " + " | ".join(header) + " |", "|---" + "|--:" * (len(header) - 1) + "|"]
    for operation, peaks in bench.memory.items():
        cells = [mebibytes(peaks[side]) for side in IMPLEMENTATIONS]
        lines.append(f"| `{operation}` | " + " | ".join(cells) + " |")
    return lines


# The path fast paths, each turned off in a child of its own by --without-fast-paths.
PATH_FAST_PATHS = ["exists", "join", "path_text", "direct_read", "direct_write", "frame_reads", "in_place"]
# Each child's fast paths turned off; the second all-on child shows how far two identical ones differ.
SWITCHED = {"all on": "", "all on, again": "", **{f"`{path}` off": path for path in PATH_FAST_PATHS}}
SWITCHED_SIZES = [100, 10_000, 100_000]
# More repeats than the peers' tables take: the differences sought are a tenth of a call or less.
SWITCHED_REPEATS = {100: 200, 1_000: 60, 10_000: 31, 100_000: 9}


class FastPathRuns:
    """The operations a child times for --without-fast-paths, on the product `fast-paths-{size}` and
    its numbered twin; `tag` keeps the names a child adds apart from the other children's."""

    def __init__(self, size: int, tag: str):
        self.document = build_document(size)
        reviewed = [n for n, r in self.document["frames"].items() if r["reviewed"]]
        self.frame = reviewed[len(reviewed) // 2]
        self.product = f"fast-paths-{size}"
        self.numbered = f"{self.product}-numbered"
        self.tag = tag
        gc.freeze()  # the document kept for _save is no work for the collector between the calls

    def run(self, operation: str, repeat: int) -> float:
        m, p, name = module, self.product, f"{self.tag} {repeat}.png"
        if operation == "delete_frame":
            return timed(m.delete_frame, p, m.add_frame(p, f"gone {name}", IMAGE))
        calls = {
            "load": (m.load, p),
            "_save": (m._save, p, self.document),
            "summary": (m.summary, p),
            "listing": (m.listing, p),
            "training_set": (m.training_set, p),
            "frame_path": (m.frame_path, p, self.frame),
            "add_frame": (m.add_frame, p, f"new {name}", IMAGE),
            "add_frame, numbered names": (m.add_frame, self.numbered, "frame.png", IMAGE),
            "set_marks": (m.set_marks, p, self.frame, MARKS),
        }
        return timed(*calls[operation])


SWITCHED_OPERATIONS = [
    "load", "_save", "summary", "listing", "training_set", "frame_path",
    "add_frame", "add_frame, numbered names", "set_marks", "delete_frame",
]  # fmt: skip


def serve_fast_path_runs(size: int, tag: str) -> None:
    """In a child: time each operation the parent names (one "operation<TAB>repeat" line), one line each."""
    runs = FastPathRuns(size, tag)
    print("ready", flush=True)
    for line in sys.stdin:
        operation, repeat = line.rstrip("\n").split("\t")
        gc.collect()
        print(repr(runs.run(operation, int(repeat))), flush=True)


def count_fast_path_runs(size: int, tag: str, calls: int) -> None:
    """In a child under callgrind, which dumps its counts before each os.getppid(): each operation
    once to warm up, then `calls` times between two os.getppid() calls."""
    runs = FastPathRuns(size, tag)
    os.getppid()
    for operation in SWITCHED_OPERATIONS:
        runs.run(operation, calls)
        os.getppid()
        for repeat in range(calls):
            runs.run(operation, repeat)
        os.getppid()


def build_fast_path_stores(root: Path, size: int) -> None:
    document = build_document(size)
    build_store(root / "products" / f"fast-paths-{size}" / "dent", encoded(document), list(document["frames"]))
    build_store(root / "products" / f"fast-paths-{size}-numbered" / "dent", encoded(numbered_document(size)), [])


def instructions_without_fast_paths(root: Path, size: int) -> dict:
    """The instructions per call of every operation in each child but the second all-on one, counted
    by callgrind, four children at a time, each on a copy of the stores."""
    build_fast_path_stores(root / "stores", size)
    calls = 10 if size <= 1_000 else 3
    variants = {variant: off for variant, off in SWITCHED.items() if variant != "all on, again"}

    def count(index: int, off: str) -> list[int]:
        artifacts = root / f"child{index}"
        shutil.copytree(root / "stores", artifacts, symlinks=True)
        dumps = artifacts / "callgrind.out"
        command = [
            "valgrind", "--tool=callgrind", "--dump-before=os_getppid", f"--callgrind-out-file={dumps}",
            sys.executable, __file__, "--count-fast-path-runs", str(size), f"child{index}", str(calls),
        ]  # fmt: skip
        environment = {**os.environ, "TARNEL_ARTIFACTS": str(artifacts), "MARKS_WITHOUT_FAST_PATHS": off}
        subprocess.run(command, env=environment, check=True, capture_output=True)
        totals = []
        for number in range(1, 2 + 2 * len(SWITCHED_OPERATIONS)):
            text = Path(f"{dumps}.{number}").read_text()
            totals.append(int(text.split("\nsummary: ")[1].split()[0]))
        shutil.rmtree(artifacts)
        # The first dump is the setup; then each operation's warm-up and its calls.
        return [totals[2 + 2 * position] // calls for position in range(len(SWITCHED_OPERATIONS))]

    with ThreadPoolExecutor(4) as pool:
        counted = dict(zip(variants, pool.map(count, range(len(variants)), variants.values()), strict=True))
    return {
        operation: {variant: [counted[variant][index]] for variant in variants}
        for index, operation in enumerate(SWITCHED_OPERATIONS)
    }


def without_fast_paths(root: Path, size: int) -> dict:
    """Every child's samples of every operation, timed in turn within each repeat, in an order that
    rotates from repeat to repeat."""
    build_fast_path_stores(root, size)
    children = {}
    for index, (variant, off) in enumerate(SWITCHED.items()):
        environment = {**os.environ, "TARNEL_ARTIFACTS": str(root), "MARKS_WITHOUT_FAST_PATHS": off}
        command = [sys.executable, __file__, "--serve-fast-path-runs", str(size), f"child{index}"]
        children[variant] = subprocess.Popen(
            command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=environment
        )
    try:
        for child in children.values():
            assert child.stdout.readline() == "ready\n", "a child did not start"
        names = list(children)
        samples = {operation: {variant: [] for variant in names} for operation in SWITCHED_OPERATIONS}
        for operation in SWITCHED_OPERATIONS:
            for repeat in range(SWITCHED_REPEATS[size]):
                shift = repeat % len(names)
                for variant in names[shift:] + names[:shift]:
                    child = children[variant]
                    child.stdin.write(f"{operation}\t{repeat}\n")
                    child.stdin.flush()
                    samples[operation][variant].append(float(child.stdout.readline()))
        return samples
    finally:
        for child in children.values():
            child.stdin.close()
            child.wait()


def spread(values: list) -> float:
    """The interquartile range of `values` over their median."""
    quartiles = statistics.quantiles(values, n=4)
    return (quartiles[2] - quartiles[0]) / statistics.median(values)


def fast_paths_table(samples: dict) -> list[str]:
    variants = list(SWITCHED)
    header = ["operation", "all on", "spread", *variants[1:]]
    lines = ["| " + " | ".join(header) + " |", "|---" + "|--:" * (len(header) - 1) + "|"]
    for operation, by_variant in samples.items():
        base = statistics.median(by_variant["all on"])
        ratios = [ratio(statistics.median(by_variant[variant]), base) for variant in variants[1:]]
        cells = [milliseconds(base), f"{spread(by_variant['all on']):.2f}", *ratios]
        lines.append(f"| {label(operation)} | " + " | ".join(cells) + " |")
    return lines


def instructions_table(counts: dict) -> list[str]:
    variants = [variant for variant in SWITCHED if variant != "all on, again"]
    header = ["operation", "all on", *variants[1:]]
    lines = ["| " + " | ".join(header) + " |", "|---" + "|--:" * (len(header) - 1) + "|"]
    for operation, by_variant in counts.items():
        base = by_variant["all on"][0]
        cells = [f"{base / 1e6:,.2f} M", *(f"{by_variant[variant][0] / base:.3f}" for variant in variants[1:])]
        lines.append(f"| {label(operation)} | " + " | ".join(cells) + " |")
    return lines


def largest_gains(samples: dict) -> list[str]:
    """For each fast path, the operation it gains most on: its median off over the median all on."""
    lines = []
    for variant in list(SWITCHED)[2:]:
        gains = {
            operation: statistics.median(by_variant[variant]) / statistics.median(by_variant["all on"])
            for operation, by_variant in samples.items()
        }
        operation = max(gains, key=gains.get)
        lines.append(f"- {variant}: at most {gains[operation]:.2f}, {label(operation)}")
    return lines


PARTS_SIZE = 100_000


def parts_table(root: Path) -> list[str]:
    """The parts `load` and `_save` are made of, and what the peers' parts cost, one at a time."""
    document = build_document(PARTS_SIZE)
    content = encoded(document)
    text = content.decode("utf-8")
    marshalled = marshal.dumps(document)
    bundle = root / "products" / "parts" / "dent"
    build_store(bundle, content, [])
    scratch = str(bundle / "scratch")

    def freeing() -> float:
        copy = marshal.loads(marshalled)
        start = time.perf_counter()
        del copy
        return time.perf_counter() - start

    runs = {
        "`module.load`": lambda r: timed(module.load, "parts"),
        "`orjson.loads` of the bytes": lambda r: timed(orjson.loads, content),
        "`orjson.loads` of the bytes, gc paused": lambda r: timed(collector_paused(orjson.loads), content),
        "`marshal.loads` of the same objects, gc paused": lambda r: timed(collector_paused(marshal.loads), marshalled),
        "freeing the document": lambda r: freeing(),
        "`module._save`": lambda r: timed(module._save, "parts", document),
        "`orjson.dumps(OPT_INDENT_2)`": lambda r: timed(orjson_dumps, document),
        '`bytes.decode("utf-8")` of the marks text': lambda r: timed(content.decode, "utf-8"),
        '`str.encode("utf-8")` of the marks text': lambda r: timed(text.encode, "utf-8"),
        "`Path.write_text(text)`": lambda r: timed(Path(scratch).write_text, text, "utf-8"),
        "`Path.write_bytes(content)`": lambda r: timed(Path(scratch).write_bytes, content),
    }
    medians = Bench.interleaved(runs, 7)
    kind = "two" if max(text) > "\xff" else "one"
    lines = [f"{PARTS_SIZE:,} frames, marks text of {kind} bytes a character, median of 7:", ""]
    lines += ["| part | time |", "|---|--:|"]
    lines += [f"| {part} | {milliseconds(seconds)} |" for part, seconds in medians.items()]
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    choice = parser.add_mutually_exclusive_group()
    choice.add_argument("--quick", action="store_true", help="only 100 and 1,000 frames")
    choice.add_argument("--huge", action="store_true", help="load, summary and add_frame at 1,000,000 frames")
    choice.add_argument("--parts", action="store_true", help="the parts of load and _save at 100,000 frames")
    choice.add_argument("--sizes", help="the numbers of frames, comma-separated (of 100, 1000, 10000, 100000)")
    choice.add_argument("--peak-memory", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument(
        "--without-fast-paths",
        action="store_true",
        help="the module with each path fast path off in turn, at 100, 10,000 and 100,000 frames (or --sizes)",
    )
    parser.add_argument(
        "--instructions",
        action="store_true",
        help="with --without-fast-paths: instructions per call, counted with valgrind's callgrind, at 100 and 10,000",
    )
    parser.add_argument("--serve-fast-path-runs", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--count-fast-path-runs", nargs=3, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.peak_memory:
        report_peak_memory(*options.peak_memory)
        return
    if options.serve_fast_path_runs:
        size, tag = options.serve_fast_path_runs
        serve_fast_path_runs(int(size), tag)
        return
    if options.count_fast_path_runs:
        size, tag, calls = options.count_fast_path_runs
        count_fast_path_runs(int(size), tag, int(calls))
        return
    if options.without_fast_paths and (options.quick or options.huge or options.parts):
        parser.error("--without-fast-paths takes only --sizes and --instructions")
    if options.instructions and not options.without_fast_paths:
        parser.error("--instructions goes with --without-fast-paths")
    sizes = [HUGE] if options.huge else [100, 1_000] if options.quick else [100, 1_000, 10_000, 100_000]
    if options.without_fast_paths:
        sizes = [100, 10_000] if options.instructions else SWITCHED_SIZES
    if options.sizes:
        sizes = [int(size) for size in options.sizes.split(",")]
        if not set(sizes) <= set(REPEATS):
            parser.error(f"--sizes takes some of {', '.join(map(str, REPEATS))}")
    with tempfile.TemporaryDirectory() as directory:
        os.environ["TARNEL_ARTIFACTS"] = directory
        root = Path(directory)
        if options.parts:
            print("\n".join(parts_table(root)))
            return
        if options.instructions:
            print(f"CPython {sys.version.split()[0]}: the module's instructions per call with every fast path on")
            print("and each child's over them")
            for size in sizes:
                counts = instructions_without_fast_paths(root / f"instructions-{size}", size)
                print(f"\n{size:,} frames:\n")
                print("\n".join(instructions_table(counts) + [""] + largest_gains(counts)))
                sys.stdout.flush()
            return
        if options.without_fast_paths:
            print(f"CPython {sys.version.split()[0]}: the module's median with every fast path on, the spread of")
            print("its samples (interquartile range / median), and each child's median / the first all-on child's")
            for size in sizes:
                started = time.perf_counter()
                samples = without_fast_paths(root, size)
                print(f"measured {size:,} frames in {time.perf_counter() - started:.0f} s", file=sys.stderr)
                print(f"\n{size:,} frames, median of {SWITCHED_REPEATS[size]}:\n")
                print("\n".join(fast_paths_table(samples) + [""] + largest_gains(samples)))
                sys.stdout.flush()
            return
        print(f"CPython {sys.version.split()[0]}, orjson {orjson.__version__}, msgspec {msgspec.__version__}")
        print("peers: their time / the module's (below 1 the peer is faster); floors: the module's time / the")
        print("floor timed in turn with it (`_save`: write floor; `load`: `marshal.loads` of its result); floor:")
        print("read, write and rename the marks file; write floor: write and rename; floor rows: the median of")
        print("that floor's samples timed beside the operations (file lock, and one beside none: a loop of its own)")
        for size in sizes:
            started = time.perf_counter()
            bench = Bench(root, size, huge=size == HUGE)
            if size == HUGE:
                bench.run_huge()
            else:
                bench.run_all()
            print(f"measured {size:,} frames in {time.perf_counter() - started:.0f} s", file=sys.stderr)
            print(f"\n{size:,} frames, marks file {mebibytes(len(bench.content))}, median of {bench.repeats}:\n")
            print("\n".join(time_table(bench)))
            if size == HUGE:
                print("\nrise of the peak resident set of a fresh process over one call:\n")
                print("\n".join(memory_table(bench)))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
