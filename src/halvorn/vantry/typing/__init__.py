"""Generic classes that remember their type arguments, type keys and implementation lookup.

Modules (both native):

- `trumble`: `Trumble`, the base of generic classes that remember their
  type arguments: subscribing a subclass (`Store[int]`, `Wendrel[int]`)
  gives one cached generated subclass whose `__type_args__` holds the
  arguments.
- `lorvane`: resolving the type arguments of aliases and subclasses
  (`type_args_of`, `resolve_generic_arg`, `resolve_generic_args`); type keys,
  the text names of types in payloads and fact texts (`type_key`,
  `type_key_class`, the protocol `SupportsTypeKey` of classes that name
  themselves); and finding a registered implementation by name among a base
  class's descendants (`subclasses`, `get_implementations`,
  `get_implementation`).
"""
