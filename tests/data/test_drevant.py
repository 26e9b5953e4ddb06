"""What is the capture sequence's own: its websocket source. What it shares
with the image collection is tested for both in test_skelby.py."""

import inspect

import pytest
from pydantic import ValidationError

from halvorn.vantry.core.exceptions import VantryMetadataError
from halvorn.vantry.data.drevant import Drevant
from halvorn.vantry.fields.wistane import Roi2dWsSource

WS = {"url": "ws://camera"}


def test_source_is_normalised_at_construction_and_ignored_by_equality():
    value = Drevant("d", [], WS)
    assert value.source == Roi2dWsSource(url="ws://camera")
    record = Roi2dWsSource(url="ws://other")
    assert Drevant(source=record).source is record
    assert Drevant(source=record) == Drevant()
    assert "source" not in repr(value)
    assert [f.name for f in Drevant.get_subfield_descriptors()] == ["directory_path", "items", "source"]


@pytest.mark.parametrize("kind", [None, "ws", "image", "WS"])
def test_source_dict_becomes_a_websocket_source_whatever_its_kind(kind):
    source = Drevant(source={"kind": kind, "url": "u"}).source
    assert type(source) is Roi2dWsSource
    assert source.model_dump() == {"kind": "ws", "url": "u"}


@pytest.mark.parametrize("source, error", [("ws://camera", VantryMetadataError), ({"kind": "image"}, ValidationError)])
def test_bad_sources_fail_the_constructor(source, error):
    with pytest.raises(error) as info:
        Drevant(source=source)
    if error is VantryMetadataError:
        assert str(info.value) == "Drevant source must be Roi2dWsSource or dict, got <class 'str'>."


def test_source_never_reaches_payloads():
    value = Drevant("d", [{"name": "a"}], WS)
    assert value.build_defaults() == {"directory_path": "d", "items": [{"name": "a", "image": None}]}
    again = Drevant.from_defaults({**value.build_defaults(), "source": "anything"})
    assert again == value and again.source is None


def test_field_source_from_value_or_metadata():
    value = Drevant(source=WS)
    field = Drevant.build_field_for_type(value, metadata={"source": "ignored"})
    assert field.source == value.source
    assert Drevant.build_field_for_type(metadata={"source": WS}).source == Roi2dWsSource(**WS)
    assert Drevant.build_field_for_type().source is None
    with pytest.raises(VantryMetadataError):
        Drevant.build_field_for_type(metadata={"source": 5})


def test_subclass_source_rule_is_used():
    class Fixed(Drevant):
        @staticmethod
        def _normalize_source(raw_source):
            return Roi2dWsSource(url="ws://fixed")

    assert Fixed().source.url == "ws://fixed"
    assert Fixed.build_field_for_type().source.url == "ws://fixed"


def test_expected_names_are_checked_by_the_item_record(tmp_path):
    with pytest.raises(ValidationError):
        Drevant.from_directory(str(tmp_path), ["../x.png"])


def test_module_and_class_documentation():
    module = inspect.getmodule(Drevant)
    assert module.__doc__.splitlines()[0] == (
        "Persisted/config value representation for a websocket-backed ordered image capture sequence."
    )
    assert Drevant.__doc__.splitlines()[0] == "Ordered collection of named images plus UI-only websocket capture source."
