"""kelvoimg for Python: the library's fixed filters and derivative images on
numpy arrays, its Netpbm reader and writer, and its Image class.

Arrays are laid out as Pillow and imageio give them: shape (H, W, 3) (or
(H, W) grey, taken as three equal channels), dtype uint8, row 0 the picture's
top row. Coordinates are those of the kelvoimg tool: x from the left, y from
the picture's bottom row. kelvoimg.dask runs the same calls on dask arrays.
"""

# FILTERS and KINDS: the fixed filters' and the derivative kinds' names, as
# the tool takes them (the library's own table).
from ._kelvoimg import (FILTERS, KINDS, Error, Image, cores, deriv, filter, load, save,
                        verbose)

__all__ = ["Error", "FILTERS", "Image", "KINDS", "cores", "deriv", "filter", "load", "save",
           "verbose"]


def __getattr__(name):
    """kelvoimg.dask on first use, so that `import kelvoimg` alone neither needs
    nor loads Dask."""
    if name == "dask":
        import importlib
        return importlib.import_module(".dask", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
