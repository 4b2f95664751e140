"""kelvoimg.Image: fields, pixels, the storage view and its lifetime, the
per-pixel operators, the whole-image calls and their reports."""

import copy
import gc
import inspect

import numpy as np
import pytest

import kelvoimg
from conftest import picture, write_ppm


def filled(a, orig=(0, 0)):
    """An Image whose storage rows are the rows of a."""
    h, w = a.shape[:2]
    img = kelvoimg.Image(w, h, *orig)
    np.asarray(img)[:] = a
    return img


def test_construction_and_window():
    img = kelvoimg.Image(4, 3, 10, 20)
    assert (img.width, img.height, img.origin) == (4, 3, (10, 20))
    assert (img.min_x, img.max_x, img.min_y, img.max_y) == (0, 3, 0, 2)
    assert (img.first_x, img.last_x, img.first_y, img.last_y) == (10, 13, 20, 22)
    assert (np.asarray(img) == 0).all()
    img.min_x, img.max_x, img.min_y, img.max_y = -5, 50, 1, -7
    assert (img.min_x, img.max_x, img.min_y, img.max_y) == (0, 3, 1, -7)
    assert img.window == (0, 3, 1, -7)
    img.window = (2, -1, -4, 9)
    assert img.window == (2, -1, 0, 2) and img.origin == (10, 20)
    with pytest.raises(TypeError, match="window: expected"):
        img.window = (1, 2, 3)
    empty = kelvoimg.Image(0, 10)
    assert (empty.width, empty.height, empty.max_x, empty.max_y, empty.origin) == (0, 0, -1, -1,
                                                                                   (0, 0))
    assert np.asarray(empty).shape == (0, 0, 3)
    assert kelvoimg.Image().width == 0
    moved = kelvoimg.Image(0, 0, 5, 5)
    assert moved.origin == (5, 5)


def test_pixels_in_caller_coordinates():
    img = kelvoimg.Image(10, 8, 3, -2)
    img[4, -1] = (1, 2, 3)
    assert img[4, -1] == (1, 2, 3)
    view = np.asarray(img)
    assert tuple(view[-1 - img.orig_y, 4 - img.orig_x]) == (1, 2, 3)
    assert bytes(memoryview(img))[33:36] == b"\x01\x02\x03"
    view[7, 9] = (9, 8, 7)
    assert img[12, 5] == (9, 8, 7)
    for key, error in (((13, 0), IndexError), ((2, 0), IndexError), ((3, 6), IndexError),
                       ((3,), TypeError), ("a", TypeError), ((1.0, 2), TypeError)):
        with pytest.raises(error):
            img[key]
    with pytest.raises(ValueError, match="pixel value: expected 0 to 255, got 256"):
        img[3, -2] = (1, 256, 0)
    with pytest.raises(TypeError):
        img[3, -2] = (1, 2)
    assert img[3, -2] == (0, 0, 0)


def test_view_is_the_storage_without_a_copy():
    img = kelvoimg.Image(5, 4)
    a, b = np.asarray(img), np.asarray(img)
    assert np.shares_memory(a, b)
    assert a.flags.c_contiguous and a.flags.writeable and a.strides == (15, 3, 1)
    a[1, 2] = 200
    assert img[2, 1] == (200, 200, 200)


def test_view_keeps_the_storage_alive():
    img = filled(np.arange(60, dtype=np.uint8).reshape(4, 5, 3))
    view = np.asarray(img)
    m = memoryview(img)
    del img
    gc.collect()
    np.testing.assert_array_equal(view, np.arange(60).reshape(4, 5, 3))
    assert m[3, 4, 2] == 59


def test_redimensioning_with_a_live_view_raises_buffer_error(tmp_path):
    img = filled(np.full((4, 5, 3), 9, np.uint8))
    view = np.asarray(img)
    img.iopen(5, 4, 2, 2)  # the same size keeps the storage: allowed
    assert img.origin == (2, 2) and img[2, 2] == (9, 9, 9)
    other = kelvoimg.Image(7, 3)
    for call in (lambda: img.iopen(6, 4), lambda: img.iopen(0, 0),
                 lambda: img.cderiv(other, "dx"), lambda: img.fixed_filter(other, "gauss3")):
        with pytest.raises(BufferError):
            call()
        assert (img.width, img.height) == (5, 4)
    # a file of the same size loads into the viewed storage; another does not
    write_ppm(tmp_path / "same.ppm", np.full((4, 5, 3), 77, np.uint8))
    write_ppm(tmp_path / "other.ppm", np.full((2, 2, 3), 1, np.uint8))
    img.iload(tmp_path / "same.ppm")
    assert (view == 77).all() and img.origin == (0, 0)
    with pytest.raises(BufferError):
        img.iload(tmp_path / "other.ppm")
    assert (view == 77).all()
    del view
    img.iload(tmp_path / "other.ppm")
    assert (img.width, img.height) == (2, 2)
    with memoryview(img):
        with pytest.raises(BufferError):
            img.iopen(3, 3)
    img.iopen(3, 3)
    assert np.asarray(img).shape == (3, 3, 3)


INT_OPERATORS = {
    "dx": lambda P, x, y: P(x + 1, y) - P(x - 1, y),
    "dy": lambda P, x, y: P(x, y + 1) - P(x, y - 1),
    "dxx": lambda P, x, y: 2 * P(x, y) - P(x + 1, y) - P(x - 1, y),
    "dxy": lambda P, x, y: P(x + 1, y + 1) - P(x + 1, y - 1) - P(x - 1, y + 1) + P(x - 1, y - 1),
    "dyy": lambda P, x, y: 2 * P(x, y) - P(x, y + 1) - P(x, y - 1),
    "lap": lambda P, x, y: 4 * P(x, y) - P(x + 1, y) - P(x - 1, y) - P(x, y + 1) - P(x, y - 1),
}


def test_per_pixel_operators_against_their_formulas(rng):
    a = picture(rng, 7, 9)
    ox, oy = -3, 5
    img = filled(a, (ox, oy))
    for c, channel in enumerate("rgb"):
        def P(x, y):
            # a neighbour outside the storage is the nearest stored pixel
            col = min(max(x - ox, 0), 8)
            row = min(max(y - oy, 0), 6)
            return int(a[row, col, c])
        for x in range(ox, ox + 9):
            for y in range(oy, oy + 7):
                for kind, formula in INT_OPERATORS.items():
                    assert getattr(img, f"{channel}_{kind}")(x, y) == formula(P, x, y)
                s = INT_OPERATORS["dx"](P, x, y) ** 2 + INT_OPERATORS["dy"](P, x, y) ** 2
                assert getattr(img, f"{channel}_mag_sqr")(x, y) == float(s)
                assert getattr(img, f"{channel}_mag")(x, y) == float(np.float32(np.sqrt(s)))


def test_magnitude_extremes():
    img = kelvoimg.Image(3, 3)
    img[2, 1] = img[1, 2] = (255, 3, 0)
    img[0, 1] = img[1, 0] = (0, 0, 0)
    img[1, 2] = (255, 4, 0)
    assert img.r_mag_sqr(1, 1) == 130050.0
    assert img.r_mag(1, 1) == 360.62445068359375
    assert img.g_mag(1, 1) == 5.0 and img.b_mag(1, 1) == 0.0
    assert kelvoimg.Image().r_lap(0, 0) == 0


def test_cderiv_and_fixed_filter_match_the_array_calls(rng):
    a = picture(rng, 12, 15)
    src = filled(a[::-1])  # storage row 0 is the picture's bottom row
    dst = kelvoimg.Image(3, 3, 4, 4)
    dst.cderiv(src, "mag", 2, 3, (1, -1), (12, 9), 0.5)
    assert (dst.width, dst.height, dst.origin) == (15, 12, (0, 0))
    np.testing.assert_array_equal(np.asarray(dst)[::-1],
                                  kelvoimg.deriv(a, "mag", step=(2, 3), start=(1, -1),
                                                 end=(12, 9), scale=0.5))
    dst.cderiv(src, 5)  # the library's own value of DerivLap
    np.testing.assert_array_equal(np.asarray(dst)[::-1], kelvoimg.deriv(a, "lap"))
    dst.fixed_filter(src, "sharpen3")
    np.testing.assert_array_equal(np.asarray(dst)[::-1], kelvoimg.filter(a, "sharpen3"))
    src.fixed_filter(src, 7)  # in place, the library's value of gauss5
    np.testing.assert_array_equal(np.asarray(src)[::-1], kelvoimg.filter(a, "gauss5"))


def test_library_refusals_raise_its_report(quiet):
    src = kelvoimg.Image(10, 8)
    dst = kelvoimg.Image(3, 3)
    for kind in (4, 6, -1):
        with pytest.raises(kelvoimg.Error) as e:
            dst.cderiv(src, kind)
        assert str(e.value) == " IDeriv: unknown type of derivative/or not yet implemented"
    # the destination was re-opened before the kind was looked at
    assert (dst.width, dst.height) == (10, 8) and (np.asarray(dst) == 0).all()
    with pytest.raises(kelvoimg.Error, match="^CDeriv: stepX and stepY must be at least 1$"):
        dst.cderiv(src, "dx", 0, 1)
    with pytest.raises(kelvoimg.Error, match="^FixedFilter: unknown filter$"):
        dst.fixed_filter(src, 11)
    with pytest.raises(ValueError, match="unknown filter 'blur'"):
        dst.fixed_filter(src, "blur")
    with pytest.raises(MemoryError,
                       match="^Iallocate: cannot allocate storage for 100000 x 100000 pixels$"):
        kelvoimg.Image(100000, 100000)
    with pytest.raises(MemoryError):
        dst.iopen(60000, 60000)
    assert dst.width == 0


def test_iload_and_iwrite(rng, tmp_path, quiet):
    a = picture(rng, 5, 6)
    write_ppm(tmp_path / "a.ppm", a)
    img = kelvoimg.Image(6, 5, 3, 3)
    img.min_x = 2
    img.iload(tmp_path / "a.ppm")
    assert img.origin == (0, 0) and img.min_x == 0
    np.testing.assert_array_equal(np.asarray(img), a[::-1])
    img.iwrite(str(tmp_path / "b.ppm"))
    assert kelvoimg.load(tmp_path / "b.ppm").tobytes() == a[::-1].tobytes()
    before = np.asarray(img).copy()
    with pytest.raises(kelvoimg.Error, match="^KelvoImg::load cannot open file"):
        img.iload(tmp_path / "missing.ppm")
    np.testing.assert_array_equal(np.asarray(img), before)
    with pytest.raises(kelvoimg.Error, match="^cannot open file"):
        img.iwrite(tmp_path / "no" / "b.ppm")


def test_icheck_all(capfd):
    img = kelvoimg.Image(5, 4, 10, 20)
    capfd.readouterr()
    assert img.icheck_all(10, 20) and img.icheck_all(14, 23)
    assert not img.icheck_all(15, 20) and not img.icheck_all(0, 0)
    assert capfd.readouterr() == ("", "")
    kelvoimg.verbose(True)
    assert not img.icheck_all(4, 3)
    assert capfd.readouterr() == ("", "Ierror: IcheckValid: out of the box....\n")


INT_MAX, INT_MIN = 2 ** 31 - 1, -2 ** 31


@pytest.mark.parametrize("image, point, inside", [
    # The window runs from INT_MAX - 1 to INT_MAX + 2: exact sums, no wrap.
    ((4, 4, INT_MAX - 1, INT_MIN), (INT_MAX, INT_MIN), True),
    ((4, 4, INT_MAX - 1, INT_MIN), (INT_MAX, INT_MIN + 3), True),
    ((4, 4, INT_MAX - 1, INT_MIN), (INT_MIN, INT_MIN), False),
    ((4, 4, INT_MAX - 1, INT_MIN), (INT_MAX, INT_MAX), False),
    ((4, 4, INT_MIN, INT_MIN), (INT_MIN + 3, INT_MIN + 3), True),
    ((0, 0), (0, 0), False),
])
def test_icheck_all_is_the_librarys_check_near_the_int_limits(capfd, image, point, inside):
    img = kelvoimg.Image(*image)
    kelvoimg.verbose(True)
    capfd.readouterr()
    assert img.icheck_all(*point) is inside
    assert capfd.readouterr() == ("", "" if inside else "Ierror: IcheckValid: out of the box....\n")


def test_copies_have_their_own_storage():
    src = filled(np.arange(240, dtype=np.uint8).reshape(8, 10, 3), (3, -2))
    for c in (src.copy(), copy.copy(src), copy.deepcopy(src)):
        assert c.origin == (0, 0)
        assert (c.min_x, c.max_x, c.min_y, c.max_y) == (3, 9, 0, 5)
        np.testing.assert_array_equal(np.asarray(c), np.asarray(src))
        c[0, 0] = (1, 1, 1)
        assert src[3, -2] == (0, 1, 2)
    assert kelvoimg.Image().copy().width == 0


def test_every_method_has_a_docstring():
    names = [n for n in dir(kelvoimg.Image) if not n.startswith("_")]
    ops = [f"{c}_{k}" for c in "rgb" for k in ("dx", "dy", "dxx", "dxy", "dyy", "lap", "mag",
                                               "mag_sqr")]
    assert set(ops) <= set(names)
    for n in names:
        assert getattr(kelvoimg.Image, n).__doc__, n
    assert "Image" in repr(kelvoimg.Image(2, 2))


IMAGE_SIGNATURES = {
    "iopen": "(width, height, orig_x=0, orig_y=0)",
    "cderiv": "(src, kind, step_x=1, step_y=1, start=None, end=None, scale=1.0)",
    "fixed_filter": "(src, filter)",
    "iload": "(path)",
    "iwrite": "(path)",
    "icheck_all": "(x, y)",
    "copy": "()",
    "r_dx": "(x, y)",
    "b_mag_sqr": "(x, y)",
}


def test_signatures_as_inspect_and_help_give_them():
    assert str(inspect.signature(kelvoimg.Image)) == "(width=0, height=0, orig_x=0, orig_y=0)"
    img = kelvoimg.Image(2, 2)
    for name, signature in IMAGE_SIGNATURES.items():
        assert str(inspect.signature(getattr(img, name))) == signature, name
        assert str(inspect.signature(getattr(kelvoimg.Image, name))) == \
            signature.replace("(", "(self, " if signature != "()" else "(self", 1), name
