"""The marks store written in plain Python: the oracle of the differential tests and the
baseline of the benchmark. Not installed."""
