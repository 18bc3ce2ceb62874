"""Walks one product's marking store from upload to training set.

Uses the product "demo" under the toolkit's artifacts root ($TARNEL_ARTIFACTS, else
$XDG_DATA_HOME/tarnel/artifacts, else ~/.local/share/tarnel/artifacts): it empties that store
first and leaves its own frames there.
"""

import struct
import unicodedata
import zlib

import tarnel.inspection.modules.dent.marks as marks

PRODUCT = "demo"


def png(width: int, height: int, shade: int) -> bytes:
    """A small grey PNG, so that the stored frames are real images."""

    def chunk(kind: bytes, body: bytes) -> bytes:
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    rows = b"".join(b"\x00" + bytes([shade]) * width for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def width(text: str) -> int:
    """Columns the text takes in a terminal: East Asian wide and fullwidth characters take two,
    combining marks none."""
    return sum(
        0 if unicodedata.combining(character) else 2 if unicodedata.east_asian_width(character) in "WF" else 1
        for character in text
    )


def pad(text: str, columns: int) -> str:
    """`text` left-aligned in `columns` terminal columns."""
    return text + " " * max(columns - width(text), 0)


def show_work(title: str) -> None:
    counts = marks.summary(PRODUCT)
    print(f"\n{title}")
    print("  " + "  ".join(f"{key} {value}" for key, value in counts.items()))
    for row in marks.listing(PRODUCT):
        state = "reviewed" if row["reviewed"] else "pending "
        print(f"  {state}  {pad(row['name'], 16)} {len(row['points'])} point(s)")


def main() -> None:
    print(f"store: {marks.bundle_dir(PRODUCT)}")
    print(f"emptied: {marks.clear(PRODUCT)} frame(s) from an earlier run")

    print("\nupload")
    uploads = [
        ("불량 01.png", png(32, 24, 90), {}),
        ("불량 01.png", png(32, 24, 95), {}),
        ("scratch?.png", png(32, 24, 120), {}),
        ("good_001.png", png(32, 24, 200), {"reviewed": True}),
        ("turned.png", png(32, 24, 140), {}),
        ("line 0142.png", png(32, 24, 110), {}),
    ]
    for filename, image, options in uploads:
        stored = marks.add_frame(PRODUCT, filename, image, **options)
        note = " (known good)" if options else ""
        print(f"  {pad(repr(filename), 18)} -> {stored}{note}")
    show_work("work list, frames nobody has looked at first")

    marks.set_marks(PRODUCT, "불량_01.png", [marks.Mark(12.34, 8.0), marks.Mark(20.0, 15.5, r=10)])
    marks.set_marks(PRODUCT, "불량_01_1.png", [marks.Mark(5, 6)])
    marks.set_marks(PRODUCT, "turned.png", [])  # the "no defect" button
    print("\nimage of 불량_01.png:", marks.frame_path(PRODUCT, "불량_01.png"))
    print("deleted scratch_.png:", marks.delete_frame(PRODUCT, "scratch_.png"))
    show_work("after review (line_0142.png, fed back from the line, is still pending)")

    print("\ntraining set (reviewed frames only)")
    for name, path, points in marks.training_set(PRODUCT):
        kind = "positive" if points else "negative"
        print(f"  {pad(name, 16)} {kind:<8} {points}  {path.name}")

    print(f"\n{marks.marks_path(PRODUCT)}:")
    print(marks.marks_path(PRODUCT).read_text(encoding="utf-8"))


if __name__ == "__main__":
    main()
