"""Configurable values: typed configuration that a host shows, edits and stores.

Every configurable value answers one contract: its class builds the
user-interface field for the type (optionally with a value as default),
reads a value back from a defaults payload and parses one from the disk
representation; a value builds its defaults payload and its disk
representation.

Modules (native unless marked Python):

- `base` (Python): `BaseContent`, the base of `OstrelData`, and the
  primitive value types (`str`, `int`, `float`, `bool`) that are
  configurable as they are.
- `ostrel`: `OstrelData`, the abstract base of every configurable value,
  its contract and the registration of outside classes, and the checks of
  configuration types and values.
- `serialize`: the field builder: `build_field` turns an annotation and
  field metadata into a user-interface field, `instantiate_field` constructs
  every field object.
- `parse` (Python): `from_defaults`, reading a defaults payload back as a
  value of its declared type.
- `pellam`: `Pellam`, the record-like composite configurable (a dataclass
  whose fields are sub-fields).
- `wendrel`: `Wendrel[T]`, the optional configurable (a value of T, or none).
- `haskett`: `Haskett[T]`, the list configurable (itself a list of T).
- `morvell`: `Morvell[A | B]`, the union configurable (one value of one
  of several member types).
- `norrish`: `Norrish`, the untyped dictionary configurable (itself a dict,
  shown as JSON text).
- `carvell`: `Carvell`, the base of enumerations with text values.
- `zarnow`: `Zarnow`, a 2-D rectangular region of interest with the image
  source it is drawn on.
- `drevant`: `Drevant`, an ordered image capture sequence with a live
  websocket source, saved to an image directory.
- `skelby`: `Skelby`, an ordered collection of named images, saved to and
  loaded from an image directory.
- `_ferrick`: the helpers that `Drevant` and `Skelby` share: image-sequence
  items, image payloads, and saving to and loading from the image directory.
- `_decoder` (Python): the program of the decoder processes in which
  `_ferrick` decodes image files, and the messages they exchange with it.
"""
