from dataclasses import dataclass
from halvorn.vantry.data.pellam import Pellam
from typing import Any, ClassVar, TypeAlias
from halvorn.vantry.fields._plovane import ImageFormat

import numpy as np

from halvorn.vantry.fields.wistane import Roi2dImageSource, Roi2dWsSource

from typing_extensions import Self

from halvorn.vantry.core.exceptions import VantryError as VantryError
from halvorn.vantry.core.exceptions import VantryMetadataError as VantryMetadataError
from halvorn.vantry.data.pellam import Pellam as Pellam
from halvorn.vantry.data.serialize import instantiate_field as instantiate_field
from halvorn.vantry.fields.gastrel import BaseField as BaseField
from halvorn.vantry.typing.lorvane import type_key_class as type_key_class
from halvorn.vantry.fields.wistane import Wistane as Wistane
from halvorn.vantry.fields.wistane import Roi2dActiveImageDefault as Roi2dActiveImageDefault
from halvorn.vantry.fields.wistane import Roi2dDefault as Roi2dDefault
from halvorn.vantry.fields.wistane import Roi2dImageSource as Roi2dImageSource
from halvorn.vantry.fields.wistane import Roi2dWsSource as Roi2dWsSource
from halvorn.vantry.fields._plovane import build_numpy_array_from_image_payload as build_numpy_array_from_image_payload
from halvorn.vantry.utils.utils import is_instance_of as is_instance_of
Roi2dSourceType: TypeAlias = Roi2dImageSource | Roi2dWsSource

@dataclass
class Zarnow(Pellam):
    x_min: int = 0
    x_max: int = 0
    y_min: int = 0
    y_max: int = 0
    source: Roi2dSourceType | dict[str, Any] | None = None
    active_image: dict[str, str] | None = None
    def _build_coordinate_payload(self, /) -> Any: ...
    @staticmethod
    def _normalize_source(raw_source: Any) -> Any: ...
    @staticmethod
    def _normalize_active_image(raw_active_image: Any) -> Any: ...
    def build_defaults(self, /) -> dict[str, Any]: ...
    def serialize_to_disk_representation(self, /) -> Any: ...
    @classmethod
    def parse_from_disk_representation(cls, /, value: Any) -> Self: ...
    @classmethod
    def build_field_for_type(cls, /, value: Any = None, type_specification: Any = None, name: str | None = None, metadata: dict[str, Any] | None = None) -> Any: ...
    @classmethod
    def from_defaults(cls, /, data: Any, alias: Any = ...) -> Self: ...
    @classmethod
    def from_numpy_array(
        cls, /, image: np.ndarray, fmt: ImageFormat = "png", jpeg_quality: int = 95, *, x_min: int = 0, x_max: int = 0, y_min: int = 0, y_max: int = 0
    ) -> Self: ...
    @property
    def active_image_as_numpy_array(self) -> np.ndarray | None: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

