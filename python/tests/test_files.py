"""kelvoimg.read and kelvoimg.write: picture files of every format, against
Pillow's decode and the tool's bytes, with their metadata blocks."""

import io
import os
import re
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image as PILImage
from PIL import ImageCms, PngImagePlugin

import kelvoimg
from conftest import picture, read_ppm, write_ppm

EXTENSIONS = ["png", "jpg", "jpeg", "tif", "tiff", "webp", "ppm", "PNG"]
# What Debian's Pillow does not read.
NOT_FOR_PILLOW = ["heic", "heif", "avif", "jxl", "pgm"]
LOSSLESS = {"png", "tif", "tiff", "ppm"}

SRGB = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
XMP = (b'<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/">'
       b'<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"/></x:xmpmeta>'
       b'<?xpacket end="w"?>')


def exif_block(orientation=6):
    exif = PILImage.Exif()
    exif[0x0112] = orientation  # Orientation
    exif[0x010F] = "kelvoimg test camera"  # Make
    block = exif.tobytes()
    return block[6:] if block.startswith(b"Exif\0\0") else block


def orientation(block):
    exif = PILImage.Exif()
    exif.load(block)
    return exif[0x0112]


def same_bytes(own, tool):
    """The files' bytes are equal, but for the time of writing that a Netpbm
    header's comment holds (IWrite's "... created DATE")."""
    def plain(path):
        return re.sub(rb"^(P[56]\n(?:#[^\n]*\n)*?#[^\n]*created )[^\n]*", rb"\1", path.read_bytes())
    return plain(own) == plain(tool)


def tool_path():
    path = os.environ.get("KELVOIMG_TOOL", "")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("the kelvoimg tool is not built")
    return path


def written_extensions():
    """Every extension the tool writes, as its help lists them (the table of
    formats), so that a format added there is tested here too."""
    path = os.environ.get("KELVOIMG_TOOL", "")
    if not path or not os.access(path, os.X_OK):
        return ["ppm", "pgm", "png", "jpg", "tif", "webp"]
    text = " ".join(subprocess.run([path, "--help"], check=True, capture_output=True,
                                   text=True).stdout.split())
    listed = text.split("Outputs: ")[1].split(", or")[0].split()
    return [e[1:] for e in listed]


def pillow_files(rng, tmp_path):
    """Files that Pillow made, grey, grey with alpha, RGB and RGBA, with what
    Pillow decodes of each as the file holds it."""
    a = picture(rng, 37, 53)
    alpha = picture(rng, 37, 53, grey=True)[::-1].copy()
    pictures = {"L": PILImage.fromarray(a[:, :, 1]),
                "LA": PILImage.fromarray(np.dstack([a[:, :, 0], alpha])),
                "RGB": PILImage.fromarray(a),
                "RGBA": PILImage.fromarray(np.dstack([a, alpha]))}
    made = [
        ("png", "L", dict()), ("png", "LA", dict()), ("png", "RGB", dict()),
        ("png", "RGBA", dict()),
        ("jpg", "L", dict(quality=92)), ("jpg", "RGB", dict(quality=92)),
        ("tif", "L", dict(compression="tiff_deflate")), ("tif", "RGB", dict()),
        ("tif", "RGBA", dict(compression="tiff_lzw")),
        ("webp", "RGB", dict(lossless=True)), ("webp", "RGBA", dict(lossless=True)),
        ("ppm", "RGB", dict()), ("pgm", "L", dict()),
    ]
    files = {}
    for ext, mode, options in made:
        path = tmp_path / f"{mode}.{ext}"
        pictures[mode].save(path, **options)
        files[path] = np.asarray(PILImage.open(path))
    # Palette files, which read as RGB.
    for name in ("palette.png", "palette.gif"):
        path = tmp_path / name
        pictures["RGB"].quantize(64).save(path)
        files[path] = np.asarray(PILImage.open(path).convert("RGB"))
    return files


def test_reads_every_format_as_pillow_decodes_it(rng, tmp_path):
    for path, want in pillow_files(rng, tmp_path).items():
        got = kelvoimg.read(path)
        assert got.dtype == np.uint8 and got.flags.c_contiguous, path
        assert got.shape == want.shape, path
        if path.suffix == ".jpg":
            # Both decode with libjpeg-turbo; its settings may round apart.
            assert np.abs(got.astype(int) - want).max() <= 1, path
        else:
            np.testing.assert_array_equal(got, want, err_msg=str(path))


def test_pages_and_frames_as_pillow_gives_them(rng, tmp_path):
    pages = [picture(rng, 20 + 3 * k, 30 - 2 * k) for k in range(3)]
    tiff = tmp_path / "pages.tif"
    first, *rest = [PILImage.fromarray(p) for p in pages]
    first.save(tiff, save_all=True, append_images=rest)
    for k, want in enumerate(pages):
        np.testing.assert_array_equal(kelvoimg.read(tiff, k), want, err_msg=str(k))
    with pytest.raises(IndexError) as e:
        kelvoimg.read(tiff, page=3)
    assert str(e.value) == f"{tiff}: page 3: the file holds 3 pictures (page 0 to 2)"
    frames = [PILImage.fromarray(np.dstack([p[:20, :24], np.full((20, 24), 255, np.uint8)]))
              for p in pages]
    webp = tmp_path / "frames.webp"
    frames[0].save(webp, save_all=True, append_images=frames[1:], lossless=True, duration=40)
    with PILImage.open(webp) as im:
        for k in range(3):
            im.seek(k)
            np.testing.assert_array_equal(kelvoimg.read(webp, k)[:, :, :3],
                                          np.asarray(im.convert("RGB")), err_msg=str(k))
    gif = tmp_path / "frames.gif"
    paletted = [PILImage.fromarray(p[:20, :24]).quantize(32) for p in pages]
    paletted[0].save(gif, save_all=True, append_images=paletted[1:], duration=40, loop=0)
    with PILImage.open(gif) as im:
        for k in range(3):
            im.seek(k)
            np.testing.assert_array_equal(kelvoimg.read(gif, page=k),
                                          np.asarray(im.convert("RGB")), err_msg=f"gif {k}")
    with pytest.raises(IndexError, match=r"frames.gif: page 3: the file holds 3 pictures"):
        kelvoimg.read(gif, 3)


def netpbm_stream(rng):
    """Netpbm pictures one after another, of every kind and size, as ffmpeg's
    image2pipe and netpbm's tools write them: the file's bytes and what
    each picture holds."""
    rgb, grey, plain = picture(rng, 9, 14), picture(rng, 12, 7, grey=True), picture(rng, 5, 20)
    bits = rng.integers(0, 2, (4, 10), dtype=np.uint8)
    data = (b"P6\n14 9\n255\n" + rgb.tobytes() + b"P5\n7 12\n255\n" + grey.tobytes() +
            b"P3\n20 5\n255\n" + " ".join(map(str, plain.ravel())).encode() +
            b"\nP1\n10 4\n" + " ".join(map(str, bits.ravel())).encode() + b"\n")
    return data, [rgb, grey, plain, (1 - bits) * 255]


def test_pictures_one_after_another_by_page_from_a_file_or_a_pipe(rng, tmp_path):
    data, pictures = netpbm_stream(rng)
    path = tmp_path / "stream.pnm"
    path.write_bytes(data)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)

    def from_fifo(page):
        import threading
        feeder = threading.Thread(target=lambda: fifo.write_bytes(data))
        feeder.start()
        try:
            return kelvoimg.read(fifo, page)
        finally:
            feeder.join()

    def from_pipe(page):
        import threading
        r, w = os.pipe()
        def feed():
            try:
                os.write(w, data)  # within the pipe's buffer
            finally:
                os.close(w)
        feeder = threading.Thread(target=feed)
        feeder.start()
        try:
            return kelvoimg.read(f"/proc/self/fd/{r}", page)
        finally:
            feeder.join()
            os.close(r)

    for name, read in (("file", lambda page: kelvoimg.read(path, page)), ("fifo", from_fifo),
                       ("pipe", from_pipe)):
        for page, want in enumerate(pictures):
            np.testing.assert_array_equal(read(page), want, err_msg=f"{name} {page}")
        with pytest.raises(IndexError) as e:
            read(4)
        assert str(e.value).endswith(": page 4: the file holds 4 pictures (page 0 to 3)"), name
    # The tool's --page N picks the same picture.
    tool = os.environ.get("KELVOIMG_TOOL", "")
    if tool and os.access(tool, os.X_OK):
        for page, ext in enumerate(("ppm", "pgm", "ppm", "pgm")):
            tool_out, own_out = tmp_path / f"tool.{ext}", tmp_path / f"own.{ext}"
            subprocess.run([tool, "filter", "sobel-v", "--page", str(page), path, tool_out],
                           check=True)
            kelvoimg.write(own_out, kelvoimg.filter(kelvoimg.read(path, page), "sobel-v"))
            assert same_bytes(own_out, tool_out), page


def test_a_stream_cut_short_fails_naming_the_picture_as_the_tool_does(rng, tmp_path):
    data, pictures = netpbm_stream(rng)
    third = data.index(b"P3\n")
    cases = {"pixels": data[:third - 30],           # inside the second picture's rows
             "header": data[:third + 4]}            # inside the third picture's header
    reasons = {"pixels": "picture 2 (page=1): ILoad: the file is shorter than its header announces",
               "header": "picture 3 (page=2): Netpbm: the file is shorter than its header announces"}
    for name, cut in cases.items():
        path = tmp_path / f"{name}.pnm"
        path.write_bytes(cut)
        np.testing.assert_array_equal(kelvoimg.read(path), pictures[0])
        for page in (2, 3):
            with pytest.raises(kelvoimg.Error) as e:
                kelvoimg.read(path, page)
            assert str(e.value) == f"{path}: {reasons[name]}", (name, page)
        tool = os.environ.get("KELVOIMG_TOOL", "")
        if tool and os.access(tool, os.X_OK):
            run = subprocess.run([tool, "filter", "gauss3", "--page", "3", path,
                                  tmp_path / "out.ppm"], capture_output=True, text=True)
            assert run.stderr == f"kelvoimg: {path}: " + reasons[name].replace(
                "(page=", "(--page ") + "\n", name


def restart_jpeg(tmp_path, rng, sample):
    """A JPEG with a restart marker after every row of blocks (cjpeg's
    -restart 1), large enough to be cut into several pieces for the threads."""
    h, w = 2400, 1600
    a = np.add.outer(np.arange(h) // 3, np.arange(w) // 5).astype(np.uint8)
    a = np.dstack([a, a[::-1], a[:, ::-1]])
    a[rng.integers(0, h, 4000), rng.integers(0, w, 4000)] = 255
    src = tmp_path / "big.ppm"
    write_ppm(src, a)
    path = tmp_path / f"restart-{sample}.jpg"
    with open(path, "wb") as f:
        subprocess.run(["cjpeg", "-restart", "1", "-sample", sample, "-quality", "90", src],
                       stdout=f, check=True)
    djpeg = tmp_path / "djpeg.ppm"
    subprocess.run(["djpeg", "-outfile", djpeg, path], check=True)
    return path, read_ppm(djpeg)


THREADS_SEEN = r"""
import os, sys, threading
import kelvoimg

# The most threads the process had while reading on each count.
def most_threads(threads):
    seen, done = [0], threading.Event()
    def watch():
        while not done.is_set():
            seen[0] = max(seen[0], len(os.listdir("/proc/self/task")))
    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        kelvoimg.read(sys.argv[1], threads=threads)
    finally:
        done.set()
        watcher.join()
    return seen[0]

print(most_threads(1), max(most_threads(4) for _ in range(3)))
"""


@pytest.mark.parametrize("sample", ["1x1", "2x2"])
def test_restart_intervals_are_decoded_on_the_threads_asked_for(rng, tmp_path, sample):
    path, want = restart_jpeg(tmp_path, rng, sample)
    for threads in (1, 3, 0):
        np.testing.assert_array_equal(kelvoimg.read(path, threads=threads), want,
                                      err_msg=str(threads))
    # threads= reaches the decoder: on one thread the read starts none beside
    # the caller and its watcher, on four it does.
    run = subprocess.run([sys.executable, "-c", THREADS_SEEN, str(path)], check=True,
                         capture_output=True, text=True, timeout=120)
    alone, threaded = map(int, run.stdout.split())
    assert alone == 2 and threaded > 2, run.stdout
    for bad, error in ((-1, ValueError), (1.5, TypeError), ("2", TypeError)):
        with pytest.raises(error, match="threads: expected"):
            kelvoimg.read(path, threads=bad)


@pytest.mark.parametrize("ext", EXTENSIONS + [e for e in written_extensions()
                                              if e not in EXTENSIONS + NOT_FOR_PILLOW])
def test_writes_what_pillow_reads_back(rng, tmp_path, ext):
    a = picture(rng, 29, 41)
    path = tmp_path / f"out.{ext}"
    assert kelvoimg.write(path, a) is None
    back = np.asarray(PILImage.open(path).convert("RGB"))
    if ext in LOSSLESS:
        np.testing.assert_array_equal(back, a)
    else:
        # A smooth picture stays close through the lossy formats.
        smooth = np.dstack([np.add.outer(np.arange(64), np.arange(48)).astype(np.uint8)] * 3)
        kelvoimg.write(path, smooth, quality=95)
        back = np.asarray(PILImage.open(path).convert("RGB")).astype(int)
        assert np.abs(back - smooth).mean() < 2
    np.testing.assert_array_equal(kelvoimg.read(path), back)


def test_the_tools_bytes_for_grey_and_alpha(rng, tmp_path):
    """Grey stays grey and alpha goes as the tool copies it."""
    tool = tool_path()
    g = picture(rng, 31, 26, grey=True)
    src = tmp_path / "grey.pgm"
    src.write_bytes(b"P5\n26 31\n255\n" + g.tobytes())
    for ext in ("png", "jpg", "tif", "pgm"):
        tool_out, own_out = tmp_path / f"tool.{ext}", tmp_path / f"own.{ext}"
        subprocess.run([tool, "filter", "laplace3", src, tool_out], check=True)
        kelvoimg.write(own_out, kelvoimg.filter(kelvoimg.read(src), "laplace3"))
        assert same_bytes(own_out, tool_out), ext
    rgba = np.dstack([picture(rng, 31, 26), g])
    src = tmp_path / "rgba.png"
    PILImage.fromarray(rgba).save(src)
    for ext, options, args in (("png", {}, []), ("tif", {}, []),
                               ("webp", {"lossless": True}, ["--lossless"])):
        tool_out, own_out = tmp_path / f"tool.{ext}", tmp_path / f"own.{ext}"
        subprocess.run([tool, "filter", "gauss5", src, tool_out, *args], check=True)
        kelvoimg.write(own_out, kelvoimg.filter(kelvoimg.read(src), "gauss5"), **options)
        assert same_bytes(own_out, tool_out), ext


@pytest.mark.parametrize("ext", written_extensions())
def test_the_tools_bytes_for_the_same_picture_and_options(rng, tmp_path, ext):
    tool = tool_path()
    if ext == "pgm":
        pytest.skip("grey only: test_the_tools_bytes_for_grey_and_alpha")
    a = picture(rng, 45, 67)
    src = tmp_path / "in.ppm"
    write_ppm(src, a)
    result = kelvoimg.filter(a, "gauss3")
    for options, args in (({}, []), ({"quality": 55}, ["--quality", "55"]),
                          ({"compression": 9}, ["--compression", "9"]),
                          ({"lossless": True}, ["--lossless"])):
        tool_out, own_out = tmp_path / f"tool.{ext}", tmp_path / f"own.{ext}"
        subprocess.run([tool, "filter", "gauss3", src, tool_out, *args], check=True)
        kelvoimg.write(own_out, result, threads=0, **options)
        assert same_bytes(own_out, tool_out), options


def pillow_png_with_blocks(rng, path):
    info = PngImagePlugin.PngInfo()
    info.add_itxt("XML:com.adobe.xmp", XMP.decode())
    info.add_text("Comment", "a comment")
    PILImage.fromarray(picture(rng, 33, 40)).save(path, icc_profile=SRGB, exif=exif_block(),
                                                  pnginfo=info)


def test_metadata_is_read_as_the_file_holds_it_and_written_as_the_tool_writes_it(rng, tmp_path):
    tool = tool_path()
    src = tmp_path / "in.png"
    pillow_png_with_blocks(rng, src)
    a, blocks = kelvoimg.read(src, metadata=True)
    assert set(blocks) == {"icc", "exif", "xmp", "comment"}
    assert blocks["icc"] == SRGB
    assert blocks["xmp"] == XMP
    assert blocks["comment"] == "a comment"
    assert orientation(blocks["exif"]) == 6
    np.testing.assert_array_equal(a, np.asarray(PILImage.open(src).convert("RGB")))
    for ext in ("png", "jpg", "tif", "webp"):
        tool_out, own_out = tmp_path / f"tool.{ext}", tmp_path / f"own.{ext}"
        subprocess.run([tool, "filter", "sobel-h", src, tool_out], check=True)
        kelvoimg.write(own_out, kelvoimg.filter(a, "sobel-h"), metadata=blocks)
        assert same_bytes(own_out, tool_out), ext


# What each format keeps of the blocks (docs/cli.md): TIFF keeps only the
# orientation of the EXIF, which comes back as a minimal block; WebP has no
# place for a comment, Netpbm for none.
KEPT = {
    "png": {"icc", "exif", "xmp", "comment"},
    "jpg": {"icc", "exif", "xmp", "comment"},
    "tif": {"icc", "xmp", "comment"},
    "webp": {"icc", "exif", "xmp"},
    "ppm": set(),
}


@pytest.mark.parametrize("ext", sorted(KEPT))
def test_blocks_come_back_where_the_format_keeps_them(rng, tmp_path, ext):
    blocks = {"icc": SRGB, "exif": exif_block(3), "xmp": XMP, "comment": "grüße, 1 ≠ 2"}
    path = tmp_path / f"out.{ext}"
    kelvoimg.write(path, picture(rng, 20, 30), metadata=blocks)
    _, back = kelvoimg.read(path, metadata=True)
    for key in KEPT[ext]:
        assert back[key] == blocks[key], key
    if ext == "tif":
        assert orientation(back["exif"]) == 3
        assert PILImage.open(path).getexif()[0x0112] == 3
    else:
        assert set(back) == KEPT[ext]
    if ext in ("png", "jpg", "webp"):
        assert PILImage.open(path).info.get("icc_profile") == SRGB


def test_blocks_may_be_any_bytes_like_and_a_comment_any_bytes(rng, tmp_path):
    path = tmp_path / "out.png"
    raw = b"caf\xe9"  # Latin-1, not UTF-8
    kelvoimg.write(path, picture(rng, 4, 5),
                   metadata={"icc": bytearray(SRGB), "xmp": memoryview(XMP), "comment": raw})
    _, back = kelvoimg.read(path, metadata=True)
    assert back["icc"] == SRGB and back["xmp"] == XMP
    # Bytes that are not UTF-8 come back as the surrogates that give them again.
    assert back["comment"].encode("utf-8", "surrogateescape") == raw
    kelvoimg.write(path, picture(rng, 4, 5), metadata=back)
    assert kelvoimg.read(path, metadata=True)[1]["comment"] == back["comment"]
    kelvoimg.write(path, picture(rng, 4, 5), metadata={})
    assert kelvoimg.read(path, metadata=True)[1] == {}


def test_formats_pillow_does_not_read_come_back_without_loss(rng, tmp_path):
    a = picture(rng, 24, 35)
    for ext in ("heic", "avif", "jxl"):
        if ext not in written_extensions():
            continue
        path = tmp_path / f"out.{ext}"
        kelvoimg.write(path, a, lossless=True)
        np.testing.assert_array_equal(kelvoimg.read(path), a, err_msg=ext)
        # Grey stays grey, or goes as three equal channels where the format
        # holds no grey.
        g = a[:, :, 2]
        kelvoimg.write(path, g, lossless=True)
        back = kelvoimg.read(path)
        np.testing.assert_array_equal(back, g if back.ndim == 2 else np.dstack([g] * 3),
                                      err_msg=ext)


def test_arrays_of_every_layout_and_grey(rng, tmp_path):
    a = picture(rng, 19, 23)
    path = tmp_path / "out.png"
    for array in (a[::-1], a[:, ::2], np.asfortranarray(a), a.tolist()):
        kelvoimg.write(path, np.asarray(array, np.uint8) if isinstance(array, list) else array)
        np.testing.assert_array_equal(kelvoimg.read(path), np.asarray(array, np.uint8))
    # Grey stays grey where the format holds grey, and becomes three equal
    # channels where it holds only colour; grey with alpha so too.
    g = picture(rng, 19, 23, grey=True)
    for ext, mode in (("png", "L"), ("jpg", "L"), ("tif", "L"), ("pgm", "L"), ("webp", "RGB"),
                      ("ppm", "RGB")):
        path = tmp_path / f"grey.{ext}"
        for array in (g, g[:, :, None]):
            kelvoimg.write(path, array, quality=100, lossless=True)
            with PILImage.open(path) as im:
                assert im.mode == mode, ext
                if ext not in ("jpg", "webp"):
                    np.testing.assert_array_equal(np.asarray(im.convert("L")), g)
    ga = np.dstack([g, g[::-1]])
    for ext, mode in (("png", "LA"), ("tif", "LA"), ("webp", "RGBA")):
        path = tmp_path / f"grey-alpha.{ext}"
        kelvoimg.write(path, ga, lossless=True)
        with PILImage.open(path) as im:
            assert im.mode == mode, ext
            np.testing.assert_array_equal(np.asarray(im.convert("LA")), ga)
        np.testing.assert_array_equal(kelvoimg.read(path)[..., [0, -1]], ga)


@pytest.mark.parametrize("call,error,message", [
    (lambda p: kelvoimg.write(p / "x.xyz", np.zeros((2, 2, 3), np.uint8)), ValueError,
     "x.xyz' must end in .ppm, .pgm, .png, .jpg, .jpeg, "),
    (lambda p: kelvoimg.write(p / "x.png", np.zeros((2, 2, 3), np.uint16)), TypeError,
     "array: expected dtype uint8, got uint16"),
    (lambda p: kelvoimg.write(p / "x.png", np.zeros((2, 2, 5), np.uint8)), ValueError,
     "array: expected shape (H, W), (H, W, 2), (H, W, 3) or (H, W, 4), got (2, 2, 5)"),
    (lambda p: kelvoimg.write(p / "x.jpg", np.zeros((2, 2, 4), np.uint8)), ValueError,
     "array: RGBA: JPEG files hold no alpha"),
    (lambda p: kelvoimg.write(p / "x.jpg", np.zeros((2, 2, 2), np.uint8)), ValueError,
     "array: grey with alpha: JPEG files hold no alpha"),
    (lambda p: kelvoimg.write(p / "x.pgm", np.zeros((2, 2, 3), np.uint8)), ValueError,
     "array: RGB: PGM files hold only grey"),
    (lambda p: kelvoimg.write(p / "x.png", np.zeros((0, 2, 3), np.uint8)), ValueError,
     "array: expected 1 to 2147483647 rows and columns, got (0, 2, 3)"),
    (lambda p: kelvoimg.write(p / "x.jpg", np.zeros((2, 2, 3), np.uint8), quality=0), ValueError,
     "quality: expected 1 to 100, got 0"),
    (lambda p: kelvoimg.write(p / "x.png", np.zeros((2, 2, 3), np.uint8), compression=10),
     ValueError, "compression: expected 0 to 9, got 10"),
    (lambda p: kelvoimg.write(p / "x.png", np.zeros((2, 2, 3), np.uint8), metadata={"gps": b""}),
     ValueError, "metadata: unknown key 'gps' (one of icc, exif, xmp, comment)"),
    (lambda p: kelvoimg.write(p / "x.png", np.zeros((2, 2, 3), np.uint8), metadata=[]),
     TypeError, "metadata: expected a dict, got list"),
    (lambda p: kelvoimg.write(p / "x.png", np.zeros((2, 2, 3), np.uint8),
                              metadata={"icc": "text"}),
     TypeError, "metadata['icc']: expected bytes, got str"),
    (lambda p: kelvoimg.write(p / "x.png", np.zeros((2, 2, 3), np.uint8),
                              metadata={"icc": b"not a profile"}),
     ValueError, "metadata['icc']: not a sound RGB ICC profile"),
    (lambda p: kelvoimg.write(p / "x.png", np.zeros((2, 2, 3), np.uint8),
                              metadata={"exif": b"Exif\0\0junk"}),
     ValueError, "metadata['exif']: not an EXIF block"),
    (lambda p: kelvoimg.write(p / "x.png", np.zeros((2, 2, 3), np.uint8),
                              metadata={"xmp": b"x" * (16 << 20 | 1)}),
     ValueError, "metadata['xmp']: at most 16777216 bytes, got 16777217"),
    (lambda p: kelvoimg.read(p / "x.png", page=-1), ValueError, "page: expected 0 or more, got -1"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_refused_arguments(tmp_path, call, error, message):
    (tmp_path / "x.png").write_bytes(b"")
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(error) as e:
        call(tmp_path)
    assert message in str(e.value)
    assert sorted(os.listdir(tmp_path)) == before


def test_failures_name_the_file_and_leave_nothing(rng, tmp_path):
    with pytest.raises(FileNotFoundError) as e:
        kelvoimg.read(tmp_path / "missing.png")
    assert e.value.filename == str(tmp_path / "missing.png")
    damaged = tmp_path / "damaged.png"
    buffer = io.BytesIO()
    PILImage.fromarray(picture(rng, 30, 30)).save(buffer, "PNG")
    damaged.write_bytes(buffer.getvalue()[:200])
    for path, reason in ((damaged, ": PNG: "), (tmp_path, ": cannot read: Is a directory")):
        with pytest.raises(kelvoimg.Error) as e:
            kelvoimg.read(path)
        assert str(e.value).startswith(str(path) + reason), str(e.value)
    good = tmp_path / "good.png"
    kelvoimg.write(good, picture(rng, 2, 2))
    with pytest.raises(IndexError, match=r"good.png: page 1: the file holds 1 picture \(page 0 to 0\)"):
        kelvoimg.read(good, 1)
    # A write that fails leaves neither the output nor a temporary file.
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(kelvoimg.Error) as e:
        kelvoimg.write(tmp_path / "no" / "such.png", picture(rng, 3, 3))
    assert str(e.value) == f"{tmp_path / 'no' / 'such.png'}: cannot create: No such file or directory"
    assert sorted(os.listdir(tmp_path)) == before
    # An existing file is replaced whole.
    out = tmp_path / "out.webp"
    out.write_bytes(b"old")
    a = picture(rng, 3, 3)
    kelvoimg.write(out, a, lossless=True)
    np.testing.assert_array_equal(kelvoimg.read(out), a)
    assert sorted(os.listdir(tmp_path)) == sorted(before + ["out.webp"])


def test_the_docs_example_runs(rng, tmp_path, monkeypatch):
    import pathlib
    import textwrap
    docs = (pathlib.Path(__file__).resolve().parents[2] / "docs" / "python.md").read_text()
    text = docs[docs.index("### `kelvoimg.read(path"):]
    code = textwrap.dedent(re.search(r"```python\n(.*?)```", text, re.S).group(1))
    a = picture(rng, 30, 40)
    PILImage.fromarray(a).save(tmp_path / "photo.jpg", exif=b"Exif\0\0" + exif_block(), quality=95)
    PILImage.fromarray(a).save(tmp_path / "phone.jpg")
    frames = [PILImage.fromarray(picture(rng, 30, 40)).quantize(16) for _ in range(3)]
    frames[0].save(tmp_path / "clip.gif", save_all=True, append_images=frames[1:], duration=50)
    monkeypatch.chdir(tmp_path)
    space = {"kelvoimg": kelvoimg}
    exec(code, space)
    assert orientation(space["blocks"]["exif"]) == 6
    np.testing.assert_array_equal(kelvoimg.read("edges.png"),
                                  kelvoimg.filter(space["a"], "sobel-h"))
    np.testing.assert_array_equal(space["frame"], np.asarray(frames[2].convert("RGB")))
    assert space["big"].shape == (30, 40, 3) and kelvoimg.read("small.webp").shape == (30, 40, 3)


def test_the_output_is_a_new_file_and_a_link_is_followed(rng, tmp_path):
    """As the tool writes: the permissions of a new file (0666 less the
    umask) also when a file is replaced, a link to a file replacing that
    file, and nothing else left in either folder."""
    target = tmp_path / "real" / "a.tif"
    target.parent.mkdir()
    target.write_bytes(b"old")
    target.chmod(0o600)
    link = tmp_path / "link.tif"
    link.symlink_to(target)
    a = picture(rng, 6, 7)
    mask = os.umask(0o027)
    try:
        kelvoimg.write(link, a)
        kelvoimg.write(tmp_path / "new.jpg", a)
    finally:
        os.umask(mask)
    assert link.is_symlink() and os.readlink(link) == str(target)
    np.testing.assert_array_equal(kelvoimg.read(target), a)
    for path in (target, tmp_path / "new.jpg"):
        assert os.stat(path).st_mode & 0o777 == 0o640, path
    assert sorted(os.listdir(tmp_path)) == ["link.tif", "new.jpg", "real"]
    assert os.listdir(target.parent) == ["a.tif"]


def test_the_array_calls_load_no_codec(tmp_path):
    """The array calls' module links no codec: a program that filters arrays
    maps none of the codec libraries; reading a file brings them."""
    codecs = ("libpng", "libjpeg", "libtiff", "libwebp", "libheif", "libjxl", "libgif")
    script = ("import numpy as np, kelvoimg, sys\n"
              f"codecs = {codecs!r}\n"
              "def mapped():\n"
              "    maps = open('/proc/self/maps').read()\n"
              "    print(' '.join(sorted(n for n in codecs if n in maps)))\n"
              "kelvoimg.filter(np.zeros((4, 4, 3), np.uint8), 'gauss3')\n"
              "mapped()\n"
              "kelvoimg.write(sys.argv[1], np.zeros((4, 4, 3), np.uint8))\n"
              "mapped()\n")
    out = subprocess.run([sys.executable, "-c", script, str(tmp_path / "x.png")], check=True,
                         capture_output=True, text=True).stdout.split("\n")
    assert out[0] == ""
    assert {"libjpeg", "libpng", "libtiff", "libwebp"} <= set(out[1].split())


def test_the_memory_limit_is_the_calls_own(tmp_path):
    # A progressive JPEG is decoded whole: its coefficients count.
    path = tmp_path / "progressive.jpg"
    PILImage.new("RGB", (1200, 900), (90, 140, 200)).save(path, progressive=True)
    with pytest.raises(kelvoimg.Error) as e:
        kelvoimg.read(path, memory_limit=1 << 20)
    assert str(e.value).startswith(f"{path}: JPEG: ")
    assert str(e.value).endswith("(memory_limit= raises it)")
    assert kelvoimg.read(path, memory_limit=64 << 20).shape == (900, 1200, 3)
    assert kelvoimg.read(path).shape == (900, 1200, 3)
    for bad, error in ((0, ValueError), (-5, ValueError), (1.5, TypeError), (True, TypeError)):
        with pytest.raises(error, match="memory_limit: expected"):
            kelvoimg.read(path, memory_limit=bad)


OUT_OF_MEMORY = r"""
import os, resource, sys
import numpy as np
import kelvoimg

folder = sys.argv[1]
header = os.path.join(folder, "huge.ppm")
with open(header, "wb") as f:
    f.write(b"P6\n16000 16000\n255\n" + bytes(3 * 16000 * 4))
# 432 MB, which WebP's encoder takes whole once more: past the limit.
big = np.zeros((1, 1, 3), np.uint8)
limit = 700000 * 1024  # ulimit -v 700000
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
for name, call in [("read", lambda: kelvoimg.read(header)),
                   ("write", lambda: kelvoimg.write(os.path.join(folder, "out.webp"),
                                                    np.broadcast_to(big, (12000, 12000, 3))))]:
    try:
        call()
        print(name, "returned")
    except MemoryError:
        print(name, "MemoryError")
print(sorted(os.listdir(folder)))
"""


def test_running_out_of_memory_raises_memory_error_and_leaves_no_file(tmp_path):
    run = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY, str(tmp_path)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["read MemoryError", "write MemoryError", "['huge.ppm']"]


def test_pipes_are_read_and_written_as_they_come(rng, tmp_path):
    import threading
    a = picture(rng, 21, 17)
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    png = tmp_path / "a.png"
    kelvoimg.write(png, a)
    data = png.read_bytes()
    feeder = threading.Thread(target=lambda: fifo.write_bytes(data))
    feeder.start()
    np.testing.assert_array_equal(kelvoimg.read(fifo), a)
    feeder.join()
    got = {}
    drain = threading.Thread(target=lambda: got.setdefault("bytes", fifo.read_bytes()))
    drain.start()
    # The FIFO has no extension: a link's name names the format, and the
    # FIFO is written directly, not replaced.
    link = tmp_path / "out.png"
    link.symlink_to(fifo)
    kelvoimg.write(link, a)
    drain.join()
    assert got["bytes"] == data
    assert sorted(os.listdir(tmp_path)) == ["a.png", "out.png", "pipe"]
