"""Dent inspection."""
