"""The package's loggers stay silent unless the host configures logging."""

import logging
import subprocess
import sys

import pytest

# Each module that logs, and a call that makes it log a warning.
WARNINGS = {
    "halvorn.vantry.typing.lorvane": """
from halvorn.vantry.typing.lorvane import get_implementation
class KeyedBase: pass
class CamelName(KeyedBase): pass
class camel_name(KeyedBase): pass
get_implementation(KeyedBase, "camel_name", continue_multiple=True)
""",
    "halvorn.vantry.workflow.quisten": """
from datetime import datetime
from halvorn.vantry.workflow.fact import FactKey
from halvorn.vantry.workflow.quisten import CheckpointMeta, Quisten
store = Quisten()
never_written = FactKey("b", int)
store.push_checkpoint(checkpoint_meta=CheckpointMeta(
    step="step", touched_keys=(never_written,), timestamp=datetime.now()))
try:
    store.rollback_checkpoint()
except AssertionError:
    pass  # the store's own self-check objects too; the warning is what counts
""",
}


def test_package_logger_has_null_handler():
    import halvorn.vantry

    handlers = logging.getLogger("halvorn.vantry").handlers
    assert any(isinstance(h, logging.NullHandler) for h in handlers)


@pytest.mark.parametrize("logger_name", sorted(WARNINGS))
def test_unconfigured_host_sees_nothing(logger_name):
    run = subprocess.run([sys.executable, "-c", WARNINGS[logger_name]],
                         capture_output=True, text=True, check=True)
    assert run.stderr == ""


@pytest.mark.parametrize("logger_name", sorted(WARNINGS))
def test_warning_still_reaches_the_named_logger(logger_name, caplog):
    with caplog.at_level(logging.WARNING, logger=logger_name):
        exec(WARNINGS[logger_name], {})
    assert [r.name for r in caplog.records] == [logger_name]
    assert caplog.records[0].levelno == logging.WARNING
