"""Configurable values."""
