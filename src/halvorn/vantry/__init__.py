"""Typed configuration values, user-interface fields and reversible form workflows.

A host application declares configuration classes whose attributes are
typed values, asks the library for the user-interface field of a type and
for the defaults payload of a value, converts values between their
in-memory form, their user-interface payload and their disk representation,
and runs multi-step form workflows in which every step can be undone.

Sub-packages:

- `typing`: generic classes that remember their type arguments (`Trumble`),
  type arguments, type keys and implementation lookup (`lorvane`).
- `data`: the configurable values: their abstract base (`OstrelData`), the
  field builder, the record-like composite (`Pellam`), the optional, list,
  union, untyped dictionary and enumeration values, and the image values.
- `fields`: the user-interface field classes and the image records that
  fields carry (pydantic models the host renders).
- `workflow`: typed facts with checkpoints (`FactKey`, `Quisten`), the
  session engine (`Brannock`), sessions, workflows and form steps, and the
  workflow errors.
- `utils`: instance and subclass tests, and the builder that turns
  decorated step functions into a workflow (`tillery`).
- `io`: the request and result records that the host exchanges with the
  engine.
- `core`: the configuration and fact errors, and how names, values and type
  keys are written in texts.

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
