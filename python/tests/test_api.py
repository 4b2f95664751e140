"""kelvoimg.filter, kelvoimg.deriv, load and save: against the tool, against
numpy, over every kind of strides, and their errors."""

import inspect
import os
import re
import shutil
import subprocess

import numpy as np
import pytest
from PIL import Image as PILImage

import kelvoimg
from conftest import picture, read_ppm, reference_deriv, reference_filter, write_ppm


def random_deriv_options(rng, w, h):
    """Options as the tool takes them, and as keyword arguments."""
    opts = {}
    args = []
    if rng.random() < 0.7:
        sx, sy = int(rng.integers(1, 5)), int(rng.integers(1, 5))
        opts["step"] = (sx, sy) if sx != sy or rng.random() < 0.5 else sx
        args += ["--step", f"{sx},{sy}"]
    if rng.random() < 0.7:
        scale = float(rng.choice([0.25, 0.5, -1.0, 3.0, 0.7, -0.3, 16.0]))
        opts["scale"] = scale
        args += ["--scale", repr(scale)]
    if rng.random() < 0.6:
        start = (int(rng.integers(-6, w)), int(rng.integers(-6, h)))
        opts["start"] = start
        args += ["--from", f"{start[0]},{start[1]}"]
    if rng.random() < 0.6:
        end = (int(rng.integers(0, w + 6)), int(rng.integers(0, h + 6)))
        opts["end"] = end
        args += ["--to", f"{end[0]},{end[1]}"]
    return opts, args


def test_every_filter_and_kind_matches_the_tool(rng, tmp_path, tool):
    a = picture(rng, 29, 41)
    src = tmp_path / "in.ppm"
    write_ppm(src, a)
    out = tmp_path / "out.ppm"
    for name in kelvoimg.FILTERS:
        tool("filter", name, src, out)
        np.testing.assert_array_equal(kelvoimg.filter(a, name), read_ppm(out), err_msg=name)
    for kind in kelvoimg.KINDS:
        for _ in range(4):
            opts, args = random_deriv_options(rng, 41, 29)
            tool("deriv", kind, src, out, *args)
            np.testing.assert_array_equal(kelvoimg.deriv(a, kind, **opts), read_ppm(out),
                                          err_msg=f"{kind} {opts}")


def test_pillow_pictures_match_the_tool_on_png(rng, tmp_path, tool):
    # The documented use: a PNG that Pillow wrote and reads back.
    a = picture(rng, 17, 23)
    png = tmp_path / "in.png"
    PILImage.fromarray(a).save(png)
    rgb = np.asarray(PILImage.open(png).convert("RGB"))
    for name, args in (("sobel-h", ()), ("gauss5", ())):
        tool("filter", name, png, tmp_path / "out.png", *args)
        got = np.asarray(PILImage.open(tmp_path / "out.png").convert("RGB"))
        np.testing.assert_array_equal(kelvoimg.filter(rgb, name), got)
    tool("deriv", "dy", png, tmp_path / "dy.png", "--from", "0,5", "--scale", "2")
    got = np.asarray(PILImage.open(tmp_path / "dy.png").convert("RGB"))
    np.testing.assert_array_equal(kelvoimg.deriv(rgb, "dy", start=(0, 5), scale=2), got)


GAUSS3 = ([[1, 2, 1], [2, 4, 2], [1, 2, 1]], 16)
SOBEL_H = ([[-1, -2, -1], [0, 0, 0], [1, 2, 1]], 1)
LAPLACE5 = (np.where(np.arange(25).reshape(5, 5) == 12, 24, -1), 1)
GAUSS5 = (np.outer([1, 4, 6, 4, 1], [1, 4, 6, 4, 1]), 256)


@pytest.mark.parametrize("name,kernel", [("gauss3", GAUSS3), ("sobel-h", SOBEL_H),
                                         ("laplace5", LAPLACE5), ("gauss5", GAUSS5)])
def test_filters_against_numpy(rng, name, kernel):
    for h, w in ((1, 1), (2, 7), (19, 13)):
        a = picture(rng, h, w)
        np.testing.assert_array_equal(kelvoimg.filter(a, name), reference_filter(a, *kernel))


@pytest.mark.parametrize("kind", ["dx", "dy", "lap", "mag", "magsqr"])
def test_derivatives_against_numpy(rng, kind):
    a = picture(rng, 14, 17)
    for opts in ({}, {"step": (3, 2), "scale": 0.5, "start": (-5, 2), "end": (12, 11)},
                 {"scale": -1.0}, {"step": 2, "scale": 0.25, "start": (4, 4), "end": (4, 9)}):
        ref = reference_deriv(a, kind, **{**opts, "step": np.broadcast_to(
            opts.get("step", 1), (2,)).tolist()})
        np.testing.assert_array_equal(kelvoimg.deriv(a, kind, **opts), ref, err_msg=str(opts))


def test_y_counts_from_the_bottom_row():
    # A picture brighter at the top: dy (above minus below) is positive, and
    # start=(0, 0) is the bottom left corner.
    a = np.zeros((6, 5, 3), np.uint8)
    a[:3] = 200
    d = kelvoimg.deriv(a, "dy")
    assert d[2, 2, 0] == 255 and d[3, 2, 0] == 255 and d[1, 2, 0] == 128
    only_bottom = kelvoimg.deriv(a, "dy", start=(0, 0), end=(4, 1))
    assert (only_bottom[4, 1:4] == 128).all() and (only_bottom[:4] == 0).all()


STRIDED = {
    "slice": lambda a: a[1:-2:2, 3::3],
    "negative": lambda a: a[::-1, ::-2],
    "channels reversed": lambda a: a[:, :, ::-1],
    "fortran": np.asfortranarray,
    "transposed": lambda a: a.transpose(1, 0, 2),
    "grey": lambda a: a[:, :, 1],
    "grey strided": lambda a: a[::-2, 1::2, 0],
    "memoryview": lambda a: memoryview(np.ascontiguousarray(a)),
}


@pytest.mark.parametrize("layout", sorted(STRIDED))
def test_any_strides_give_the_bytes_of_a_contiguous_copy(rng, layout):
    view = STRIDED[layout](picture(rng, 25, 31))
    plain = np.ascontiguousarray(view)
    # A grey picture gives the one channel of the RGB result of three equal
    # channels: those are equal.
    rgb = np.repeat(plain[:, :, None], 3, axis=2) if plain.ndim == 2 else plain
    for name in ("gauss5", "sobel-v"):
        np.testing.assert_array_equal(kelvoimg.filter(view, name), kelvoimg.filter(plain, name))
        if plain.ndim == 2:
            three = kelvoimg.filter(rgb, name)
            for c in range(3):
                np.testing.assert_array_equal(kelvoimg.filter(view, name), three[:, :, c])
    for kind, opts in (("mag", {}), ("dx", {"step": (2, 3), "start": (1, -1)})):
        np.testing.assert_array_equal(kelvoimg.deriv(view, kind, **opts),
                                      kelvoimg.deriv(plain, kind, **opts))
        if plain.ndim == 2:
            np.testing.assert_array_equal(kelvoimg.deriv(view, kind, **opts),
                                          kelvoimg.deriv(rgb, kind, **opts)[:, :, 1])


def test_out_receives_the_result_whatever_its_strides(rng):
    a = picture(rng, 21, 18)
    want = kelvoimg.filter(a, "laplace5")
    big = np.full((21, 36, 3), 7, np.uint8)
    out = big[::-1, ::2]
    assert kelvoimg.filter(a, "laplace5", out=out) is out
    np.testing.assert_array_equal(out, want)
    assert (big[:, 1::2] == 7).all()
    # deriv fills every byte of out, off-grid pixels with 0
    out = np.full((21, 18, 3), 9, np.uint8)
    kelvoimg.deriv(a, "lap", step=3, out=out)
    np.testing.assert_array_equal(out, kelvoimg.deriv(a, "lap", step=3))


@pytest.mark.parametrize("alias", [lambda a: a, lambda a: a[::-1], lambda a: a[:, ::-1, ::-1]])
def test_out_aliasing_the_input(rng, alias):
    a = picture(rng, 40, 33)
    want_f = kelvoimg.filter(alias(a.copy()), "gauss5")
    want_d = kelvoimg.deriv(alias(a.copy()), "dy", scale=0.5)
    b = a.copy()
    kelvoimg.filter(alias(b), "gauss5", out=alias(b))
    np.testing.assert_array_equal(alias(b), want_f)
    b = a.copy()
    kelvoimg.deriv(alias(b), "dy", scale=0.5, out=alias(b), threads=3)
    np.testing.assert_array_equal(alias(b), want_d)


def test_empty_arrays():
    for shape in ((0, 5, 3), (4, 0), (0, 0, 3), (0, 4, 4, 3), (2, 0, 4)):
        r = kelvoimg.filter(np.zeros(shape, np.uint8), "gauss3")
        assert r.shape == shape
        assert kelvoimg.deriv(np.zeros(shape, np.uint8), "mag").shape == shape


def test_one_pixel_and_one_row(rng):
    for shape in ((1, 1, 3), (1, 9, 3), (9, 1, 3)):
        a = picture(rng, *shape[:2])
        np.testing.assert_array_equal(kelvoimg.filter(a, "gauss3"),
                                      reference_filter(a, *GAUSS3))
        assert (kelvoimg.deriv(a, "dx") == 0).all()



def test_large_results_in_turn_hold_only_their_own_bytes(rng):
    # Large results in pages of their own, one after another where the one
    # before was just freed: a sparse derivative grid after a filter, and
    # results alive at once.
    a = picture(rng, 700, 600)
    b = picture(rng, 700, 600)
    opts = dict(step=(3, 2), start=(5, 7), end=(500, 650))
    want = kelvoimg.deriv(a, "mag", out=np.zeros_like(a), **opts)
    for _ in range(3):
        del want
        want = kelvoimg.deriv(a, "mag", out=np.zeros_like(a), **opts)
        kelvoimg.filter(b, "gauss3")
        np.testing.assert_array_equal(kelvoimg.deriv(a, "mag", **opts), want)
    first = kelvoimg.filter(a, "sharpen3")
    kept = first.copy()
    second = kelvoimg.filter(b, "sharpen3")
    np.testing.assert_array_equal(first, kept)
    np.testing.assert_array_equal(second, kelvoimg.filter(b, "sharpen3", out=np.zeros_like(b)))

ARGUMENT_ERRORS = [
    (lambda: kelvoimg.filter(np.zeros((4, 4, 3)), "gauss3"), TypeError,
     "image: expected dtype uint8, got float64"),
    (lambda: kelvoimg.filter(np.zeros((4, 4, 4, 2), np.uint8), "gauss3"), ValueError,
     "image: expected shape (H, W), (H, W, C), (N, H, W) or (N, H, W, C) with C of 1, 3 or 4, "
     "got (4, 4, 4, 2)"),
    (lambda: kelvoimg.filter(np.zeros(4, np.uint8), "gauss3"), ValueError,
     "image: expected shape (H, W), (H, W, C), (N, H, W) or (N, H, W, C) with C of 1, 3 or 4, "
     "got (4,)"),
    (lambda: kelvoimg.filter(np.zeros((4, 4, 4), np.uint8), "gauss3", alpha="keep"),
     ValueError, "alpha: expected 'copy' or 'filter', got 'keep'"),
    (lambda: kelvoimg.filter([[1, 2]], "gauss3"), TypeError, "image: expected dtype uint8"),
    (lambda: kelvoimg.filter(np.zeros((4, 4), np.uint8), "blur"), ValueError,
     "name: unknown filter 'blur'; expected one of prewitt-v, prewitt-h, sobel-v, sobel-h, "
     "laplace3, laplace5, gauss3, gauss5, highpass3, highpass5, sharpen3"),
    (lambda: kelvoimg.filter(np.zeros((4, 4), np.uint8), 6), TypeError,
     "name: expected a str, got int"),
    (lambda: kelvoimg.filter(np.zeros((4, 4), np.uint8), "gauss3", threads=-1), ValueError,
     "threads: expected 0 (every core) or a count, got -1"),
    (lambda: kelvoimg.filter(np.zeros((4, 4), np.uint8), "gauss3", threads=1.5), TypeError,
     "threads: expected an int, got float"),
    (lambda: kelvoimg.filter(np.zeros((4, 4), np.uint8), "gauss3",
                             out=np.zeros((4, 4, 3), np.uint8)), ValueError,
     "out: expected shape (4, 4), got (4, 4, 3)"),
    (lambda: kelvoimg.filter(np.zeros((4, 4), np.uint8), "gauss3", out=[0]), TypeError,
     "out: expected a numpy array, got list"),
    (lambda: kelvoimg.filter(np.zeros((4, 4), np.uint8), "gauss3",
                             out=np.zeros((4, 4, 3), np.int16)), TypeError,
     "out: expected dtype uint8, got int16"),
    (lambda: kelvoimg.filter(np.zeros((4, 4), np.uint8), "gauss3",
                             out=np.broadcast_to(np.uint8(0), (4, 4))), ValueError,
     "out: the array is read-only"),
    (lambda: kelvoimg.deriv(np.zeros((4, 4), np.uint8), "dz"), ValueError,
     "kind: unknown derivative kind 'dz'; expected one of dx, dy, magsqr, mag, lap"),
    (lambda: kelvoimg.deriv(np.zeros((4, 4), np.uint8), "dx", step=0), ValueError,
     "step: expected at least 1, got (0, 0)"),
    (lambda: kelvoimg.deriv(np.zeros((4, 4), np.uint8), "dx", step=(2, 0)), ValueError,
     "step: expected at least 1, got (2, 0)"),
    (lambda: kelvoimg.deriv(np.zeros((4, 4), np.uint8), "dx", step=(1, 2, 3)), ValueError,
     "step: expected an (x, y) pair, got 3 values"),
    (lambda: kelvoimg.deriv(np.zeros((4, 4), np.uint8), "dx", scale="2"), TypeError,
     "scale: expected a number, got str"),
    (lambda: kelvoimg.deriv(np.zeros((4, 4), np.uint8), "dx", start="00"), TypeError,
     "start: expected an (x, y) pair of ints, got str"),
    (lambda: kelvoimg.deriv(np.zeros((4, 4), np.uint8), "dx", end=(2 ** 40, 0)), ValueError,
     "end: 1099511627776 does not fit in 32 bits"),
    (lambda: kelvoimg.deriv(np.zeros((4, 4), np.uint8), "dx", start=(0.5, 1)), TypeError,
     "start: expected an int, got float"),
]


@pytest.mark.parametrize("call,error,text", ARGUMENT_ERRORS)
def test_argument_errors(call, error, text, quiet):
    with pytest.raises(error) as e:
        call()
    assert str(e.value).startswith(text)


# Arrays that take no memory (a broadcast pixel) and pass the limits: more
# than 2**31 - 1 columns, and rows too wide for a band of three rows (the
# halo around each one) to fit the library's storage of at most 2**31 - 1
# bytes.
LIMIT_ERRORS = [
    (lambda a: kelvoimg.filter(a, "gauss3"), 2 ** 31,
     "image: at most 2147483647 rows and columns, got (3, 2147483648, 3)"),
    (lambda a: kelvoimg.deriv(a, "dx"), 2 ** 31,
     "image: at most 2147483647 rows and columns, got (3, 2147483648, 3)"),
    (lambda a: kelvoimg.filter(a, "gauss3"), 300_000_000,
     "image: the picture is too wide: a band of its rows passes the storage limit"),
    (lambda a: kelvoimg.filter(a, "gauss5"), 200_000_000,
     "image: the picture is too wide: a band of its rows passes the storage limit"),
    (lambda a: kelvoimg.deriv(a, "mag"), 300_000_000,
     "image: the picture is too wide: a band of its rows passes the storage limit"),
]


@pytest.mark.parametrize("call,width,text", LIMIT_ERRORS)
def test_limit_errors_name_the_image(call, width, text, quiet):
    a = np.broadcast_to(np.zeros(3, np.uint8), (3, width, 3))
    with pytest.raises(ValueError) as e:
        call(a)
    assert str(e.value) == text


def test_out_is_untouched_when_an_argument_is_refused():
    out = np.full((3, 3, 3), 5, np.uint8)
    with pytest.raises(ValueError):
        kelvoimg.deriv(np.zeros((3, 3), np.uint8), "dx", step=0, out=out)
    assert (out == 5).all()


def test_load_and_save_keep_the_orientation(rng, tmp_path, quiet):
    a = picture(rng, 9, 14)
    path = tmp_path / "a.ppm"
    write_ppm(path, a)
    np.testing.assert_array_equal(kelvoimg.load(path), a)
    np.testing.assert_array_equal(kelvoimg.load(str(path).encode()), a)
    kelvoimg.save(tmp_path / "b.ppm", a[::-1, ::2])
    np.testing.assert_array_equal(read_ppm(tmp_path / "b.ppm"), a[::-1, ::2])
    kelvoimg.save(tmp_path / "g.ppm", a[:, :, 2])
    np.testing.assert_array_equal(read_ppm(tmp_path / "g.ppm"),
                                  np.repeat(a[:, :, 2:], 3, axis=2))


def test_load_reads_grey_maps_and_pillow_files(rng, tmp_path, quiet):
    g = picture(rng, 6, 5, grey=True)
    PILImage.fromarray(g).save(tmp_path / "g.pgm")
    np.testing.assert_array_equal(kelvoimg.load(tmp_path / "g.pgm"),
                                  np.repeat(g[:, :, None], 3, axis=2))
    a = picture(rng, 7, 8)
    PILImage.fromarray(a).save(tmp_path / "a.ppm")
    np.testing.assert_array_equal(kelvoimg.load(tmp_path / "a.ppm"), a)


def test_files_other_programs_made(tmp_path, tool, quiet):
    # netpbm's grey ramp and ImageMagick's built-in picture, read by Pillow,
    # by load and by the tool alike.
    made = []
    for name, command in (("ramp.pgm", ["pgmramp", "-lr", "9", "6"]),
                          ("rose.ppm", ["convert", "rose:", "ppm:-"])):
        if shutil.which(command[0]):
            (tmp_path / name).write_bytes(subprocess.run(command, check=True,
                                                         capture_output=True).stdout)
            made.append(tmp_path / name)
    if not made:
        pytest.skip("neither netpbm nor ImageMagick is installed")
    for path in made:
        a = kelvoimg.load(path)
        np.testing.assert_array_equal(a, np.asarray(PILImage.open(path).convert("RGB")))
        tool("filter", "highpass5", path, tmp_path / "out.ppm")
        np.testing.assert_array_equal(kelvoimg.filter(a, "highpass5"),
                                      read_ppm(tmp_path / "out.ppm"))


def test_file_failures_raise_the_library_report(tmp_path, quiet):
    missing = tmp_path / "missing.ppm"
    with pytest.raises(kelvoimg.Error) as e:
        kelvoimg.load(missing)
    assert str(e.value) == f"KelvoImg::load cannot open file{missing}"
    assert isinstance(e.value, RuntimeError)
    (tmp_path / "notes.txt").write_text("hello\n")
    with pytest.raises(kelvoimg.Error, match="^the file is not in PGM/PPM format$"):
        kelvoimg.load(tmp_path / "notes.txt")
    (tmp_path / "short.ppm").write_bytes(b"P6\n4 4\n255\n" + bytes(10))
    with pytest.raises(kelvoimg.Error,
                       match="^ILoad: the file is shorter than its header announces$"):
        kelvoimg.load(tmp_path / "short.ppm")
    target = tmp_path / "no" / "such.ppm"
    with pytest.raises(kelvoimg.Error) as e:
        kelvoimg.save(target, np.zeros((2, 2, 3), np.uint8))
    assert str(e.value) == f"cannot open file{target}"
    with pytest.raises(ValueError, match="embedded null byte"):
        kelvoimg.load("a\0b")


def test_verbose_lets_the_library_lines_through(rng, tmp_path, capfd):
    path = tmp_path / "a.ppm"
    write_ppm(path, picture(rng, 3, 8))
    capfd.readouterr()
    assert kelvoimg.verbose(True) is False
    kelvoimg.load(path)
    with pytest.raises(kelvoimg.Error):
        kelvoimg.load(tmp_path / "notes")
    out, err = capfd.readouterr()
    assert out == "format = 1\nwidth = 8 height = 3\nwidthStep = 24\nwidthStep = 24\n"
    assert err == f"KelvoImg::load cannot open fileIerror: {tmp_path / 'notes'}\n"
    assert kelvoimg.verbose(False) is True
    kelvoimg.load(path)
    assert capfd.readouterr() == ("", "")


def test_docstrings():
    for f in (kelvoimg.filter, kelvoimg.deriv, kelvoimg.load, kelvoimg.save, kelvoimg.verbose,
              kelvoimg.cores, kelvoimg.Image, kelvoimg.Error):
        assert f.__doc__ and len(f.__doc__) > 20
    assert os.cpu_count() >= kelvoimg.cores() >= 1


SIGNATURES = [
    (kelvoimg.filter, "(image, name, *, out=None, threads=None, alpha='copy')"),
    (kelvoimg.deriv,
     "(image, kind, *, step=1, scale=1.0, start=None, end=None, out=None, threads=None, "
     "alpha='copy')"),
    (kelvoimg.load, "(path)"),
    (kelvoimg.save, "(path, image)"),
    (kelvoimg.verbose, "(on=None)"),
    (kelvoimg.cores, "()"),
]


@pytest.mark.parametrize("function,signature", SIGNATURES, ids=lambda v: getattr(v, "__name__", ""))
def test_signatures_as_inspect_and_help_give_them(function, signature):
    assert str(inspect.signature(function)) == signature
    assert not function.__doc__.startswith(function.__name__)


def test_names_in_docstrings_are_the_librarys():
    """The docstrings name the filters and kinds that the calls take, in the
    library's order (the type stubs: tests/operation_names_test.cpp)."""
    for doc, names in ((kelvoimg.filter.__doc__, kelvoimg.FILTERS),
                       (kelvoimg.deriv.__doc__, kelvoimg.KINDS),
                       (kelvoimg.Image.cderiv.__doc__, kelvoimg.KINDS)):
        assert "(" + ", ".join(names) in " ".join(doc.split())


def test_names_in_the_tools_help_are_the_librarys():
    path = os.environ.get("KELVOIMG_TOOL", "")
    if not path:
        pytest.skip("the kelvoimg tool is not built")

    def help_text(*command):
        return " ".join(subprocess.run([path, *command, "--help"], check=True,
                                       capture_output=True, text=True).stdout.split())
    top = help_text()
    assert "KIND is " + ", ".join(kelvoimg.KINDS) + " filter NAME" in top
    assert "a fixed filter: " + " ".join(kelvoimg.FILTERS) + " info IN" in top
    def listed(command, start, end):
        """The first column of the lines between start and end of the help."""
        text = subprocess.run([path, command, "--help"], check=True, capture_output=True,
                              text=True).stdout
        lines = text.split(start + "\n")[1].split("\n" + end)[0].splitlines()
        return tuple(w for line in lines for w in re.split(r"\s{2,}", line.strip())[0].split())
    assert listed("deriv", "KIND:", "Coordinates") == kelvoimg.KINDS
    assert listed("filter", "NAME:", "A kernel") == kelvoimg.FILTERS


# --- Grey, alpha and stacks ---------------------------------------------------

def test_grey_and_rgba_keep_their_shape(rng):
    g = picture(rng, 19, 23, grey=True)
    rgb = np.repeat(g[:, :, None], 3, axis=2)
    for name in ("gauss3", "sobel-h", "laplace5"):
        three = kelvoimg.filter(rgb, name)
        assert (three[:, :, 0] == three[:, :, 2]).all()
        np.testing.assert_array_equal(kelvoimg.filter(g, name), three[:, :, 0])
        np.testing.assert_array_equal(kelvoimg.filter(g[:, :, None], name), three[:, :, :1])
    a = rng.integers(0, 256, (19, 23, 4), dtype=np.uint8)
    for call in (lambda x, **k: kelvoimg.filter(x, "gauss5", **k),
                 lambda x, **k: kelvoimg.deriv(x, "mag", **k)):
        copied = call(a)
        assert copied.shape == a.shape
        np.testing.assert_array_equal(copied[:, :, :3], call(np.ascontiguousarray(a[:, :, :3])))
        np.testing.assert_array_equal(copied[:, :, 3], a[:, :, 3])
        filtered = call(a, alpha="filter")
        np.testing.assert_array_equal(filtered[:, :, :3], copied[:, :, :3])
        # The alpha plane as a grey picture of its own.
        np.testing.assert_array_equal(filtered[:, :, 3], call(np.ascontiguousarray(a[:, :, 3])))


@pytest.mark.parametrize("shape", [(6, 17, 13), (6, 17, 13, 1), (6, 17, 13, 3), (5, 9, 8, 4),
                                   (3, 11, 3, 1)])
def test_stacks_give_the_bytes_of_one_call_per_plane(rng, shape):
    a = rng.integers(0, 256, shape, dtype=np.uint8)
    for threads in (1, 2, 0):
        got = kelvoimg.filter(a, "sharpen3", threads=threads)
        assert got.shape == a.shape
        for k in range(shape[0]):
            np.testing.assert_array_equal(got[k], kelvoimg.filter(a[k], "sharpen3"))
        got = kelvoimg.deriv(a, "dy", step=(1, 2), threads=threads, alpha="filter")
        for k in range(shape[0]):
            np.testing.assert_array_equal(got[k], kelvoimg.deriv(a[k], "dy", step=(1, 2),
                                                                alpha="filter"))
    # out= over its own input: each plane of the input as it was.
    want = kelvoimg.filter(a, "gauss5")
    b = a.copy()
    assert kelvoimg.filter(b, "gauss5", out=b, threads=3) is b
    np.testing.assert_array_equal(b, want)
    # A strided stack, planes reversed.
    np.testing.assert_array_equal(kelvoimg.filter(a[::-1], "gauss5"), want[::-1])
