import pytest
from pydantic import ValidationError

from halvorn.vantry.fields.drossel import Drossel, ImageCaptureSequenceDefault
from halvorn.vantry.fields.gastrel import BaseField
from halvorn.vantry.fields.ombrick import ImageCollectionDefault, Ombrick
from halvorn.vantry.fields.wistane import (
    Roi2dActiveImageDefault,
    Roi2dDefault,
    Roi2dImageSource,
    Roi2dWsSource,
    Wistane,
    build_numpy_array_from_image_payload,
)

import numpy as np

PICTURE = np.arange(6 * 8 * 3, dtype=np.uint8).reshape(6, 8, 3)


def test_source_records_dump_their_kind():
    image = Roi2dImageSource.from_numpy_array(PICTURE, fmt="png")
    assert image.model_dump()["kind"] == "image"
    assert np.array_equal(build_numpy_array_from_image_payload(image.image), PICTURE)
    assert Roi2dWsSource(url="ws://camera").model_dump() == {"kind": "ws", "url": "ws://camera"}
    # A websocket source is one whatever "kind" it was given; it dumps as "ws".
    assert Roi2dWsSource.model_validate({"kind": "image", "url": "ws://camera"}).kind == "ws"
    with pytest.raises(ValidationError):
        Roi2dWsSource.model_validate({"kind": "ws"})


def test_region_default_and_active_image():
    active = Roi2dActiveImageDefault(data_base64="aGk=")
    assert active.model_dump() == {"data_base64": "aGk=", "mime": "image/png"}
    record = Roi2dDefault.model_validate({"x_min": 1, "y_max": 4, "active_image": active.model_dump()})
    assert (record.x_min, record.x_max, record.y_min, record.y_max) == (1, 0, 0, 4)
    assert record.active_image == active


@pytest.mark.parametrize(
    "field, default, source",
    [
        (Wistane, Roi2dDefault(x_max=3), Roi2dWsSource(url="ws://x")),
        (Wistane, Roi2dDefault(), {"kind": "image", "image": {"data_base64": "", "mime": "m", "width": 1, "height": 1}}),
        (Drossel, ImageCaptureSequenceDefault(directory_path="d"), Roi2dWsSource(url="ws://x")),
        (Ombrick, ImageCollectionDefault(), None),
    ],
)
def test_image_fields_take_default_and_source(field, default, source):
    kwargs = {"source": source} if source is not None else {}
    built = field(name="f", display_name="F", default=default, **kwargs)
    assert isinstance(built, BaseField)
    assert built.default is default
    dumped = built.model_dump()
    assert dumped["kind"] == field.__name__ and dumped["default"] == default.model_dump()
    with pytest.raises(ValidationError):
        field(name="f", display_name="F", default=default, unknown=1)
