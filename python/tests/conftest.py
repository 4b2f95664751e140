"""What the Python tests share: test pictures, PPM files written by hand, the
built command-line tool, and plain numpy references of a few operations."""

import os
import subprocess

import numpy as np
import pytest

import kelvoimg


@pytest.fixture
def rng():
    return np.random.default_rng(20261224)


def picture(rng, h, w, grey=False):
    """Noise with flat patches and edges, so that clamping and zero
    differences both occur."""
    shape = (h, w) if grey else (h, w, 3)
    a = rng.integers(0, 256, shape, dtype=np.uint8)
    a[h // 3: h // 2] = 255
    a[:, w // 4: w // 3] = 0
    return a


def write_ppm(path, a):
    """A P6 file of a (H, W, 3) array, first row first, written here rather
    than through the package."""
    h, w = a.shape[:2]
    with open(path, "wb") as f:
        f.write(b"P6\n# test picture\n%d %d\n255\n" % (w, h))
        f.write(np.ascontiguousarray(a).tobytes())


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:
        line_end = data.index(b"\n", pos)
        line = data[pos:line_end]
        pos = line_end + 1
        if not line.startswith(b"#"):
            fields.extend(line.split())
    assert fields[0] == b"P6"
    w, h = int(fields[1]), int(fields[2])
    return np.frombuffer(data[pos:pos + w * h * 3], np.uint8).reshape(h, w, 3)


@pytest.fixture
def tool():
    """Runs the built kelvoimg tool; skips where it is not built."""
    path = os.environ.get("KELVOIMG_TOOL", "")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("the kelvoimg tool is not built")

    def run(*args):
        subprocess.run([path, *map(str, args)], check=True, capture_output=True)
    return run


# --- Plain numpy references, in the library's storage orientation: storage
# row 0 is the picture's bottom row (array row H - 1).

def storage_rgb(a):
    a = np.asarray(a)
    if a.ndim == 2:
        a = np.repeat(a[:, :, None], 3, axis=2)
    return a[::-1].astype(np.int64)


def reference_filter(a, kernel, divisor):
    s = storage_rgb(a)
    k = np.asarray(kernel)
    r = k.shape[0] // 2
    h, w = s.shape[:2]
    p = np.pad(s, ((r, r), (r, r), (0, 0)), mode="edge")
    total = np.zeros_like(s)
    for j in range(k.shape[0]):
        for i in range(k.shape[1]):
            total += k[j, i] * p[j:j + h, i:i + w]
    out = (total + divisor // 2) // divisor if divisor > 1 else np.clip(total, 0, 255)
    return out.astype(np.uint8)[::-1]


def reference_deriv(a, kind, step=(1, 1), scale=1.0, start=(0, 0), end=None):
    s = storage_rgb(a)
    h, w = s.shape[:2]
    end = (w - 1, h - 1) if end is None else end
    out = np.zeros((h, w, 3), np.uint8)
    scale = float(np.float32(scale))

    def grid(anchor, last, stp, size):
        lo, hi = max(anchor, 1), min(last, size - 2)
        first = anchor + stp * (-(-(lo - anchor) // stp))
        return range(first, hi + 1, stp)

    for y in grid(start[1], end[1], step[1], h):
        for x in grid(start[0], end[0], step[0], w):
            c = s[y, x]
            dx = s[y, x + 1] - s[y, x - 1]
            dy = s[y + 1, x] - s[y - 1, x]
            lap = 4 * c - s[y, x + 1] - s[y, x - 1] - s[y + 1, x] - s[y - 1, x]
            q = {"dx": dx, "dy": dy, "lap": lap, "magsqr": dx * dx + dy * dy,
                 "mag": np.sqrt((dx * dx + dy * dy).astype(np.float64))}[kind]
            v = np.trunc(scale * q.astype(np.float64)).astype(np.int64)
            if kind in ("dx", "dy", "lap"):
                b = np.clip(v + 128, 0, 255)
            else:
                b = np.where(v > 255, 255, v & 255)
            out[y, x] = b
    return out[::-1]


@pytest.fixture
def quiet(capfd):
    """Checks that nothing reached descriptors 1 and 2 during the test."""
    capfd.readouterr()
    yield capfd
    out, err = capfd.readouterr()
    assert out == "" and err == ""


@pytest.fixture(autouse=True)
def not_verbose():
    kelvoimg.verbose(False)
    yield
    kelvoimg.verbose(False)
