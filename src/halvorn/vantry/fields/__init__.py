"""User-interface field classes."""
