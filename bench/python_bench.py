#!/usr/bin/python3
"""kelvoimg for Python against a copy of the array and against numpy, scipy and
Pillow doing the same work, all in one process, as ratios.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py [--rounds N] [--dask]

Every case is timed once per round, the cases of a round one after the other,
and each figure is the median over the rounds, so that the load of a noisy
machine falls on all cases alike. The peers' results are checked against
kelvoimg's, so that they do the same work (Pillow's filters leave the border
pixels unfiltered, so only their inner pixels are compared).
"""

import argparse
import os
import statistics
import sys
import time

import numpy as np

import kelvoimg

try:
    import scipy.ndimage as ndi
except ImportError:
    ndi = None
try:
    from PIL import Image as PILImage, ImageFilter
except ImportError:
    PILImage = None

SIZE = 4096


# --- Peers: the picture is stored bottom row first in the library, which
# matters only for kernels that are not symmetric in y (none below).

def np_gauss3(a):
    p = np.pad(a, ((1, 1), (1, 1), (0, 0)), mode="edge").astype(np.uint16)
    v = p[:-2] + 2 * p[1:-1] + p[2:]
    h = v[:, :-2] + 2 * v[:, 1:-1] + v[:, 2:]
    return ((h + 8) >> 4).astype(np.uint8)


def np_gauss5(a):
    p = np.pad(a, ((2, 2), (2, 2), (0, 0)), mode="edge").astype(np.uint32)
    v = p[:-4] + 4 * p[1:-3] + 6 * p[2:-2] + 4 * p[3:-1] + p[4:]
    h = v[:, :-4] + 4 * v[:, 1:-3] + 6 * v[:, 2:-2] + 4 * v[:, 3:-1] + v[:, 4:]
    return ((h + 128) >> 8).astype(np.uint8)


def np_sobel_v(a):
    p = np.pad(a, ((1, 1), (1, 1), (0, 0)), mode="edge").astype(np.int16)
    v = p[:-2] + 2 * p[1:-1] + p[2:]
    return np.clip(v[:, 2:] - v[:, :-2], 0, 255).astype(np.uint8)


def np_dx(a):
    out = np.zeros_like(a)
    d = a[1:-1, 2:].astype(np.int16) - a[1:-1, :-2]
    out[1:-1, 1:-1] = np.clip(d + 128, 0, 255)
    return out


def np_mag(a):
    out = np.zeros_like(a)
    b = a.astype(np.int32)
    dx = b[1:-1, 2:] - b[1:-1, :-2]
    dy = b[2:, 1:-1] - b[:-2, 1:-1]
    m = np.sqrt((dx * dx + dy * dy).astype(np.float32))
    out[1:-1, 1:-1] = np.minimum(m, 255).astype(np.uint8)
    return out


def sp_gauss(a, weights, shift):
    s = ndi.correlate1d(a.astype(np.uint32), weights, axis=0, mode="nearest")
    s = ndi.correlate1d(s, weights, axis=1, mode="nearest")
    return ((s + (1 << (shift - 1))) >> shift).astype(np.uint8)


def sp_sobel_v(a):
    s = ndi.correlate1d(a.astype(np.int16), [1, 2, 1], axis=0, mode="nearest")
    s = ndi.correlate1d(s, [-1, 0, 1], axis=1, mode="nearest")
    return np.clip(s, 0, 255).astype(np.uint8)


def sp_dx(a):
    out = np.zeros_like(a)
    d = ndi.correlate1d(a.astype(np.int16), [-1, 0, 1], axis=1)
    out[1:-1, 1:-1] = np.clip(d[1:-1, 1:-1] + 128, 0, 255)
    return out


def sp_mag(a):
    out = np.zeros_like(a)
    b = a.astype(np.int32)
    dx = ndi.correlate1d(b, [-1, 0, 1], axis=1)[1:-1, 1:-1]
    dy = ndi.correlate1d(b, [1, 0, -1], axis=0)[1:-1, 1:-1]
    out[1:-1, 1:-1] = np.minimum(np.sqrt((dx * dx + dy * dy).astype(np.float32)), 255)
    return out


PIL_KERNELS = {
    "gauss3": ((3, 3), [1, 2, 1, 2, 4, 2, 1, 2, 1], 16),
    "gauss5": ((5, 5), list(np.outer([1, 4, 6, 4, 1], [1, 4, 6, 4, 1]).ravel()), 256),
    "sobel-v": ((3, 3), [-1, 0, 1, -2, 0, 2, -1, 0, 1], 1),
}


def peers(name, a):
    """The peers' calls for one operation, each on a prepared input."""
    out = {}
    np_calls = {"gauss3": np_gauss3, "gauss5": np_gauss5, "sobel-v": np_sobel_v, "dx": np_dx,
                "mag": np_mag}
    out["numpy"] = (lambda: np_calls[name](a), False)
    if ndi is not None:
        sp_calls = {"gauss3": lambda: sp_gauss(a, [1, 2, 1], 4),
                    "gauss5": lambda: sp_gauss(a, [1, 4, 6, 4, 1], 8),
                    "sobel-v": lambda: sp_sobel_v(a), "dx": lambda: sp_dx(a),
                    "mag": lambda: sp_mag(a)}
        out["scipy"] = (sp_calls[name], False)
    if PILImage is not None and name in PIL_KERNELS:
        size, weights, scale = PIL_KERNELS[name]
        kernel = ImageFilter.Kernel(size, [float(w) for w in weights], scale=scale)
        pic = PILImage.fromarray(a)
        out["Pillow"] = (lambda: np.asarray(pic.filter(kernel)), True)
    return out


def kelvo_call(name):
    if name in kelvoimg.FILTERS:
        return lambda a, **kw: kelvoimg.filter(a, name, **kw)
    return lambda a, **kw: kelvoimg.deriv(a, name, **kw)


def image_call(name, src, dst):
    if name in kelvoimg.FILTERS:
        return lambda: dst.fixed_filter(src, name)
    return lambda: dst.cderiv(src, name, 1, 1, (0, 0), (src.width - 1, src.height - 1))


def median_times(cases, rounds):
    times = {k: [] for k in cases}
    for _ in range(rounds):
        for k, f in cases.items():
            t = time.perf_counter()
            f()
            times[k].append(time.perf_counter() - t)
    return {k: statistics.median(v) for k, v in times.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--dask", action="store_true", help="also the 20000 x 20000 Dask run")
    args = ap.parse_args()

    rng = np.random.default_rng(1)
    a = rng.integers(0, 256, (SIZE, SIZE, 3), dtype=np.uint8)
    dst = np.empty_like(a)
    out = np.empty_like(a)
    src_img = kelvoimg.Image(SIZE, SIZE)
    np.asarray(src_img)[:] = a[::-1]
    dst_img = kelvoimg.Image(SIZE, SIZE)
    cores = kelvoimg.cores()
    print(f"{SIZE} x {SIZE} RGB, {cores} cores, median of {args.rounds} rounds")

    ops = ["gauss3", "gauss5", "sobel-v", "dx", "mag"]
    cases = {"copy": lambda: a.copy(), "copyto": lambda: np.copyto(dst, a)}
    for name in ops:
        call = kelvo_call(name)
        cases[(name, "image")] = image_call(name, src_img, dst_img)
        cases[(name, "1")] = lambda call=call: call(a)
        cases[(name, "1 out")] = lambda call=call: call(a, out=out)
        cases[(name, "all")] = lambda call=call: call(a, threads=0)
        cases[(name, "all out")] = lambda call=call: call(a, out=out, threads=0)
    t = median_times(cases, args.rounds)
    copyto = t["copyto"]
    print(f"a.copy() {t['copy'] * 1e3:.1f} ms, np.copyto {copyto * 1e3:.1f} ms")
    print()
    print("op        Image call  single    /Image  single out /Image  all cores /copyto"
          "  all out /copyto")
    for name in ops:
        img = t[(name, "image")]
        print(f"{name:9} {img * 1e3:7.1f} ms {t[(name, '1')] * 1e3:7.1f} ms "
              f"{t[(name, '1')] / img:5.2f}x {t[(name, '1 out')] * 1e3:7.1f} ms "
              f"{t[(name, '1 out')] / img:5.2f}x {t[(name, 'all')] * 1e3:7.1f} ms "
              f"{t[(name, 'all')] / copyto:5.2f}x {t[(name, 'all out')] * 1e3:7.1f} ms "
              f"{t[(name, 'all out')] / copyto:5.2f}x")

    # The peers, checked and timed.
    print()
    print("op        peer     time      /copy   kelvoimg all cores faster by")
    peer_cases = {}
    for name in ops:
        want = kelvo_call(name)(a)
        for peer, (f, border_differs) in peers(name, a).items():
            got = f()
            inner = (slice(2, -2), slice(2, -2)) if border_differs else (slice(None),) * 2
            if not np.array_equal(got[inner], want[inner]):
                print(f"  {peer} {name}: not the same bytes as kelvoimg", file=sys.stderr)
            peer_cases[(name, peer)] = f
    pt = median_times(peer_cases, max(3, args.rounds // 3))
    for name in ops:
        fastest = min(v for (n, _), v in pt.items() if n == name)
        for (n, peer), v in pt.items():
            if n == name:
                print(f"{name:9} {peer:7} {v * 1e3:7.1f} ms {v / t['copy']:6.1f}x")
        print(f"{name:9} fastest peer / kelvoimg threads=0 (out=): "
              f"{fastest / t[(name, 'all out')]:.1f}x, (new array): "
              f"{fastest / t[(name, 'all')]:.1f}x")

    # Call overhead on a small array.
    small = a[:64, :64].copy()
    small_out = np.empty_like(small)
    small_src = kelvoimg.Image(64, 64)
    np.asarray(small_src)[:] = small[::-1]
    small_dst = kelvoimg.Image(64, 64)
    n = 20000

    def loop(f):
        def run():
            for _ in range(n):
                f()
        return run
    one = a[:1, :1].copy()
    one_out = np.empty_like(one)
    st = median_times({
        "filter": loop(lambda: kelvoimg.filter(small, "gauss3")),
        "filter out": loop(lambda: kelvoimg.filter(small, "gauss3", out=small_out)),
        "Image.fixed_filter": loop(lambda: small_dst.fixed_filter(small_src, "gauss3")),
        "deriv out": loop(lambda: kelvoimg.deriv(small, "dx", out=small_out)),
        "Image.cderiv": loop(lambda: small_dst.cderiv(small_src, "dx")),
        "1 x 1 filter out": loop(lambda: kelvoimg.filter(one, "gauss3", out=one_out)),
    }, 5)
    print()
    print("64 x 64, per call: " + ", ".join(f"{k} {v / n * 1e6:.2f} us" for k, v in st.items()))
    print("  overhead over the same library call on sized Images: filter "
          f"{(st['filter out'] - st['Image.fixed_filter']) / n * 1e6:.2f} us, deriv "
          f"{(st['deriv out'] - st['Image.cderiv']) / n * 1e6:.2f} us")

    if args.dask:
        dask_run(cores)


def dask_run(cores):
    import dask.array as da
    import distributed
    import kelvoimg.dask as kd

    workers = max(1, min(cores, 8))
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        n = 20000
        x = da.random.randint(0, 256, size=(n, n, 3), chunks=(4096, n, 3),
                              dtype=np.uint8).persist()
        distributed.wait(x)
        cases = {
            "copy (x + 0)": lambda: (x + np.uint8(0)).max().compute(),
            "gauss3": lambda: kd.filter(x, "gauss3").max().compute(),
            "mag": lambda: kd.deriv(x, "mag").max().compute(),
            "gauss3, threads=2 a chunk": lambda: kd.filter(x, "gauss3", threads=2).max().compute(),
        }
        t = median_times(cases, 3)
        print()
        print(f"Dask: {n} x {n} RGB in 4096-row chunks, {workers} worker processes, the "
              f"input persisted on the workers, each result reduced by max():")
        for k, v in t.items():
            print(f"  {k}: {v:.2f} s ({n * n * 3 / v / 1e9:.2f} GB/s)")
        client.close()


if __name__ == "__main__":
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    main()
