# Types of kelvoimg.dask.
from typing import Literal, Optional, Tuple, Union

from dask.array import Array
from numpy.typing import ArrayLike

from . import DerivKind, FilterName

def filter(array: Union[Array, ArrayLike], name: FilterName, *, threads: Optional[int] = ...,
           alpha: Literal["copy", "filter"] = ...) -> Array: ...
def deriv(array: Union[Array, ArrayLike], kind: DerivKind, *, step: Union[int, Tuple[int, int]] = ...,
          scale: float = ..., start: Optional[Tuple[int, int]] = ...,
          end: Optional[Tuple[int, int]] = ..., threads: Optional[int] = ...,
          alpha: Literal["copy", "filter"] = ...) -> Array: ...

__all__ = ["deriv", "filter"]
