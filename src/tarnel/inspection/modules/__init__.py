"""Inspection modules, one package each."""
