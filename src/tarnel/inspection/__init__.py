"""Inspection modules of the toolkit."""
