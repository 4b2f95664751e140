"""Memory: the storage of a dropped result goes back to the system at once, and
large results written past the caches hold the same bytes as any other."""

import subprocess
import sys

import numpy as np

import kelvoimg
from conftest import picture

# Large calls of every kind, their results and input dropped: the process
# must be within 32 MiB of where it was before them. (Each worker thread's
# malloc arena keeps a band's worth, about 1 MiB, so the calls use at most
# four threads, whatever the machine.)
DROPPED = r"""
import os, sys
import numpy as np
import kelvoimg

def rss_mib():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS")) / 1024

tmp = sys.argv[1]
small = np.zeros((64, 64, 3), np.uint8)
kelvoimg.filter(small, "gauss3", threads=4)  # first-use memory of the module and numpy
before = rss_mib()
a = np.random.default_rng(5).integers(0, 256, (4000, 4000, 3), dtype=np.uint8)
path = os.path.join(tmp, "big.ppm")
kelvoimg.save(path, a)
for _ in range(3):
    results = [kelvoimg.filter(a, "gauss5"), kelvoimg.deriv(a, "mag", threads=4),
               kelvoimg.filter(a[:, ::2], "sobel-v", threads=4), kelvoimg.load(path)]
    del results
img = kelvoimg.Image(4000, 4000)
dst = kelvoimg.Image()
dst.fixed_filter(img, "gauss3")
dst.cderiv(img, "dx")
copy = dst.copy()
del img, dst, copy, a
print(rss_mib() - before)
"""


def test_memory_of_dropped_results_goes_back(tmp_path):
    run = subprocess.run([sys.executable, "-c", DROPPED, str(tmp_path)], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert float(run.stdout) < 32, f"{float(run.stdout):.0f} MiB kept"


def test_results_past_the_caches_hold_the_bytes_of_any_other(rng):
    # At least 16 MiB, rows of an odd length: streamed into a new array, row
    # starts off every alignment. The same results into a strided array (not
    # streamed) must agree byte for byte.
    a = picture(rng, 2100, 2731)
    assert a.nbytes >= 16 << 20
    for call in (lambda **kw: kelvoimg.filter(a, "sharpen3", **kw),
                 lambda **kw: kelvoimg.deriv(a, "lap", scale=0.75, **kw)):
        strided = np.zeros((2100, 2731 * 2, 3), np.uint8)[:, ::2]
        want = call(out=strided)
        for threads in (1, 3, 0):
            np.testing.assert_array_equal(call(threads=threads), want)


# Under an address-space limit below what a call needs, every allocation that
# fails is a MemoryError with the failure's own text, never an abort: the
# library's storage for a picture, and the engine's copy of an input that
# the result is written over.
OUT_OF_MEMORY = r"""
import resource, sys
import numpy as np
import kelvoimg

limit = 700000 * 1024  # ulimit -v 700000
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
for name, call in [
        ("image", lambda: kelvoimg.Image(16000, 16000)),
        ("filter over its input", lambda: kelvoimg.filter(a, "gauss3", out=a)),
]:
    if name == "filter over its input":
        a = np.zeros((9000, 9000, 3), np.uint8)  # 243 MB, its copy past the limit with the result
        b = np.zeros((9000, 9000, 3), np.uint8)
    try:
        call()
        print(name, "returned")
    except MemoryError as e:
        print(name, "MemoryError", e)
"""


def test_running_out_of_memory_raises_memory_error():
    run = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "image MemoryError Iallocate: cannot allocate storage for 16000 x 16000 pixels",
        "filter over its input MemoryError out of memory for a copy of the input",
    ]
