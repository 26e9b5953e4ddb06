"""Typed configuration values, user-interface fields and reversible form workflows."""

import logging as _logging

# A library leaves log output to its host: without this handler, a host that
# configures no logging would see the library's warnings printed to stderr by
# the logging module's last-resort handler. The records still reach every
# handler the host installs on these loggers or on the root logger.
_logging.getLogger(__name__).addHandler(_logging.NullHandler())
