"""Times every store operation of the extension against the plain-Python baseline.

    python bench/run.py            # 100, 1,000, 10,000 and 100,000 frames (a few minutes)
    python bench/run.py --quick    # 100 and 1,000 frames
    python bench/run.py --sizes 100,1000,10000

Each size gets two identical stores, one per implementation; the two are timed alternately,
repeat by repeat, and the table shows medians and the ratio baseline / module.
"""

import argparse
import fcntl
import gc
import json
import os
import platform
import random
import shutil
import statistics
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))

import baseline  # noqa: E402

import tarnel.inspection.modules.dent.marks as module  # noqa: E402

REPEATS = {100: 30, 1_000: 15, 10_000: 7, 100_000: 3}
IMAGE = bytes(range(256)) * 2


def build_document(size: int, seed: int = 1) -> dict:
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


def build_store(bundle: Path, document: dict) -> None:
    frames = bundle / "frames"
    frames.mkdir(parents=True)
    for name in document["frames"]:
        (frames / name).write_bytes(IMAGE)
    (bundle / "marks.json").write_text(json.dumps(document, ensure_ascii=False, indent=2), encoding="utf-8")


def timed(function, *args, **kwargs) -> float:
    start = time.perf_counter()
    function(*args, **kwargs)
    return time.perf_counter() - start


class Bench:
    def __init__(self, root: Path, size: int):
        self.size = size
        self.repeats = REPEATS[size]
        self.document = build_document(size)
        self.products = {"module": f"m{size}", "baseline": f"b{size}"}
        self.implementations = {"module": module, "baseline": baseline}
        self.root = root
        for product in self.products.values():
            build_store(self.bundle(product), self.document)
        self.reviewed = [n for n, r in self.document["frames"].items() if r["reviewed"]]
        self.results: dict = {}

    def bundle(self, product: str) -> Path:
        return self.root / "products" / product / "dent"

    def measure(self, operation: str, run) -> None:
        """`run(implementation, product, repeat)` returns the seconds one repeat took."""
        samples = {"module": [], "baseline": []}
        for repeat in range(self.repeats):
            for side in ("module", "baseline") if repeat % 2 == 0 else ("baseline", "module"):
                gc.collect()
                samples[side].append(run(self.implementations[side], self.products[side], repeat))
        self.results[operation] = {side: statistics.median(values) for side, values in samples.items()}

    def run_all(self) -> None:
        frame = self.reviewed[len(self.reviewed) // 2]
        marks = [module.Mark(100.25, 200.5), module.Mark(300, 400, 10)]
        self.measure("load", lambda m, p, r: timed(m.load, p))
        self.measure("_save", lambda m, p, r: timed(m._save, p, self.document))
        self.measure("summary", lambda m, p, r: timed(m.summary, p))
        self.measure("listing", lambda m, p, r: timed(m.listing, p))
        self.measure("training_set", lambda m, p, r: timed(m.training_set, p))
        self.measure("frame_path", lambda m, p, r: timed(m.frame_path, p, frame))
        self.measure("add_frame", lambda m, p, r: timed(m.add_frame, p, f"new {r}.png", IMAGE))
        self.measure("set_marks", lambda m, p, r: timed(m.set_marks, p, frame, marks))

        def delete(m, p, r):
            name = m.add_frame(p, f"gone {r}.png", IMAGE)
            return timed(m.delete_frame, p, name)

        self.measure("delete_frame", delete)
        self.measure("floor", lambda m, p, r: timed(self.floor, p))
        self.measure("file lock", lambda m, p, r: timed(self.file_lock, p))

        def clear(m, p, r):
            bundle = self.bundle(p)
            shutil.rmtree(bundle)
            build_store(bundle, self.document)
            return timed(m.clear, p)

        self.measure("clear", clear)

    def floor(self, product: str) -> None:
        """Reading the marks file and writing the same bytes back with a rename."""
        path = self.bundle(product) / "marks.json"
        temporary = path.with_suffix(".json.tmp")
        temporary.write_bytes(path.read_bytes())
        temporary.replace(path)

    def file_lock(self, product: str) -> None:
        """What each change spends on the lock between processes."""
        descriptor = os.open(self.bundle(product) / "marks.json.lock", os.O_RDWR | os.O_CREAT)
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        os.close(descriptor)


def peak_memory_of_save(root: Path, size: int) -> dict:
    document = build_document(size)
    peaks = {}
    for side, implementation in (("module", module), ("baseline", baseline)):
        gc.collect()
        tracemalloc.start()
        implementation._save(f"memory-{side}", document)
        peaks[side] = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
    return peaks


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="only 100 and 1,000 frames")
    parser.add_argument("--sizes", help="the numbers of frames, comma-separated (of 100, 1000, 10000, 100000)")
    options = parser.parse_args()
    sizes = [100, 1_000] if options.quick else [100, 1_000, 10_000, 100_000]
    if options.sizes:
        sizes = [int(size) for size in options.sizes.split(",")]
        if not set(sizes) <= set(REPEATS):
            parser.error(f"--sizes takes some of {', '.join(map(str, REPEATS))}")
    with tempfile.TemporaryDirectory() as directory:
        os.environ["TARNEL_ARTIFACTS"] = directory
        root = Path(directory)
        tables = {}
        for size in sizes:
            bench = Bench(root, size)
            bench.run_all()
            tables[size] = bench.results
            print(f"measured {size:,} frames", file=sys.stderr)
        operations = list(tables[sizes[0]])
        print(f"{platform.python_implementation()} {platform.python_version()}")
        print(f"{'operation':<14}" + "".join(f"{f'{s:,} frames':>28}" for s in sizes))
        print(f"{'':<14}" + "".join(f"{'module':>10}{'baseline':>10}{'ratio':>8}" for _ in sizes))
        for operation in operations:
            cells = []
            for size in sizes:
                result = tables[size][operation]
                ratio = result["baseline"] / result["module"] if result["module"] else float("inf")
                cells.append(f"{result['module'] * 1e3:>8.2f}ms{result['baseline'] * 1e3:>8.2f}ms{ratio:>7.1f}x")
            print(f"{operation:<14}" + "".join(f"{cell:>28}" for cell in cells))
        print("(floor: read the marks file and write it back with a rename; file lock: one change's flock)")
        largest = sizes[-1]
        peaks = peak_memory_of_save(root, largest)
        print(
            f"peak memory of a {largest:,}-frame _save: module {peaks['module'] / 2**20:.1f} MiB, "
            f"baseline {peaks['baseline'] / 2**20:.1f} MiB"
        )


if __name__ == "__main__":
    main()
