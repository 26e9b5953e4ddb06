"""Errors and naming helpers shared by every module.

Modules (both Python):

- `exceptions`: the configuration errors (`VantryError` and its kinds) and
  the errors of a session's store of facts (`FactError` and its kinds).
- `naming`: how classes, values and type keys are written in texts
  (`display_class_name`, `display_value`, `python_identifier_to_type_key`).
"""
