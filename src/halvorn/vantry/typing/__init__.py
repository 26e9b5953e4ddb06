"""Generic classes that remember their type arguments, type keys and implementation lookup."""
