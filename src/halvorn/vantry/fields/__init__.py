"""User-interface field classes: the pydantic models a host renders as forms.

Modules (all Python):

- `gastrel`: `BaseField` and the fields of plain values (`FieldBool`,
  `FieldInteger`, `FieldFloat`, `FieldString`, `FieldJsonText`,
  `FieldEnum`) and of containers (`FieldData`, `FieldOptional`,
  `FieldList`, `FieldUnion`).
- `wistane`: `Wistane`, the region-of-interest field, with its default
  rectangle (`Roi2dDefault`), the image the user drew on
  (`Roi2dActiveImageDefault`) and its image sources (`Roi2dImageSource`,
  `Roi2dWsSource`).
- `drossel`: `Drossel`, the image capture sequence field, and its default
  record (`ImageCaptureSequenceDefault`).
- `ombrick`: `Ombrick`, the image collection field, its default record
  (`ImageCollectionDefault`) and its image name rule.
- `_plovane`: image payloads (encoding and decoding image arrays), the image
  name rule, and the records of ordered image sequences that the image
  fields share.
"""
