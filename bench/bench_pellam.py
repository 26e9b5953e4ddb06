"""A nested composite configuration against a pydantic model of the same
shape: three levels, 22 leaves (int, float, str, bool and an enumeration)
and three nested records (see pellam_models.py).

- defaults round trip: `Config.from_defaults(value.build_defaults())`
  against `Model.model_validate(model.model_dump())`, once with the classes
  as declared and once with every annotation written as text;
- field building: `Config.build_field_for_type()` (the whole user-interface
  field tree) against `Model.model_json_schema()`.

The enumeration is a plain `enum.Enum`: its members go into the payload as
they are and are read back by the defaults parser.
"""

import sys
import types
from pathlib import Path

from run import Case

MODELS = Path(__file__).with_name("pellam_models.py")


def load_models(name: str, text_annotations: bool) -> types.ModuleType:
    source = ("from __future__ import annotations\n" if text_annotations else "") + MODELS.read_text()
    module = types.ModuleType(name)
    sys.modules[name] = module  # the record machinery looks classes' modules up
    exec(compile(source, str(MODELS), "exec"), module.__dict__)
    return module


plain = load_models("pellam_models_plain", text_annotations=False)
text = load_models("pellam_models_text", text_annotations=True)
Config, ConfigModel = plain.Config, plain.ConfigModel

value = Config()
model = ConfigModel()
assert Config.from_defaults(value.build_defaults()) == value
assert ConfigModel.model_validate(model.model_dump()) == model
assert len(ConfigModel.model_json_schema()["$defs"]) == 3
assert isinstance(text.Config.__annotations__["title"], str)
text_value = text.Config()
text_model = text.ConfigModel()
assert text.Config.from_defaults(text_value.build_defaults()) == text_value

CASES = [
    Case(
        name="pellam defaults round trip (nested)",
        ours="Config.from_defaults(value.build_defaults())",
        peer="ConfigModel.model_validate(model.model_dump())",
        peer_name="pydantic model_validate(model_dump())",
        target=2.0,
        number=5_000,
        namespace=globals(),
    ),
    Case(
        name="pellam defaults round trip (text annotations)",
        ours="text.Config.from_defaults(text_value.build_defaults())",
        peer="text.ConfigModel.model_validate(text_model.model_dump())",
        peer_name="pydantic model_validate(model_dump())",
        target=2.0,
        number=5_000,
        namespace=globals(),
    ),
    Case(
        name="pellam build_field (nested)",
        ours="Config.build_field_for_type()",
        peer="ConfigModel.model_json_schema()",
        peer_name="pydantic model_json_schema()",
        target=float("inf"),
        number=300,
        repeat=7,
        namespace=globals(),
    ),
]
