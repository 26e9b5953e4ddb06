"""A small host script: what halvorn.vantry offers so far.

Run with `scripts/dev example`.
"""

from halvorn.vantry.typing.lorvane import (
    get_implementation,
    resolve_generic_arg,
    type_args_of,
    type_key,
    type_key_class,
)
from halvorn.vantry.typing.trumble import Trumble


class Series(Trumble):
    """A generic container that remembers what it holds."""


class Exporter:
    """Base of the host's exporters; each is found by its type key."""


class CsvExporter(Exporter):
    pass


class JsonLinesExporter(Exporter):
    pass


def main() -> None:
    print("== Generic subscription")
    ints = Series[int]
    print(f"Series[int] -> {ints.__name__}, a subclass of Series: {issubclass(ints, Series)}")
    print(f"cached: Series[int] is Series[int] -> {Series[int] is ints}")
    print(f"typing alias: {ints.typing_alias()}")

    print("\n== Type arguments")
    print(f"type_args_of(Series[int, str]) -> {type_args_of(Series[int, str])}")
    print(f"type_args_of(list[float], of=list) -> {type_args_of(list[float], of=list)}")
    print(f"resolve_generic_arg(dict[str, int], index=1) -> {resolve_generic_arg(dict[str, int], index=1)}")

    print("\n== Type keys")
    for tp in (CsvExporter, JsonLinesExporter, "JsonLinesExporter"):
        print(f"type_key_class({tp!r}) -> {type_key_class(tp)!r}")
    print(f"type_key(3.5) -> {type_key(3.5)!r}")

    print("\n== Implementation lookup")
    for name in ("csv_exporter", "json_lines_exporter"):
        print(f"get_implementation(Exporter, {name!r}) -> {get_implementation(Exporter, name).__name__}")


if __name__ == "__main__":
    main()
