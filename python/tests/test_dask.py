"""kelvoimg.dask on a distributed cluster of two worker processes: every
chunking, however odd, gives the in-memory call's bytes."""

import subprocess
import sys

import dask
import dask.array as da
import numpy as np
import pytest

import kelvoimg
import kelvoimg.dask as kd
from conftest import picture

distributed = pytest.importorskip("distributed")

H, W = 13, 17

CHUNKINGS = {
    "rows of 1": (1, W, 3),
    "columns of 1": (H, 1, 3),
    "smaller than the 5x5 halo": (2, 3, 3),
    "irregular": ((5, 1, 7), (8, 1, 8), (1, 2)),
    "with an empty chunk": ((5, 0, 8), (17,), (3,)),
    "one chunk": (H, W, 3),
}


def operations(rng):
    ops = [("filter", name, {}) for name in kelvoimg.FILTERS]
    for kind in kelvoimg.KINDS:
        ops.append(("deriv", kind, {}))
        ops.append(("deriv", kind, {"step": (int(rng.integers(1, 5)), int(rng.integers(1, 5))),
                                    "scale": float(rng.choice([0.5, -1.0, 2.5])),
                                    "start": (int(rng.integers(-5, 10)),
                                              int(rng.integers(-5, 10))),
                                    "end": (int(rng.integers(5, 20)),
                                            int(rng.integers(5, 16)))}))
    ops.append(("deriv", "dx", {"step": 7, "start": (-2 ** 31, 2 ** 31 - 1),
                                "end": (2 ** 31 - 1, -2 ** 31)}))
    ops.append(("deriv", "mag", {"step": (4, 3), "start": (-2 ** 31 + 3, -2 ** 31 + 1)}))
    return ops


def both(op, name, opts, lazy, a):
    module_call = getattr(kd, op)
    memory_call = getattr(kelvoimg, op)
    return module_call(lazy, name, **opts), memory_call(a, name, **opts)


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as c:
            yield c


def compare(chunkings, ops, a, compute):
    lazy, want, labels = [], [], []
    for label, chunks in chunkings.items():
        x = da.from_array(a, chunks=chunks)
        for op, name, opts in ops:
            got, expected = both(op, name, opts, x, a)
            assert got.shape == (H, W, 3) and got.dtype == np.uint8
            assert got.chunks[:2] == x.chunks[:2]
            lazy.append(got)
            want.append(expected)
            labels.append((label, op, name, opts))
    for label, got, expected in zip(labels, compute(lazy), want):
        np.testing.assert_array_equal(got, expected, err_msg=str(label))


def test_every_chunking_equals_the_in_memory_call(rng):
    with dask.config.set(scheduler="sync"):
        compare(CHUNKINGS, operations(rng), picture(rng, H, W), lambda xs: dask.compute(*xs))


def test_on_a_cluster_of_two_worker_processes(client, rng):
    # Fewer cases than above: each task costs the cluster a round trip.
    ops = [op for op in operations(rng) if op[1] in ("gauss5", "sobel-h", "mag", "dx")]
    odd = {k: CHUNKINGS[k] for k in ("rows of 1", "smaller than the 5x5 halo", "irregular")}
    compare(odd, ops, picture(rng, H, W), lambda xs: client.compute(xs, sync=True))


def test_grey_arrays_and_numpy_input(rng):
    g = picture(rng, H, W, grey=True)
    with dask.config.set(scheduler="sync"):
        for chunks in ((1, 4), (6, 31)):
            x = da.from_array(g, chunks=chunks)
            np.testing.assert_array_equal(kd.filter(x, "gauss5").compute(),
                                          kelvoimg.filter(g, "gauss5"))
            np.testing.assert_array_equal(kd.deriv(x, "lap", step=2).compute(),
                                          kelvoimg.deriv(g, "lap", step=2))
        np.testing.assert_array_equal(kd.deriv(g, "dy").compute(), kelvoimg.deriv(g, "dy"))


def test_arguments_are_checked_when_the_graph_is_made():
    x = da.zeros((8, 8, 3), dtype=np.uint8, chunks=4)
    with pytest.raises(ValueError, match="unknown filter"):
        kd.filter(x, "blur")
    with pytest.raises(ValueError, match="step: expected at least 1"):
        kd.deriv(x, "dx", step=0)
    with pytest.raises(TypeError, match="array: expected dtype uint8, got float64"):
        kd.filter(da.zeros((8, 8, 3), chunks=4), "gauss3")
    with pytest.raises(ValueError, match="expected shape"):
        kd.filter(da.zeros((8, 8, 4, 2), dtype=np.uint8, chunks=4), "gauss3")


def test_the_pieces_of_a_region_are_checked():
    from kelvoimg import _kelvoimg
    a = np.zeros((2, 3, 3), np.uint8)
    with pytest.raises(ValueError, match="the pieces of a row differ in height"):
        _kelvoimg._filter_region([[a, a[:1]]], (0, 1), (0, 1), "gauss3")
    with pytest.raises(ValueError, match="the rows of pieces differ in width"):
        _kelvoimg._filter_region([[a], [a[:, :2]]], (0, 1), (0, 1), "gauss3")
    with pytest.raises(ValueError, match="outside the picture"):
        _kelvoimg._filter_region([[a]], (0, 3), (0, 1), "gauss3")
    with pytest.raises(TypeError):
        _kelvoimg._filter_region([a], (0, 1), (0, 1), "gauss3")
    got = _kelvoimg._filter_region([[a, a[:, :1, 0]], [a[:1], a[:1, :1]]], (1, 3), (2, 4), "gauss3")
    assert got.shape == (2, 2, 3)


def test_kelvoimg_dask_is_reached_from_the_package_and_loaded_only_then():
    code = ("import sys, kelvoimg; assert 'dask' not in sys.modules; "
            "import numpy as np; a = np.zeros((4, 5, 3), np.uint8); "
            "assert kelvoimg.dask.filter(a, 'gauss3').shape == (4, 5, 3); "
            "assert kelvoimg.dask is sys.modules['kelvoimg.dask']")
    subprocess.run([sys.executable, "-c", code], check=True)


def test_stacks_chunked_along_n_give_the_in_memory_planes(rng):
    for shape in ((7, 12, 3), (7, 12, 9), (5, 10, 11, 1), (5, 10, 11, 3), (5, 10, 11, 4)):
        a = rng.integers(0, 256, shape, dtype=np.uint8)
        x = da.from_array(a, chunks=(2,) + (5,) * (len(shape) - 1))
        np.testing.assert_array_equal(kd.filter(x, "gauss5").compute(), kelvoimg.filter(a, "gauss5"))
        np.testing.assert_array_equal(kd.deriv(x, "dx", step=2).compute(),
                                      kelvoimg.deriv(a, "dx", step=2))
    # (N, H, W) with a width of 3: a stack of grey planes, as (N, H, W, 1).
    a = rng.integers(0, 256, (4, 6, 3), dtype=np.uint8)
    x = da.from_array(a[..., None], chunks=(1, 6, 3, 1))
    want = np.stack([kelvoimg.filter(p, "sobel-v") for p in a])[..., None]
    np.testing.assert_array_equal(kd.filter(x, "sobel-v").compute(), want)


def test_an_rgba_picture_gives_the_in_memory_call_for_either_alpha(rng):
    a = rng.integers(0, 256, (23, 29, 4), dtype=np.uint8)
    # Chunks across rows and columns, and the channels cut too.
    for chunks in ((7, 9, 4), (23, 29, 4), (5, 11, 2)):
        x = da.from_array(a, chunks=chunks)
        for alpha in ("copy", "filter"):
            got = kd.filter(x, "gauss5", threads=2, alpha=alpha)
            assert got.shape == a.shape and got.chunks[:2] == x.chunks[:2]
            assert len(got.chunks[2]) == 1
            np.testing.assert_array_equal(got.compute(),
                                          kelvoimg.filter(a, "gauss5", alpha=alpha))
            np.testing.assert_array_equal(
                kd.deriv(x, "mag", step=(2, 3), start=(1, 2), alpha=alpha).compute(),
                kelvoimg.deriv(a, "mag", step=(2, 3), start=(1, 2), alpha=alpha))
    # Copied alpha is the input's; filtered alpha is the grey picture's result.
    x = da.from_array(a, chunks=(8, 8, 4))
    np.testing.assert_array_equal(kd.filter(x, "sobel-v").compute()[..., 3], a[..., 3])
    np.testing.assert_array_equal(kd.filter(x, "sobel-v", alpha="filter").compute()[..., 3],
                                  kelvoimg.filter(a[..., 3], "sobel-v"))
    # Stacks take alpha= as the in-memory call does.
    s = rng.integers(0, 256, (4, 9, 10, 4), dtype=np.uint8)
    np.testing.assert_array_equal(
        kd.filter(da.from_array(s, chunks=(1, 9, 10, 4)), "laplace3", alpha="filter").compute(),
        kelvoimg.filter(s, "laplace3", alpha="filter"))


def test_alpha_is_checked_as_the_in_memory_call_checks_it():
    x = da.zeros((8, 8, 4), dtype=np.uint8, chunks=4)
    with pytest.raises(ValueError, match="alpha: expected 'copy' or 'filter', got 'over'"):
        kd.filter(x, "gauss3", alpha="over")
    with pytest.raises(TypeError, match="alpha: expected a str, got NoneType"):
        kd.deriv(x, "dx", alpha=None)
    with pytest.raises(ValueError, match=r"array: expected shape \(H, W\), \(H, W, C\), "
                       r"\(N, H, W\) or \(N, H, W, C\) with C of 1, 3 or 4, got \(8, 8, 4, 2\)"):
        kd.filter(da.zeros((8, 8, 4, 2), dtype=np.uint8, chunks=4), "gauss3")


# --- Dask's own map_blocks and map_overlap, and a cluster started from the
# command line, as docs/python.md shows them.

DOCS = __import__("pathlib").Path(__file__).resolve().parents[2] / "docs" / "python.md"


def docs_block_after(text_before):
    import re
    text = DOCS.read_text(encoding="utf-8")
    text = text[text.index(text_before):]
    return re.search(r"```python\n(.*?)```", text, re.S).group(1)


def test_map_blocks_and_map_overlap_as_documented(rng):
    rgb = picture(rng, 1100, 700)
    rgb[300:700, 100:600] = 255
    space = {"da": da, "kelvoimg": kelvoimg, "rgb": rgb}
    exec(docs_block_after("Dask's own `map_blocks` and `map_overlap`"), space)
    with dask.config.set(scheduler="sync"):
        # Each chunk alone: the in-memory call on each chunk.
        each = space["each"].compute()
        x = space["x"]
        assert x.numblocks == (3, 2, 1)
        want = np.block([[[kelvoimg.filter(rgb[r:r + 512, c:c + 512], "gauss3")]
                          for c in (0, 512)] for r in (0, 512, 1024)])
        np.testing.assert_array_equal(each, want)
        np.testing.assert_array_equal(x.map_blocks(kelvoimg.filter, "gauss3").compute(), want)
        assert not (each == kelvoimg.filter(rgb, "gauss3")).all()
        mags = space["mags"].compute()
        np.testing.assert_array_equal(mags[:512, :512], kelvoimg.deriv(rgb[:512, :512], "mag", scale=2))
        # Overlapped: the whole picture's bytes.
        np.testing.assert_array_equal(space["whole"].compute(), kelvoimg.filter(rgb, "gauss5"))
        np.testing.assert_array_equal(space["grads"].compute(), kelvoimg.deriv(rgb, "mag", scale=2))
        small = da.from_array(rgb[:40, :30], chunks=(7, 9, 3))
        for name in kelvoimg.FILTERS:
            depth = 2 if name.endswith("5") else 1
            got = small.map_overlap(__import__("functools").partial(kelvoimg.filter, name=name),
                                    depth=(depth, depth, 0), boundary="none").compute()
            np.testing.assert_array_equal(got, kelvoimg.filter(rgb[:40, :30], name), err_msg=name)
    # name= is Dask's: the filter never sees it, and Dask says so at once.
    with pytest.raises(ValueError, match="dtype` inference failed") as e:
        x.map_blocks(kelvoimg.filter, name="gauss3")
    assert "filter() missing 1 required positional argument: 'name'" in str(e.value)


def test_a_cluster_started_with_python_m_dask(rng, tmp_path):
    """`python -m dask scheduler` and `python -m dask worker`, run by the
    Python that has the package (sys.executable: a venv's, when the tests run
    in one), on this machine's loopback address."""
    import os
    import time
    scheduler_file = tmp_path / "scheduler.json"
    env = dict(os.environ)
    if env.get("PYTHONPATH"):  # the package where this process has it, from any folder
        env["PYTHONPATH"] = os.pathsep.join(map(os.path.abspath, env["PYTHONPATH"].split(os.pathsep)))
    procs = []
    try:
        procs.append(subprocess.Popen(
            [sys.executable, "-m", "dask", "scheduler", "--host", "127.0.0.1", "--port", "0",
             "--no-dashboard", "--scheduler-file", str(scheduler_file)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=tmp_path, env=env))
        deadline = time.monotonic() + 60
        while not scheduler_file.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        assert scheduler_file.exists(), "the scheduler did not start"
        procs.append(subprocess.Popen(
            [sys.executable, "-m", "dask", "worker", "--scheduler-file", str(scheduler_file),
             "--nworkers", "1", "--nthreads", "2", "--no-dashboard", "--host", "127.0.0.1"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=tmp_path, env=env))
        a = picture(rng, 30, 20)
        with distributed.Client(scheduler_file=str(scheduler_file), timeout=60) as client:
            client.wait_for_workers(1, timeout=60)
            x = da.from_array(a, chunks=(8, 20, 3))
            np.testing.assert_array_equal(kd.filter(x, "gauss5").compute(), kelvoimg.filter(a, "gauss5"))
            np.testing.assert_array_equal(client.submit(kelvoimg.filter, a, "sobel-h").result(timeout=60),
                                          kelvoimg.filter(a, "sobel-h"))
    finally:
        for p in reversed(procs):
            p.terminate()
        for p in reversed(procs):
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
