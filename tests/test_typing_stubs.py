"""The package is typed: every native module has a stub that matches it
(mypy's stubtest), and the example host script and the usage file
type-check against them with both mypy and pyright."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import halvorn.vantry

ROOT = Path(__file__).resolve().parents[1]
PACKAGE = Path(halvorn.vantry.__file__).parent


def native_modules() -> list[str]:
    """Every module the build declares, from its one line in CMakeLists.txt."""
    text = (ROOT / "CMakeLists.txt").read_text()
    return [f"halvorn.vantry.{sub}.{name}"
            for sub, name in re.findall(r"^vantry_module\((\w+) (\w+)\)", text, re.M)]


@pytest.fixture(scope="module")
def mypy_env(tmp_path_factory):
    """One cache for every run, outside the source tree."""
    env = dict(os.environ, MYPY_CACHE_DIR=str(tmp_path_factory.mktemp("mypy-cache")))
    return env


@pytest.fixture(scope="module")
def pyright_env(tmp_path_factory):
    """pyright's own checker on the Node.js runtime of its `nodejs` extra,
    without its look-up of newer releases: the run needs no network."""
    return dict(
        os.environ,
        PYRIGHT_PYTHON_IGNORE_WARNINGS="1",
        PYRIGHT_PYTHON_GLOBAL_NODE="0",
        PYRIGHT_PYTHON_CACHE_DIR=str(tmp_path_factory.mktemp("pyright-cache")),
    )


def pyright(*args):
    return ["pyright", "--pythonpath", sys.executable, *args]


def run(args, env, cwd):
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, env=env,
                          capture_output=True, text=True)


def test_package_is_marked_typed():
    assert (PACKAGE / "py.typed").is_file()


@pytest.fixture(scope="module")
def stubtest_report(mypy_env, tmp_path_factory):
    """stubtest over every native module in one run (its start-up, which
    analyses numpy and pydantic, dominates): the report's text per module."""
    allowlist = ROOT / "tests" / "stubtest_allowlist.txt"
    result = run(["mypy.stubtest", "--allowlist", str(allowlist), *native_modules()], mypy_env,
                 tmp_path_factory.mktemp("st"))
    return result


@pytest.mark.parametrize("module", native_modules())
def test_stub_matches_native_module(module, stubtest_report):
    stub = PACKAGE.joinpath(*module.split(".")[2:]).with_suffix(".pyi")
    assert stub.is_file(), f"no stub for {module}"
    report = stubtest_report.stdout + stubtest_report.stderr
    blocks = ("\n" + report).split("\nerror: ")[1:]
    errors = [b for b in blocks if b.startswith((f"{module}.", f"{module} ", "not checking"))]
    assert not errors, "\n".join(errors)
    assert stubtest_report.returncode == 0 or blocks, report


def test_example_host_script_type_checks(mypy_env, pyright_env):
    result = run(["mypy", "--no-incremental", "examples/host_demo.py"], mypy_env, ROOT)
    assert result.returncode == 0, result.stdout + result.stderr
    result = run(pyright("examples/host_demo.py"), pyright_env, ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


def test_typed_usage_reads_as_the_run_time_behaves(mypy_env):
    """Return types, false passes and false errors, which stubtest does not
    compare: the usage file pins them under the strictest settings."""
    result = run(["mypy", "--strict", "--no-incremental", "tests/typing_usage/usage.py"], mypy_env, ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


def test_typed_usage_reads_the_same_to_pyright(pyright_env):
    """The same file under pyright's strict mode (its settings beside the
    file): what one checker accepts or refuses, the other does too."""
    usage = "tests/typing_usage"
    result = run(pyright("-p", f"{usage}/pyrightconfig.json", f"{usage}/usage.py"), pyright_env, ROOT)
    assert result.returncode == 0, result.stdout + result.stderr
