"""kelvoimg for Python: the library's fixed filters and derivative images on
numpy arrays, picture files of every format the kelvoimg tool reads and
writes (read, write), the library's Netpbm reader and writer, and its Image
class.

Arrays are laid out as Pillow and imageio give them: shape (H, W, 3) (or
(H, W) or (H, W, 1) grey, taken as three equal channels), dtype uint8, row 0
the picture's top row. Coordinates are those of the kelvoimg tool: x from the left, y from
the picture's bottom row. kelvoimg.dask runs the same calls on dask arrays.

The functions are plain Python functions over the extension module, so that
they pickle by reference (process pools, Dask clusters) and show their
signatures in help().
"""

import errno
import os
import select
import stat
import threading
import time
from typing import Literal

import numpy as np

from . import _kelvoimg
# FILTERS and KINDS: the fixed filters' and the derivative kinds' names, as
# the tool takes them (the library's own table).
from ._kelvoimg import FILTERS, KINDS, Error, Image, __version__

FilterName = Literal[FILTERS]
"""The type of a fixed filter's name, for annotations."""
DerivKind = Literal[KINDS]
"""The type of a derivative kind's name, for annotations."""

__all__ = ["Error", "FILTERS", "Image", "KINDS", "cores", "deriv", "filter", "load", "read",
           "save", "verbose", "write"]


def _documented_by(extension_function):
    """The wrapper's docstring is the extension function's."""
    def document(function):
        function.__doc__ = extension_function.__doc__
        return function
    return document


def _picture(image):
    """A (H, W, 1) array is a grey picture, as a (H, W) one is; a picture
    without rows or columns has no channels to check, and stands for the
    empty (H, W, 3) picture. Dask asks a function what it gives by calling it
    on a (0, 0, 0) array and on a (1, 1, 1) array of ones: both are pictures
    then."""
    if type(image) is np.ndarray and image.ndim == 3 and image.shape[2] != 3:
        if image.shape[2] == 1:
            return image[:, :, 0]
        if (image.shape[0] == 0 or image.shape[1] == 0) and image.dtype == np.uint8:
            return np.empty(image.shape[:2] + (3,), np.uint8)
    return image


@_documented_by(_kelvoimg.filter)
def filter(image, name, *, out=None, threads=None, alpha="copy"):
    return _kelvoimg.filter(image, name, out=out, threads=threads, alpha=alpha)


@_documented_by(_kelvoimg.deriv)
def deriv(image, kind, *, step=1, scale=1.0, start=None, end=None, out=None, threads=None,
          alpha="copy"):
    return _kelvoimg.deriv(image, kind, step=step, scale=scale, start=start, end=end,
                           out=out, threads=threads, alpha=alpha)


# --- Files that are pipes ------------------------------------------------------
#
# The library reads and writes a file in one call that waits, without the GIL,
# for as long as a pipe keeps it waiting, and it retries reads and writes that
# a signal interrupted. A pipe or FIFO is therefore relayed: the library gets
# the one end of a pipe of the package's own, on a thread of its own, and the
# calling thread copies between the other end and the file. Python's reads
# and writes run the program's signal handlers, so Ctrl-C raises
# KeyboardInterrupt in the copy; the package's pipe is then closed, which ends
# the library's call, and the interrupt goes on to the caller.

_RELAY_BYTES = 1 << 20


def _is_pipe(path):
    try:
        return stat.S_ISFIFO(os.stat(path).st_mode)
    except (OSError, ValueError, TypeError):
        return False


def _copy_to_library(src, dst):
    """Copies the file src into the package's pipe dst until the file ends or
    the library has stopped reading (it needs no more than the picture, and
    the file's writer may keep it open)."""
    poller = select.poll()
    poller.register(src, select.POLLIN)
    poller.register(dst, 0)  # an end without a reader shows POLLERR
    while True:
        events = dict(poller.poll())
        if events.get(dst, 0) & (select.POLLERR | select.POLLHUP):
            return
        if src not in events:
            continue
        data = os.read(src, _RELAY_BYTES)
        if not data:
            return
        try:
            _write_all(dst, data)
        except BrokenPipeError:
            return


def _copy_from_library(src, dst):
    """Copies the package's pipe src into the file dst until the library has
    written all; a file that cannot take it raises OSError."""
    while True:
        data = os.read(src, _RELAY_BYTES)
        if not data:
            return
        _write_all(dst, data)


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def _open_for_writing(path, outcome):
    """The FIFO path opened for writing, once a reader has come (the wait
    that Ctrl-C ends); None when the library failed before it wrote, so that
    there is nothing to wait for; the OSError when it cannot be opened."""
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError as e:
            if e.errno != errno.ENXIO:  # ENXIO: no reader yet
                return e
            if "error" in outcome:
                return None
            time.sleep(0.005)
            continue
        os.set_blocking(fd, True)
        return fd


def _relayed(call, path, reading):
    """call(path), or for a pipe call(a path of the package's own pipe) with
    the file's bytes relayed through it. reading: the library reads the
    file (else it writes it). The library's reports name the file, not the
    package's pipe."""
    if not _is_pipe(path) or not os.path.isdir("/proc/self/fd"):
        return call(path)
    outer = None
    if reading:
        try:
            # Opening a FIFO waits for a writer; Python's open is interrupted
            # by Ctrl-C. A file that cannot be opened goes to the library as
            # it is, which reports it in its own words.
            outer = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        except OSError:
            return call(path)
    inner_read, inner_write = os.pipe()
    library_end, own_end = (inner_read, inner_write) if reading else (inner_write, inner_read)
    relay_path = f"/proc/self/fd/{library_end}"
    outcome = {}

    def run():
        try:
            outcome["result"] = call(relay_path)
        except BaseException as e:  # handed to the caller
            outcome["error"] = e
        finally:
            # The library has closed its own descriptor of the pipe: with this
            # one closed too, the copy sees the library's end gone.
            os.close(library_end)

    worker = threading.Thread(target=run, name="kelvoimg-file", daemon=True)
    refused = copy_failed = None
    try:
        try:
            worker.start()
        except BaseException:
            os.close(library_end)
            raise
        if not reading:
            # The library checks its arguments before it writes: a call that
            # fails there waits for no reader.
            opened = _open_for_writing(path, outcome)
            if isinstance(opened, OSError):
                refused = opened
            else:
                outer = opened
        try:
            if outer is not None and reading:
                _copy_to_library(outer, own_end)
            elif outer is not None:
                _copy_from_library(own_end, outer)
        except OSError as e:
            # The file failed (its reader went away, say): the library's end
            # sees that too, and reports it as it would for the file itself.
            copy_failed = e
    finally:
        # The library's end of the package's pipe sees the end of the file (or
        # its reader gone), whether the copy finished or was interrupted.
        os.close(own_end)
        if outer is not None:
            os.close(outer)
        if worker.ident is not None:
            worker.join()
    error = outcome.get("error")
    if refused is not None and not isinstance(error, (TypeError, ValueError)):
        return call(path)  # the library opens it itself and says why it cannot
    if error is not None:
        if isinstance(error, (Error, MemoryError)) and relay_path in str(error):
            raise type(error)(str(error).replace(relay_path, os.fsdecode(path))) from None
        raise error
    if copy_failed is not None and not reading:
        raise copy_failed  # the library had written all; the file did not take it
    return outcome.get("result")


@_documented_by(_kelvoimg.load)
def load(path):
    return _relayed(_kelvoimg.load, path, reading=True)


@_documented_by(_kelvoimg.save)
def save(path, image):
    image = _picture(image)
    return _relayed(lambda p: _kelvoimg.save(p, image), path, reading=False)


@_documented_by(_kelvoimg.verbose)
def verbose(on=None):
    return _kelvoimg.verbose(on)


@_documented_by(_kelvoimg.cores)
def cores():
    return _kelvoimg.cores()


# --- Picture files of every format ---------------------------------------------
#
# kelvoimg._files has the engine's readers and writers, with the codecs; it is
# loaded on the first read or write, so that the array calls need none.

def read(path, page=0, *, metadata=False, memory_limit=None, threads=None):
    """The picture in the file at path, by its content (every format the
    kelvoimg tool reads: PNG, JPEG, TIFF, WebP, HEIF, AVIF, JPEG XL, GIF,
    Netpbm), as a uint8 array of the channels the file holds: (H, W) grey, (H, W, 2)
    grey with alpha, (H, W, 3) RGB or (H, W, 4) RGBA, row 0 the picture's top
    row; more than 8 bits a sample are brought to 8. page: which picture of a
    file that holds several, a TIFF's or HEIF's pages, an animation's frames,
    the pictures of a Netpbm file or pipe one after another (IndexError past
    the last). With metadata=True, returns
    (array, blocks): the file's metadata blocks as a dict of those it has,
    'icc' (bytes, an RGB ICC profile), 'exif' (bytes, the TIFF-structure EXIF
    block), 'xmp' (bytes, the XMP packet) and 'comment' (str). memory_limit:
    the bytes that decoding the picture may take (default 1 GiB, as in the
    tool), beyond which the file is refused before anything is allocated.
    threads: cores for the decoders that use them, a JPEG's restart
    intervals (default 1, 0 for every core; the pixels never depend on it).
    Raises OSError when the file cannot be opened and kelvoimg.Error, "PATH:
    REASON", when it is no picture the tool reads."""
    def read_at(p):
        from . import _files
        fd = os.open(p, os.O_RDONLY | os.O_CLOEXEC)
        try:
            return _files.read(fd, path, page, metadata, memory_limit, threads)
        finally:
            os.close(fd)
    return _relayed(read_at, path, reading=True)


def write(path, array, *, quality=None, compression=None, lossless=False, metadata=None,
          threads=None):
    """Writes array ((H, W) grey, (H, W, 2) grey with alpha, (H, W, 3) RGB or
    (H, W, 4) RGBA, uint8, row 0 the top row) to the file at path in the
    format of its extension (any the tool writes: .ppm, .pgm, .png, .jpg,
    .tif, .webp, .heic, .avif, .jxl, .gif, ...),
    with the bytes the kelvoimg tool writes for the same picture and options:
    grey stays grey where the format holds grey, else becomes three equal
    channels; a picture whose alpha or colour the format cannot hold is a
    ValueError. The file appears whole or not at all, and Ctrl-C stops a
    long write. quality: JPEG, WebP, HEIF, AVIF and JPEG XL, 1 to 100
    (default 90); compression: PNG and TIFF, zlib's level 0 to 9
    (default 4); lossless: WebP, HEIF, AVIF and JPEG XL without loss;
    metadata: a dict of blocks as read(path, metadata=True) gives them (each
    key optional), each put where the format keeps it; threads: cores for the
    encoders that use them (default 1, 0 for every core). Raises ValueError
    for an unknown extension or a block that is not what its key says, and
    kelvoimg.Error, "PATH: REASON", when the file cannot be written."""
    from . import _files
    array = np.ascontiguousarray(array)
    if array.ndim == 3 and array.shape[2] == 1:
        array = array[:, :, 0]
    _relayed(lambda p: _files.write(p, path, array, quality, compression, lossless, metadata,
                                    threads), path, reading=False)


# --- Image: files through the same relay, numpy's __array__, pickling ---------

# Image is the extension's class, which a second run of this module (a
# reload, as notebooks' autoreload does, or an import after the package was
# taken out of sys.modules) finds with these wrappers already in place: the
# wrappers keep the extension's own methods (as _original, not __wrapped__,
# which inspect.signature would follow), so that each run wraps the
# originals, never the wrappers.
_iload = getattr(Image.iload, "_original", Image.iload)
_iwrite = getattr(Image.iwrite, "_original", Image.iwrite)


def _image_iload(self, path):
    return _relayed(lambda p: _iload(self, p), path, reading=True)


def _image_iwrite(self, path):
    return _relayed(lambda p: _iwrite(self, p), path, reading=False)


_image_iload.__doc__, _image_iwrite.__doc__ = _iload.__doc__, _iwrite.__doc__
_image_iload._original, _image_iwrite._original = _iload, _iwrite


def _image_array(self, dtype=None, copy=None):
    """numpy.asarray(img): the (height, width, 3) uint8 view of the storage
    (a copy for another dtype, or with copy=True)."""
    view = np.asarray(memoryview(self))
    if dtype is not None and np.dtype(dtype) != view.dtype:
        return view.astype(dtype)
    return view.copy() if copy else view


def _restore_image(width, height, orig_x, orig_y, window, pixels):
    """The Image that Image.__reduce__ describes."""
    img = Image(width, height, orig_x, orig_y)
    if width > 0 and height > 0:
        np.asarray(memoryview(img))[...] = np.frombuffer(pixels, np.uint8).reshape(height, width, 3)
    img.window = window
    return img


def _image_reduce(self):
    """Pickles the size, the origin, the window and the pixels."""
    pixels = np.asarray(memoryview(self)).tobytes()
    return (_restore_image, (self.width, self.height, self.orig_x, self.orig_y, self.window,
                             pixels))


for _name, _method in (("iload", _image_iload), ("iwrite", _image_iwrite),
                       ("__array__", _image_array), ("__reduce__", _image_reduce)):
    _method.__name__, _method.__qualname__ = _name, "Image." + _name
    setattr(Image, _name, _method)
del _name, _method


def __getattr__(name):
    """kelvoimg.dask on first use, so that `import kelvoimg` alone neither needs
    nor loads Dask."""
    if name == "dask":
        import importlib
        return importlib.import_module(".dask", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
