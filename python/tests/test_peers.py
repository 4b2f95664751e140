"""docs/python.md's "Coming from scikit-image and SciPy", run: every row of
its table on every channel of a picture with edges both ways, and its code
blocks as they stand (both sides of an edge, float and RGBA images)."""

import re
from pathlib import Path

import numpy as np
import pytest

import kelvoimg
from conftest import picture

ndi = pytest.importorskip("scipy.ndimage")
DOCS = Path(__file__).resolve().parents[2] / "docs" / "python.md"
S = 1 / np.sqrt(2 * np.log(2))  # the Gaussian whose three taps are 1 2 1


def section():
    text = DOCS.read_text(encoding="utf-8")
    return text[text.index("## Coming from scikit-image and SciPy"):text.index("## Errors and messages")]


def blocks():
    return re.findall(r"```python\n(.*?)```", section(), re.S)


@pytest.fixture
def a(rng):
    """Noise, flat patches, and edges whose brighter side is above, below,
    left and right."""
    a = picture(rng, 37, 41)
    a[5:12, 3:30] = 250
    a[20:26, 10:35] = 3
    return a


def channels(a):
    return [a[..., c] for c in range(3)]


def inside(x):
    return x[1:-1, 1:-1]


def test_the_table_names_the_rows_tested():
    rows = re.findall(r"^\| `(filter|deriv)\(a, \"([a-z0-9-]+)\"\)`", section(), re.M)
    assert [n for _, n in rows] == ["sobel-h", "sobel-v", "prewitt-h", "prewitt-v", "laplace3",
                                    "lap", "gauss3"]


@pytest.mark.parametrize("name,axis,sign", [("sobel-h", 0, -1), ("sobel-v", 1, 1),
                                            ("prewitt-h", 0, -1), ("prewitt-v", 1, 1)])
def test_edge_filters_against_scipy(a, name, axis, sign):
    peer = ndi.sobel if name.startswith("sobel") else ndi.prewitt
    got = kelvoimg.filter(a, name)
    for c, g in enumerate(channels(a)):
        want = np.clip(sign * peer(g.astype(np.int32), axis=axis, mode="nearest"), 0, 255)
        np.testing.assert_array_equal(got[..., c], want)
    # Each edge shows on one side only: both signs occur before clamping.
    signed = sign * peer(a[..., 0].astype(np.int32), axis=axis, mode="nearest")
    assert (signed < 0).any() and (signed > 0).any() and (got == 0).any()


@pytest.mark.parametrize("name,factor", [("sobel-h", -4), ("sobel-v", 4), ("prewitt-h", -3),
                                         ("prewitt-v", 3)])
def test_edge_filters_against_scikit_image(a, name, factor):
    filters = pytest.importorskip("skimage.filters")
    peer = getattr(filters, name.replace("-", "_"))
    got = kelvoimg.filter(a, name)
    for c, g in enumerate(channels(a)):
        want = np.clip(np.rint(factor * 255 * peer(g)), 0, 255)
        np.testing.assert_array_equal(inside(got[..., c]), inside(want))
    # The opposite sign for the -h filters: where scikit-image is positive,
    # kelvoimg gives 0.
    sk = peer(a[..., 0])
    k = inside(got[..., 0])
    if factor < 0:
        assert (k[inside(sk) > 0.05] == 0).all() and (k[inside(sk) < -0.05] > 0).all()
    else:
        assert (k[inside(sk) < -0.05] == 0).all() and (k[inside(sk) > 0.05] > 0).all()
    with pytest.raises(ValueError):
        peer(a)  # 2-D only


def test_laplacians(a):
    k8 = np.array([[-1, -1, -1], [-1, 8, -1], [-1, -1, -1]])
    got = kelvoimg.filter(a, "laplace3")
    lap = kelvoimg.deriv(a, "lap")
    for c, g in enumerate(channels(a)):
        gi = g.astype(np.int32)
        np.testing.assert_array_equal(got[..., c], np.clip(ndi.correlate(gi, k8, mode="nearest"), 0, 255))
        assert not (got[..., c] == np.clip(-ndi.laplace(gi, mode="nearest"), 0, 255)).all()
        np.testing.assert_array_equal(inside(lap[..., c]), inside(np.clip(128 - ndi.laplace(gi), 0, 255)))
    filters = pytest.importorskip("skimage.filters")
    for c, g in enumerate(channels(a)):
        want = np.clip(128 + np.rint(255 * filters.laplace(g, ksize=3)), 0, 255)
        np.testing.assert_array_equal(inside(lap[..., c]), inside(want))


def test_gauss3(a):
    got = kelvoimg.filter(a, "gauss3")
    k = np.array([[1, 2, 1], [2, 4, 2], [1, 2, 1]])
    for c, g in enumerate(channels(a)):
        gi = g.astype(np.int32)
        np.testing.assert_array_equal(got[..., c], (ndi.correlate(gi, k, mode="nearest") + 8) >> 4)
        near = ndi.gaussian_filter(g.astype(np.float64), S, truncate=1 / S, mode="nearest")
        assert np.abs(got[..., c] - near).max() <= 1
    filters = pytest.importorskip("skimage.filters")
    for c, g in enumerate(channels(a)):
        assert np.abs(got[..., c] - 255 * filters.gaussian(g, sigma=S, truncate=1 / S)).max() <= 1


def test_the_code_blocks_run_as_written(a, rng):
    pytest.importorskip("skimage")
    both, floats, rgba = blocks()
    g = a[..., 0]
    space = {"np": np, "kelvoimg": kelvoimg, "ndi": ndi, "a": a, "g": g}
    exec(both, space)
    for c, gc in enumerate(channels(a)):
        want = np.clip(-ndi.sobel(gc.astype(np.int32), axis=0, mode="nearest"), -255, 255)
        np.testing.assert_array_equal(space["signed"][..., c], want)
    assert (space["signed"] < 0).any() and (space["signed"] > 0).any()
    ai = a.astype(np.int16)
    np.testing.assert_array_equal(inside(space["dy"]), np.clip(ai[:-2, 1:-1] - ai[2:, 1:-1], -128, 127))

    f = rng.random((9, 11, 3))
    with pytest.raises(TypeError, match=r"^image: expected dtype uint8, got float64$"):
        kelvoimg.filter(f, "gauss3")
    space = {"np": np, "kelvoimg": kelvoimg, "f": f}
    exec(floats, space)
    np.testing.assert_array_equal(space["u"], np.rint(f * 255).astype(np.uint8))
    np.testing.assert_allclose(space["smooth"], kelvoimg.filter(space["u"], "gauss3") / 255, rtol=0, atol=1e-12)

    rgba_in = np.dstack([a, rng.integers(0, 256, a.shape[:2], dtype=np.uint8)])
    space = {"np": np, "kelvoimg": kelvoimg, "rgba": rgba_in, "g": g}
    exec(rgba, space)
    out = space["out"]
    assert out.shape == a.shape[:2] + (4,)
    np.testing.assert_array_equal(out[..., :3], kelvoimg.filter(a, "gauss3"))
    np.testing.assert_array_equal(out[..., 3], rgba_in[..., 3])
    # scikit-image, given all four channels, smooths the alpha too.
    from skimage.filters import gaussian
    smoothed = gaussian(rgba_in, sigma=S, truncate=1 / S, channel_axis=-1, preserve_range=True)
    assert np.abs(smoothed[..., 3] - rgba_in[..., 3]).max() > 10
