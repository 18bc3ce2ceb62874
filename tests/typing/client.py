# pyright: strict
"""A caller as the toolkit writes one, checked under mypy --strict and pyright's strict mode."""

import array
import sys
from collections.abc import Iterator

import tarnel.inspection.modules.dent.marks as marks


def defects(coordinates: list[tuple[float, float]]) -> Iterator[marks.Mark]:
    for x, y in coordinates:
        yield marks.Mark(x, y)


def upload(product_id: str, image: bytes) -> list[str]:
    return [
        marks.add_frame(product_id, "a.png", image),
        marks.add_frame(product_id, "b.png", bytearray(image), reviewed=True),
        marks.add_frame(product_id, "c.png", memoryview(image)),
        marks.add_frame(product_id, "d.png", array.array("B", image)),
    ]


def review(product_id: str, names: list[str]) -> list[str]:
    record = marks.set_marks(product_id, names[0], defects([(1.5, 2.0)]))
    first_x: float = record["points"][0]["x"]
    marks.set_marks(product_id, names[1], (marks.Mark(3, 4, r=10),), reviewed=False)
    marks.set_marks(product_id, names[2], None)
    marks.set_marks(product_id, names[3], [])
    counts = marks.summary(product_id)
    trainable: int = counts["trainable"]
    lines = [f"first x {first_x}, reviewed {record['reviewed']}", f"trainable {trainable} of {counts['total']}"]
    for row in marks.listing(product_id):
        reviewed: bool = row["reviewed"]
        lines.append(f"{row['name']} {reviewed} {len(row['points'])}")
    for name, path, points in marks.training_set(product_id):
        lines.append(f"{name} {path.name} {points}")
    return lines


if __name__ == "__main__":
    product = sys.argv[1]
    marks.clear(product)
    print(*review(product, upload(product, b"\x89PNG")), sep="\n")
