"""kelvoimg's fixed filters and derivative images on dask arrays.

``filter(array, name, ...)`` and ``deriv(array, kind, ...)`` take a
``dask.array.Array`` of shape (H, W, 3), (H, W, 4) or (H, W) (or (H, W, 1)),
dtype uint8, chunked in rows, columns or both, and give a dask array of the
same shape with the same row and column chunks, whose computed value is byte
for byte what ``kelvoimg.filter`` or ``kelvoimg.deriv`` gives for the whole
array, ``alpha=`` as there: an RGBA picture's colours are computed as an RGB
picture's and its alpha is copied or computed as a grey picture's. Stacks,
(N, H, W) or (N, H, W, C) with C of 1, 3 or 4, are taken chunked along N: each
chunk of planes is computed on its own, as planes never meet (their rows and
columns are put in one chunk first).

Each output chunk is computed from its input chunk and the halo around it
(one pixel, two for the 5 x 5 filters), taken from the neighbouring chunks
whatever their size; the pieces go to the library's band engine as they
are, without being joined into one array first. The halo is cut at the picture's edges only, so the
library's border rule applies there and nowhere else. A derivative's grid and
frame belong to the whole picture: each chunk gets the grid anchor and corners
moved into its own coordinates (y counting from the picture's bottom row, so
a chunk's rows are placed from the bottom of the picture).
"""

import bisect
import functools

import numpy as np

import dask.array as da
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph

from . import _kelvoimg

__all__ = ["deriv", "filter"]

_PROBE = np.zeros((1, 1, 3), np.uint8)


def _is_stack(array):
    """Shapes read as the in-memory calls read them."""
    return ((array.ndim == 3 and array.shape[2] not in (1, 3, 4)) or
            (array.ndim == 4 and array.shape[3] in (1, 3, 4)))


def _planes(block, call, grey):
    """call on a chunk of planes. (n, H, W) planes go as (n, H, W, 1): a width
    of 1, 3 or 4 would read as channels."""
    return call(block[..., None])[..., 0] if grey else call(block)


def _stack(array, call):
    """call on each chunk of planes of a stack, which is chunked along N only
    (its other axes made one chunk each)."""
    if any(np.isnan(n) for n in array.shape):
        raise ValueError("array: the chunk sizes must be known (call compute_chunk_sizes())")
    array = array.rechunk({axis: -1 for axis in range(1, array.ndim)})
    return array.map_blocks(functools.partial(_planes, call=call, grey=array.ndim == 3),
                            dtype=np.uint8, meta=np.empty((0,) * array.ndim, np.uint8))


def _filter_planes(planes, name, threads, alpha):
    return _kelvoimg.filter(planes, name, threads=threads, alpha=alpha)


def _deriv_planes(planes, kind, step, scale, start, end, threads, alpha):
    return _kelvoimg.deriv(planes, kind, step=step, scale=scale, start=start, end=end,
                           threads=threads, alpha=alpha)


def _checked(array):
    if not isinstance(array, da.Array):
        array = da.asarray(array)
    if array.dtype != np.uint8:
        raise TypeError(f"array: expected dtype uint8, got {array.dtype}")
    return array


def _as_picture(array):
    if array.ndim == 3 and array.shape[2] == 1:
        array = array[:, :, 0]  # grey, as for the in-memory calls
    if not (array.ndim == 2 or (array.ndim == 3 and array.shape[2] == 3)):
        raise ValueError(f"array: expected shape (H, W), (H, W, C), (N, H, W) or (N, H, W, C) "
                         f"with C of 1, 3 or 4, got {array.shape}")
    if any(np.isnan(n) for n in array.shape[:2]):
        raise ValueError("array: the chunk sizes must be known (call compute_chunk_sizes())")
    if array.ndim == 3 and len(array.chunks[2]) > 1:
        array = array.rechunk({2: -1})
    return array


def _starts(chunks):
    starts = [0]
    for n in chunks:
        starts.append(starts[-1] + n)
    return starts


def _pieces(starts, lo, hi):
    """The chunks that cover [lo, hi): (chunk index, first, end) in the chunk."""
    out = []
    i = max(0, bisect.bisect_right(starts, lo) - 1)
    while i < len(starts) - 1 and starts[i] < hi:
        a, b = max(lo, starts[i]), min(hi, starts[i + 1])
        if a < b:
            out.append((i, a - starts[i], b - starts[i]))
        i += 1
    return out


def _run_block(blocks, cuts, owned, compute):
    """One output chunk: compute(pieces, rows, cols), where the pieces (views
    of the chunks, in rows of pieces) make up the chunk's region, the chunk
    and its halo, and rows and cols are the part of it that the chunk owns."""
    pieces = [[b[r0:r1, c0:c1] for b, (r0, r1, c0, c1) in zip(row_blocks, row_cuts)]
              for row_blocks, row_cuts in zip(blocks, cuts)]
    rows, cols = owned
    return compute(pieces, rows, cols)


def _map_with_halo(array, halo, compute_for, prefix, token):
    """A dask array of (H, W, 3) whose chunk (i, j) is computed from the
    chunk's region: the chunk with `halo` rows and columns around it, cut at
    the picture's edges.

    compute_for(top, left, height, width) gives the function of the region
    whose first picture row is `top` and first column `left`: it takes the
    region's pieces and the rows and columns of it to keep."""
    h, w = array.shape[:2]
    row_chunks, col_chunks = array.chunks[0], array.chunks[1]
    ys, xs = _starts(row_chunks), _starts(col_chunks)
    grey = array.ndim == 2
    name = f"{prefix}-{tokenize(array, halo, token)}"
    dsk = {}
    for i in range(len(row_chunks)):
        y0, y1 = ys[i], ys[i + 1]
        top, bottom = max(0, y0 - halo), min(h, y1 + halo)
        row_pieces = _pieces(ys, top, bottom)
        for j in range(len(col_chunks)):
            x0, x1 = xs[j], xs[j + 1]
            key = (name, i, j, 0)
            if y0 == y1 or x0 == x1:
                dsk[key] = (np.zeros, (y1 - y0, x1 - x0, 3), np.uint8)
                continue
            left, right = max(0, x0 - halo), min(w, x1 + halo)
            col_pieces = _pieces(xs, left, right)
            blocks, cuts = [], []
            for bi, r0, r1 in row_pieces:
                blocks.append([(array.name, bi, bj) if grey else (array.name, bi, bj, 0)
                               for bj, _, _ in col_pieces])
                cuts.append([(r0, r1, c0, c1) for _, c0, c1 in col_pieces])
            owned = ((y0 - top, y1 - top), (x0 - left, x1 - left))
            compute = compute_for(top, left, bottom - top, right - left)
            dsk[key] = (_run_block, blocks, cuts, owned, compute)
    graph = HighLevelGraph.from_collections(name, dsk, dependencies=[array])
    return da.Array(graph, name, chunks=(row_chunks, col_chunks, (3,)), dtype=np.uint8,
                    meta=np.empty((0, 0, 0), np.uint8))


def _filter_region(pieces, rows, cols, name, threads):
    return _kelvoimg._filter_region(pieces, rows, cols, name, threads=threads)


def _with_alpha(array, alpha, run):
    """run(picture) of a grey or RGB picture. An RGBA picture's colours go
    through run as an RGB picture's; its alpha is copied, or with
    alpha="filter" goes through run as a grey picture of its own."""
    if not (array.ndim == 3 and array.shape[2] == 4):
        return run(array)
    colours = run(array[:, :, :3])
    kept = run(array[:, :, 3])[:, :, None] if alpha == "filter" else array[:, :, 3:]
    # One chunk across the channels, as the in-memory call's one array.
    return da.concatenate([colours, kept], axis=2).rechunk({2: -1})


def filter(array, name, *, threads=None, alpha="copy"):
    """The fixed filter `name` of a dask array, as kelvoimg.filter gives it for
    the whole array. Returns a lazy uint8 dask array of the input's shape
    with the same row and column chunks (grey stays grey; RGBA's alpha is
    copied, or filtered as a grey picture with alpha="filter"; a stack is
    taken chunked along N). threads: cores for each chunk's call (default 1;
    dask runs the chunks in parallel)."""
    _kelvoimg.filter(_PROBE, name, threads=threads, alpha=alpha)  # the arguments' checks
    array = _checked(array)
    if _is_stack(array):
        return _stack(array, functools.partial(_filter_planes, name=name, threads=threads,
                                               alpha=alpha))
    halo = _kelvoimg._FILTER_HALO[name]  # rows and columns each side reads
    compute = functools.partial(_filter_region, name=name, threads=threads)

    def run(picture):
        return _shaped(_map_with_halo(_as_picture(picture), halo,
                                      lambda top, left, height, width: compute,
                                      "kelvoimg-filter", (name,)), picture)

    return _with_alpha(array, alpha, run)


def _shaped(result, array):
    """The (H, W, 3) result in the input's shape: grey stays grey."""
    if array.ndim == 2:
        return result[:, :, 0]
    if array.shape[2] == 1:
        return result[:, :, :1]
    return result


def _local_grid(anchor, last, step, offset, size):
    """A derivative's grid along one axis in a region whose first pixel is
    the picture's `offset` and which holds `size` pixels: its first and last
    grid point in region coordinates, or None when none lies in the region. The anchor moves to the first grid point, which keeps
    the grid and every number within 32 bits."""
    return _kelvoimg._deriv_grid_axis(anchor - offset, last - offset, step, size)


def _deriv_region(pieces, rows, cols, kind, step, scale, grid, threads):
    if grid is None:
        return np.zeros((rows[1] - rows[0], cols[1] - cols[0], 3), np.uint8)
    (gx, ex), (gy, ey) = grid
    return _kelvoimg._deriv_region(pieces, rows, cols, kind, step=step, scale=scale,
                                   start=(gx, gy), end=(ex, ey), threads=threads)


def deriv(array, kind, *, step=1, scale=1.0, start=None, end=None, threads=None,
          alpha="copy"):
    """The derivative image `kind` of a dask array, as kelvoimg.deriv gives it
    for the whole array: the same step, scale and corners, in the picture's
    coordinates (x from the left, y from the picture's bottom row). Returns a
    lazy uint8 dask array of the input's shape with the same row and column
    chunks (alpha as for filter)."""
    _kelvoimg.deriv(_PROBE, kind, step=step, scale=scale, start=start, end=end,
                    threads=threads, alpha=alpha)  # the arguments' checks
    array = _checked(array)
    if _is_stack(array):
        return _stack(array, functools.partial(_deriv_planes, kind=kind, step=step, scale=scale,
                                               start=start, end=end, threads=threads,
                                               alpha=alpha))
    return _with_alpha(array, alpha, functools.partial(_deriv_picture, kind=kind, step=step,
                                                       scale=scale, start=start, end=end,
                                                       threads=threads))


def _deriv_picture(original, kind, step, scale, start, end, threads):
    """deriv of a grey or RGB picture."""
    array = _as_picture(original)
    h, w = array.shape[:2]
    sx, sy = (step, step) if np.ndim(step) == 0 else tuple(step)
    sx, sy = int(sx), int(sy)
    fx, fy = (0, 0) if start is None else (int(start[0]), int(start[1]))
    tx, ty = (w - 1, h - 1) if end is None else (int(end[0]), int(end[1]))

    def compute_for(top, left, height, width):
        # The region's storage row 0 is its bottom row: picture y = h - (top + height).
        gx = _local_grid(fx, tx, sx, left, width)
        gy = _local_grid(fy, ty, sy, h - (top + height), height)
        grid = None if gx is None or gy is None else (gx, gy)
        return functools.partial(_deriv_region, kind=kind, step=(sx, sy), scale=scale, grid=grid,
                                 threads=threads)

    return _shaped(_map_with_halo(array, _kelvoimg._DERIV_HALO, compute_for, "kelvoimg-deriv",
                                  (kind, sx, sy, float(scale), fx, fy, tx, ty)), original)
