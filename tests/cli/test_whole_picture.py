"""The tool on everything a picture holds beside one RGB raster: alpha, grey,
pages, frames and streams of pictures. Inputs are made here by Pillow,
tifffile and ffmpeg; outputs are read back by Pillow, tifffile, webpmux and
ffprobe, and compared with the tool's own result on each part alone (a page
saved as a picture of its own, the alpha channel as a grey picture)."""

import os
import shutil
import subprocess

import numpy as np
import pytest
from PIL import Image

TOOL = os.environ["KELVOIMG_TOOL"]


def run(*args, stdin=None, check=True):
    r = subprocess.run([TOOL, *map(str, args)], input=stdin, capture_output=True)
    if check:
        assert r.returncode == 0, r.stderr.decode()
    return r


def noise(rng, shape):
    a = rng.integers(0, 256, shape, dtype=np.uint8)
    a[shape[0] // 3: shape[0] // 2] = 255  # a flat band and an edge
    return a


def pixels(path):
    return np.asarray(Image.open(path))


def filtered(tmp_path, op, a, mode, name="part.png"):
    """The tool's result of op on array a saved alone as a PNG of mode."""
    src, out = tmp_path / ("src-" + name), tmp_path / ("out-" + name)
    Image.fromarray(a, mode).save(src)
    run(*op, src, out)
    return pixels(out)


@pytest.fixture
def rng():
    return np.random.default_rng(20270104)


OPS = [("filter", "gauss3"), ("filter", "sobel-v"), ("deriv", "mag"), ("deriv", "dx")]


# ---- Alpha and grey -------------------------------------------------------

@pytest.mark.parametrize("op", OPS)
def test_rgba_keeps_its_alpha_copied_or_filtered(tmp_path, rng, op):
    a = noise(rng, (37, 53, 4))
    src = tmp_path / "rgba.png"
    Image.fromarray(a, "RGBA").save(src)
    rgb = filtered(tmp_path, op, np.ascontiguousarray(a[:, :, :3]), "RGB")
    alpha = filtered(tmp_path, op, np.ascontiguousarray(a[:, :, 3]), "L", "alpha.png")
    for mode, want_alpha in (("copy", a[:, :, 3]), ("filter", alpha)):
        out = tmp_path / f"out-{mode}.png"
        run(*op, src, out, "--alpha", mode)
        im = Image.open(out)
        assert im.mode == "RGBA"
        got = np.asarray(im)
        assert (got[:, :, :3] == rgb).all()
        assert (got[:, :, 3] == want_alpha).all(), mode
    # The default copies.
    run(*op, src, tmp_path / "default.png")
    assert (pixels(tmp_path / "default.png")[:, :, 3] == a[:, :, 3]).all()


@pytest.mark.parametrize("op", OPS)
def test_grey_alpha_stays_grey_alpha(tmp_path, rng, op):
    a = noise(rng, (29, 31, 2))
    src = tmp_path / "la.png"
    Image.fromarray(a, "LA").save(src)
    grey = filtered(tmp_path, op, np.ascontiguousarray(a[:, :, 0]), "L")
    alpha = filtered(tmp_path, op, np.ascontiguousarray(a[:, :, 1]), "L", "alpha.png")
    for mode, want_alpha in (("copy", a[:, :, 1]), ("filter", alpha)):
        out = tmp_path / f"out-{mode}.png"
        run(*op, src, out, "--alpha", mode)
        im = Image.open(out)
        assert im.mode == "LA"
        got = np.asarray(im)
        assert (got[:, :, 0] == grey).all()
        assert (got[:, :, 1] == want_alpha).all()


@pytest.mark.parametrize("op", OPS)
def test_grey_gives_the_one_channel_of_the_rgb_result(tmp_path, rng, op):
    g = noise(rng, (33, 47))
    src = tmp_path / "g.png"
    Image.fromarray(g, "L").save(src)
    rgb = filtered(tmp_path, op, np.repeat(g[:, :, None], 3, axis=2), "RGB", "rgb.png")
    # The three channels of the RGB result are equal, and grey is that.
    assert (rgb[:, :, 0] == rgb[:, :, 1]).all() and (rgb[:, :, 0] == rgb[:, :, 2]).all()
    out = tmp_path / "out.png"
    run(*op, src, out)
    im = Image.open(out)
    assert im.mode == "L"
    assert (np.asarray(im) == rgb[:, :, 0]).all()
    # PGM in, PGM out: P5 with the same bytes.
    pgm = tmp_path / "g.pgm"
    Image.fromarray(g, "L").save(pgm)
    run(*op, pgm, tmp_path / "out.pgm")
    with open(tmp_path / "out.pgm", "rb") as f:
        assert f.read(2) == b"P5"
    assert (pixels(tmp_path / "out.pgm") == rgb[:, :, 0]).all()


def test_each_output_holds_what_its_format_can(tmp_path, rng):
    a = noise(rng, (21, 19, 4))
    inputs = {"RGBA": a, "LA": np.ascontiguousarray(a[:, :, :2]),
              "L": np.ascontiguousarray(a[:, :, 0])}
    want = {  # output extension -> mode for RGBA, LA, L input
        "png": ("RGBA", "LA", "L"),
        "tif": ("RGBA", "LA", "L"),
        "webp": ("RGBA", "RGBA", "RGB"),
        "jpg": ("RGB", "L", "L"),
        "ppm": ("RGB", "RGB", "RGB"),
        "pgm": ("L", "L", "L"),
    }
    for i, (mode, arr) in enumerate(inputs.items()):
        src = tmp_path / f"in-{mode}.png"
        Image.fromarray(arr, mode).save(src)
        for ext, modes in want.items():
            out = tmp_path / f"out-{mode}.{ext}"
            run("filter", "gauss3", src, out)
            assert Image.open(out).mode == modes[i], (mode, ext)


def test_grey_tiff_and_jpeg_stay_grey(tmp_path, rng):
    import tifffile
    g = noise(rng, (40, 24))
    tifffile.imwrite(tmp_path / "g.tif", g)
    Image.fromarray(g, "L").save(tmp_path / "g.jpg", quality=95)
    want = filtered(tmp_path, ("filter", "gauss5"), g, "L")
    run("filter", "gauss5", tmp_path / "g.tif", tmp_path / "o.tif")
    got = tifffile.imread(tmp_path / "o.tif")
    assert got.shape == g.shape and (got == want).all()
    run("filter", "gauss5", tmp_path / "g.jpg", tmp_path / "o.png")
    assert Image.open(tmp_path / "o.png").mode == "L"


def test_batches_keep_alpha_and_grey(tmp_path, rng):
    a = noise(rng, (17, 23, 4))
    Image.fromarray(a, "RGBA").save(tmp_path / "a.png")
    Image.fromarray(np.ascontiguousarray(a[:, :, 0]), "L").save(tmp_path / "g.pgm")
    run("filter", "gauss3", tmp_path / "a.png", tmp_path / "g.pgm", "-o", tmp_path / "out",
        "--alpha", "filter")
    assert Image.open(tmp_path / "out" / "a.png").mode == "RGBA"
    assert Image.open(tmp_path / "out" / "g.pgm").mode == "L"
    alpha = filtered(tmp_path, ("filter", "gauss3"), np.ascontiguousarray(a[:, :, 3]), "L")
    assert (pixels(tmp_path / "out" / "a.png")[:, :, 3] == alpha).all()
