"""Typed configuration values, user-interface fields and reversible form workflows.

A host application declares configuration classes whose attributes are
typed values, asks the library for the user-interface field of a type and
for the defaults payload of a value, converts values between their
in-memory form, their user-interface payload and their disk representation,
and runs multi-step form workflows in which every step can be undone.

Where to start: `examples/host_demo.py` is a tour of the whole library;
each module's own `help()` tells the rest. The modules, by sub-package:

- `typing.trumble`: `Trumble`, generic classes that remember their type
  arguments when subscripted.
- `typing.lorvane`: type arguments of aliases and subclasses, type keys
  (the text names of types) and implementation lookup among subclasses.
- `data.base`: `BaseContent`, the base of configurable values, and the
  primitive value types.
- `data.ostrel`: `OstrelData`, the abstract base of every configurable
  value, its contract, registration and validation.
- `data.serialize`: the field builder (`build_field`), which turns an
  annotation and field metadata into a user-interface field.
- `data.parse`: `from_defaults`, which reads a defaults payload for a type.
- `data.pellam`: `Pellam`, the record-like configurable whose fields are
  sub-fields.
- `data.wendrel`, `data.haskett`, `data.morvell`, `data.norrish`,
  `data.carvell`: the optional, list, union, untyped dictionary and
  enumeration configurables.
- `data.zarnow`, `data.drevant`, `data.skelby`: a region of interest with
  its image source, an image capture sequence and an image collection;
  `data._ferrick` holds their shared image helpers. Image arrays are taken
  and given in OpenCV's channel order (BGR or BGRA, or one grey channel).
- `fields.gastrel`, `fields.wistane`, `fields.drossel`, `fields.ombrick`,
  `fields._plovane`: the user-interface field classes, the image records
  that fields carry (pydantic models the host renders), and image payload
  converters.
- `workflow.fact`: `FactKey`, typed fact identifiers, and change records.
- `workflow.quisten`: `Quisten`, a session's versioned store of facts with
  checkpoints, and `LimitedFacts`, the view of it one step receives.
- `workflow.session`: `Workflow`, `Session`, `FormStep` and `UserData`.
- `workflow.brannock`: `Brannock`, the session engine: registers
  workflows, runs sessions forward and back, expires idle ones.
- `workflow.exception`: the workflow errors.
- `utils.tillery`: the builder that turns decorated step functions into a
  workflow, and the storage markers (`Store`, `StoreMeta`).
- `utils.utils`: instance and subclass tests that count registered classes.
- `io.interface`: the request and result records the host exchanges with
  the engine.
- `core.exceptions`, `core.naming`: the configuration and fact errors, and
  how names, values and type keys are written in texts.

Three modules log, each through the logger named after it:
`halvorn.vantry.typing.lorvane`, `halvorn.vantry.workflow.quisten` and
`halvorn.vantry.workflow.brannock`. The library adds only a
`logging.NullHandler` to the package's top logger: what is shown is the
host's logging configuration.
"""

import logging as _logging

# A library leaves log output to its host: without this handler, a host that
# configures no logging would see the library's warnings printed to stderr by
# the logging module's last-resort handler. The records still reach every
# handler the host installs on these loggers or on the root logger.
_logging.getLogger(__name__).addHandler(_logging.NullHandler())
