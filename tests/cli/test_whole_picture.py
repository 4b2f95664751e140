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


def test_info_tells_the_alpha_of_every_input_that_has_it(tmp_path, rng):
    import tifffile
    a = noise(rng, (12, 10, 4))
    palette = Image.fromarray(a[:, :, 0] % 8, "P")
    palette.putpalette(list(range(24)))
    cases = [  # file, how it is made, its format line
        ("rgba.png", lambda p: Image.fromarray(a, "RGBA").save(p), "PNG, 8-bit RGB and alpha"),
        ("la.png", lambda p: Image.fromarray(np.ascontiguousarray(a[:, :, :2]), "LA").save(p),
         "PNG, 8-bit grey and alpha"),
        ("trns.png", lambda p: palette.save(p, transparency=3),
         "PNG, 4-bit palette with transparency"),
        ("grey-trns.png", lambda p: Image.fromarray(a[:, :, 0], "L").save(p, transparency=7),
         "PNG, 8-bit grey with transparency"),
        ("rgba.tif", lambda p: Image.fromarray(a, "RGBA").save(p), "TIFF, 8-bit RGB and alpha"),
        ("la.tif", lambda p: tifffile.imwrite(p, a[:, :, :2], photometric="minisblack",
                                              extrasamples=["unassalpha"]),
         "TIFF, 8-bit grey and alpha"),
        ("rgba.webp", lambda p: Image.fromarray(a, "RGBA").save(p, lossless=True),
         "WebP, lossless, 8-bit RGB and alpha"),
    ]
    for name, make, line in cases:
        make(tmp_path / name)
        assert f"\nformat: {line}\n" in run("info", tmp_path / name).stdout.decode(), name
        # And the output keeps it.
        run("filter", "gauss3", tmp_path / name, tmp_path / "out.png")
        assert Image.open(tmp_path / "out.png").mode in ("RGBA", "LA"), name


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


# ---- Pages and frames -----------------------------------------------------

def three_pages(tmp_path, rng):
    """A 3-page TIFF as tifffile writes stacks, its pages of different sizes
    and kinds: RGB, grey, RGBA."""
    import tifffile
    pages = [noise(rng, (30, 40, 3)), noise(rng, (20, 25)), noise(rng, (16, 18, 4))]
    path = tmp_path / "stack.tif"
    with tifffile.TiffWriter(path) as t:
        t.write(pages[0], photometric="rgb")
        t.write(pages[1], photometric="minisblack")
        t.write(pages[2], photometric="rgb", extrasamples=["unassalpha"])
    return path, pages


def test_every_page_is_filtered_on_its_own(tmp_path, rng):
    import tifffile
    src, pages = three_pages(tmp_path, rng)
    run("filter", "gauss5", src, tmp_path / "out.tif")
    with tifffile.TiffFile(tmp_path / "out.tif") as t:
        got = [p.asarray() for p in t.pages]
    assert len(got) == 3
    modes = ["RGB", "L", "RGBA"]
    for i, (page, mode) in enumerate(zip(pages, modes)):
        want = filtered(tmp_path, ("filter", "gauss5"), page, mode, f"page{i}.png")
        assert got[i].shape == page.shape
        assert (got[i] == want).all(), i
    # --page N picks one page of it into any output.
    run("filter", "gauss5", src, tmp_path / "one.png", "--page", 1)
    assert Image.open(tmp_path / "one.png").mode == "L"
    assert (pixels(tmp_path / "one.png") ==
            filtered(tmp_path, ("filter", "gauss5"), pages[1], "L", "page1.png")).all()


def test_pages_into_one_picture_fail_and_a_page_past_the_end_is_refused(tmp_path, rng):
    src, _ = three_pages(tmp_path, rng)
    r = run("filter", "gauss3", src, tmp_path / "out.png", check=False)
    assert r.returncode == 1
    assert r.stderr.decode() == (
        f"kelvoimg: {src}: the file holds 3 pages, which a PNG output cannot hold: "
        "--page N (0 to 2) picks one\n")
    assert not (tmp_path / "out.png").exists()
    r = run("filter", "gauss3", src, tmp_path / "out.tif", "--page", 3, check=False)
    assert r.returncode == 1
    assert r.stderr.decode() == f"kelvoimg: {src}: --page 3: the file holds 3 pages (--page 0 to 2)\n"
    # A one-picture file has page 0 only.
    Image.fromarray(noise(rng, (5, 5, 3)), "RGB").save(tmp_path / "a.png")
    r = run("filter", "gauss3", tmp_path / "a.png", tmp_path / "b.png", "--page", 1, check=False)
    assert r.stderr.decode() == (
        f"kelvoimg: {tmp_path / 'a.png'}: --page 1: the file holds 1 picture (--page 0 to 0)\n")


def test_info_lists_the_pages(tmp_path, rng):
    src, _ = three_pages(tmp_path, rng)
    out = run("info", src).stdout.decode()
    assert "pages: 3\n" in out
    assert "page 0: 40 x 30, RGB\npage 1: 25 x 20, grey\npage 2: 18 x 16, RGB and alpha\n" in out


def animated_webp(tmp_path, rng):
    """3 frames of different sizes and offsets, with disposal to the
    background and blending, put together by webpmux."""
    if not shutil.which("webpmux"):
        pytest.skip("webpmux is not installed")
    for i, (w, h) in enumerate([(30, 20), (12, 10), (20, 8)]):
        Image.fromarray(noise(rng, (h, w, 4)), "RGBA").save(tmp_path / f"f{i}.webp", lossless=True)
    path = tmp_path / "anim.webp"
    subprocess.run(["webpmux", "-frame", tmp_path / "f0.webp", "+100+0+0+1-b",
                    "-frame", tmp_path / "f1.webp", "+150+4+6+0+b",
                    "-frame", tmp_path / "f2.webp", "+70+2+2+1-b",
                    "-loop", "3", "-o", path], check=True, capture_output=True)
    return path


def webp_frames(path):
    im = Image.open(path)
    frames, durations = [], []
    for i in range(im.n_frames):
        im.seek(i)
        frames.append(np.asarray(im.convert("RGBA")))
        durations.append(im.info["duration"])
    return frames, durations, im.info.get("loop")


def test_animated_webp_frames_are_filtered_as_whole_canvases(tmp_path, rng):
    src = animated_webp(tmp_path, rng)
    canvases, durations, loop = webp_frames(src)
    assert len(canvases) == 3 and durations == [100, 150, 70] and loop == 3
    run("filter", "sobel-v", src, tmp_path / "out.webp", "--lossless")
    info = subprocess.run(["webpmux", "-info", tmp_path / "out.webp"], capture_output=True,
                          check=True).stdout.decode()
    assert "Number of frames: 3" in info and "Loop Count : 3" in info
    got, got_durations, got_loop = webp_frames(tmp_path / "out.webp")
    assert got_durations == durations and got_loop == 3
    for i, canvas in enumerate(canvases):
        want = filtered(tmp_path, ("filter", "sobel-v"), canvas, "RGBA", f"frame{i}.png")
        assert (got[i] == want).all(), i
    # Into TIFF: the frames as pages.
    import tifffile
    run("filter", "sobel-v", src, tmp_path / "out.tif")
    with tifffile.TiffFile(tmp_path / "out.tif") as t:
        assert len(t.pages) == 3
        for i, p in enumerate(t.pages):
            want = filtered(tmp_path, ("filter", "sobel-v"), canvases[i], "RGBA", f"frame{i}.png")
            assert (p.asarray() == want).all()
    out = run("info", src).stdout.decode()
    assert "frames: 3\n" in out and "frame 1: 30 x 20, RGB and alpha, 150 ms\n" in out


# ---- Streams of Netpbm pictures -------------------------------------------

def ppm_bytes(a):
    h, w = a.shape[:2]
    return b"P6\n%d %d\n255\n" % (w, h) + np.ascontiguousarray(a).tobytes()


def read_ppm_stream(data):
    """The pictures of a stream of P6 pictures with IWrite's header."""
    out, at = [], 0
    while at < len(data):
        fields = []
        while len(fields) < 4:
            while data[at:at + 1].isspace():
                at += 1
            if data[at:at + 1] == b"#":
                at = data.index(b"\n", at) + 1
                continue
            end = at
            while not data[end:end + 1].isspace():
                end += 1
            fields.append(data[at:end])
            at = end
        at += 1
        w, h = int(fields[1]), int(fields[2])
        out.append(np.frombuffer(data[at:at + w * h * 3], np.uint8).reshape(h, w, 3))
        at += w * h * 3
    return out


@pytest.mark.parametrize("count", [1, 3, 30])
def test_a_stream_through_a_pipe_gives_a_stream_of_as_many(tmp_path, rng, count):
    pictures = [noise(rng, (17 + i % 3, 23, 3)) for i in range(count)]
    r = run("filter", "sobel-v", "-", "-", "--format", "ppm",
            stdin=b"".join(ppm_bytes(p) for p in pictures))
    got = read_ppm_stream(r.stdout)
    assert len(got) == count
    for i, p in enumerate(pictures):
        want = filtered(tmp_path, ("filter", "sobel-v"), p, "RGB", f"p{i}.png")
        assert (got[i] == want).all(), i


def test_an_ffmpeg_round_trip_keeps_every_frame(tmp_path):
    if not shutil.which("ffmpeg") or not shutil.which("ffprobe"):
        pytest.skip("ffmpeg is not installed")
    make = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                           "testsrc=size=64x48:rate=10", "-frames:v", "30", "-f", "image2pipe",
                           "-c:v", "ppm", "-"], capture_output=True, check=True)
    r = run("filter", "sobel-v", "-", "-", "--format", "ppm", stdin=make.stdout)
    out = tmp_path / "out.mkv"
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "image2pipe", "-c:v", "ppm", "-i", "-",
                    out], input=r.stdout, check=True)
    frames = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                             "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", out],
                            capture_output=True, check=True).stdout.decode().strip()
    assert frames == "30"


def test_a_stream_cut_in_its_third_picture_fails_and_leaves_nothing(tmp_path, rng):
    data = b"".join(ppm_bytes(noise(rng, (10, 12, 3))) for _ in range(3))
    cut = tmp_path / "cut.ppm"
    cut.write_bytes(data[:-100])
    # The cut picture is named however it is met: filtered, counted for an
    # output of one picture, passed over on the way to --page N, or chosen.
    for out, more in (("out.ppm", ()), ("out.tif", ()), ("out.png", ()), ("out.jpg", ()),
                      ("out.ppm", ("--page", 2)), ("out.ppm", ("--page", 3))):
        for source, stdin in ((cut, None), ("-", cut.read_bytes())):
            r = run("filter", "gauss3", source, tmp_path / out, *more, stdin=stdin, check=False)
            assert r.returncode == 1
            assert r.stderr.decode() == (f"kelvoimg: {source}: picture 3 (--page 2): ILoad: the "
                                         "file is shorter than its header announces\n"), (out, more)
            assert not (tmp_path / out).exists()
    # A stream whose third header is broken names the third picture too.
    bad = tmp_path / "bad.ppm"
    bad.write_bytes(data[:2 * len(data) // 3] + b"P6\n-4 x\n")
    for out, more in (("out.ppm", ()), ("out.png", ()), ("out.ppm", ("--page", 3))):
        r = run("filter", "gauss3", bad, tmp_path / out, *more, check=False)
        assert r.stderr.decode().startswith(f"kelvoimg: {bad}: picture 3 (--page 2): "), (out, more)


def test_a_stream_follows_the_page_rule(tmp_path, rng):
    import tifffile
    pictures = [noise(rng, (9 + i, 11, 3)) for i in range(3)]
    src = tmp_path / "s.ppm"
    src.write_bytes(b"".join(ppm_bytes(p) for p in pictures))
    r = run("filter", "gauss3", src, tmp_path / "o.png", check=False)
    assert r.stderr.decode() == (f"kelvoimg: {src}: the file holds 3 pictures, which a PNG output "
                                 "cannot hold: --page N (0 to 2) picks one\n")
    assert not (tmp_path / "o.png").exists()
    run("filter", "gauss3", src, tmp_path / "o.tif")
    with tifffile.TiffFile(tmp_path / "o.tif") as t:
        assert [p.shape for p in t.pages] == [p.shape for p in pictures]
    run("filter", "gauss3", src, tmp_path / "two.png", "--page", 2)
    want = filtered(tmp_path, ("filter", "gauss3"), pictures[2], "RGB")
    assert (pixels(tmp_path / "two.png") == want).all()
    r = run("filter", "gauss3", src, tmp_path / "x.png", "--page", 3, check=False)
    assert r.stderr.decode() == f"kelvoimg: {src}: --page 3: the file holds 3 pictures (--page 0 to 2)\n"
    out = run("info", src).stdout.decode()
    assert "pictures: 3\n" in out and "picture 2: 11 x 11, RGB\n" in out
    # One picture is a lone picture: nothing more to list.
    src.write_bytes(ppm_bytes(pictures[0]))
    assert "picture" not in run("info", src).stdout.decode()


def test_an_animated_png_is_read_as_its_default_picture(tmp_path, rng):
    frames = [Image.fromarray(noise(rng, (20, 30, 3)), "RGB") for _ in range(3)]
    frames[0].save(tmp_path / "anim.png", save_all=True, append_images=frames[1:], duration=100)
    frames[0].save(tmp_path / "first.png")
    out = run("info", tmp_path / "anim.png").stdout.decode()
    assert "animation: animated PNG, 3 frames: the default picture is read\n" in out
    run("filter", "gauss3", tmp_path / "anim.png", tmp_path / "a.png")
    run("filter", "gauss3", tmp_path / "first.png", tmp_path / "b.png")
    assert (pixels(tmp_path / "a.png") == pixels(tmp_path / "b.png")).all()
    assert "animation" not in run("info", tmp_path / "first.png").stdout.decode()


def test_each_page_keeps_what_it_says_of_itself(tmp_path, rng):
    import tifffile
    src = tmp_path / "desc.tif"
    with tifffile.TiffWriter(src) as t:
        t.write(noise(rng, (8, 9, 3)), photometric="rgb", description="first page",
                metadata=None, resolution=(300, 300))
        t.write(noise(rng, (5, 6)), photometric="minisblack", description="second page",
                metadata=None, resolution=(72, 72))
    run("filter", "gauss3", src, tmp_path / "out.tif")
    with tifffile.TiffFile(tmp_path / "out.tif") as t:
        got = [(p.shape, p.description, p.tags["XResolution"].value) for p in t.pages]
    assert got == [((8, 9, 3), "first page", (300, 1)), ((5, 6), "second page", (72, 1))]


@pytest.mark.parametrize("mode,shape", [("L", (700, 1300)), ("LA", (600, 1100, 2)),
                                        ("RGBA", (500, 900, 4))])
def test_large_grey_and_alpha_outputs_of_many_pieces_read_back_alike(tmp_path, rng, mode, shape):
    import tifffile
    a = noise(rng, shape)
    Image.fromarray(a, mode).save(tmp_path / "in.png")
    for threads in (1, 4):
        run("filter", "gauss5", tmp_path / "in.png", tmp_path / "out.png", "--threads", threads)
        run("filter", "gauss5", tmp_path / "in.png", tmp_path / "out.tif", "--threads", threads)
        png, tif = pixels(tmp_path / "out.png"), tifffile.imread(tmp_path / "out.tif")
        assert Image.open(tmp_path / "out.png").mode == mode
        assert png.shape == a.shape and (png == tif).all()
