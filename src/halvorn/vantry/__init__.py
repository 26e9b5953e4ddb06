"""Typed configuration values, user-interface fields and reversible form workflows."""
