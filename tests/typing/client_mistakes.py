"""What the stub must reject: each line marked `mistake` is one error under both checkers."""

import tarnel.inspection.modules.dent.marks as marks

counts = marks.summary("p1")
row = marks.listing("p1")[0]
trainable: str = counts["trainable"]  # mistake: a count is an int
reviewed: str = row["reviewed"]  # mistake: a bool
missing = counts["missing"]  # mistake: no such count
marks.add_frame("p1", "a.png", "not bytes")  # mistake: a str has no buffer
marks.set_marks("p1", "a.png", [{"x": 1.0, "y": 2.0}])  # mistake: dicts are not marks
marks.set_marks("p1", "a.png")  # mistake: points is required
points: int = marks.set_marks("p1", "a.png", None)["points"]  # mistake: a list
