from dataclasses import dataclass
from halvorn.vantry.data.pellam import Pellam
from typing import Any, ClassVar
from halvorn.vantry.fields._plovane import ImageFormat

from typing_extensions import Self

from halvorn.vantry.core.exceptions import VantryError as VantryError
from halvorn.vantry.core.exceptions import VantryMetadataError as VantryMetadataError
from halvorn.vantry.data.pellam import Pellam as Pellam
from halvorn.vantry.data.serialize import instantiate_field as instantiate_field
from halvorn.vantry.fields.gastrel import BaseField as BaseField
from halvorn.vantry.typing.lorvane import type_key_class as type_key_class
from halvorn.vantry.data._ferrick import all_image_sequence_items_loaded as all_image_sequence_items_loaded
from halvorn.vantry.data._ferrick import build_image_sequence_items_from_numpy_arrays as build_image_sequence_items_from_numpy_arrays
from halvorn.vantry.data._ferrick import load_image_sequence_from_hdd as load_image_sequence_from_hdd
from halvorn.vantry.data._ferrick import save_image_sequence_to_hdd as save_image_sequence_to_hdd
from halvorn.vantry.data._ferrick import serialize_image_sequence_to_disk as serialize_image_sequence_to_disk
from halvorn.vantry.data._ferrick import validate_and_normalize_image_sequence_items as validate_and_normalize_image_sequence_items
from halvorn.vantry.fields.ombrick import Ombrick as Ombrick
from halvorn.vantry.fields.ombrick import ImageCollectionDefault as ImageCollectionDefault
from halvorn.vantry.fields.ombrick import validate_image_collection_name as validate_image_collection_name

@dataclass
class Skelby(Pellam):
    directory_path: str = ...
    items: list[dict[str, Any]] = ...
    def __post_init__(self, /) -> None: ...
    def build_defaults(self, /) -> dict[str, Any]: ...
    def serialize_to_disk_representation(self, /) -> dict[str, Any]: ...
    @classmethod
    def parse_from_disk_representation(cls, /, value: Any) -> Self: ...
    @classmethod
    def build_field_for_type(cls, /, value: Any = None, type_specification: Any = None, name: str | None = None, metadata: dict[str, Any] | None = None) -> Any: ...
    @classmethod
    def from_defaults(cls, /, data: Any, alias: Any = ...) -> Self: ...
    @classmethod
    def from_directory(cls, /, directory_path: str, names: list[str]) -> Self: ...
    @classmethod
    def from_numpy_arrays(
        cls, /, directory_path: str, images: list[tuple[str, Any]], fmt: ImageFormat = "png", jpeg_quality: int = 95
    ) -> Self: ...
    def save_to_hdd(self, /, clear_files: bool = False) -> None: ...
    def load_from_hdd(self, /) -> None: ...
    def all_expected_files_loaded(self, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

