"""The package as users get it: signatures and docstrings in help(), pickling
of every public function and of Image, process pools started by fork and by
spawn, a Dask cluster of processes, map_blocks without dtype=, the docs'
cluster example, and the types that mypy sees."""

import inspect
import multiprocessing
import os
import pickle
import pydoc
import re
import subprocess
import sys
import textwrap
from concurrent.futures import ProcessPoolExecutor
from functools import partial
from pathlib import Path

import numpy as np
import pytest

import kelvoimg
import kelvoimg.dask as kd
from conftest import picture

DOCS = Path(__file__).resolve().parents[2] / "docs" / "python.md"

SIGNATURES = {
    kelvoimg.filter: "(image, name, *, out=None, threads=None, alpha='copy')",
    kelvoimg.deriv: "(image, kind, *, step=1, scale=1.0, start=None, end=None, out=None, "
                    "threads=None, alpha='copy')",
    kelvoimg.load: "(path)",
    kelvoimg.save: "(path, image)",
    kelvoimg.verbose: "(on=None)",
    kelvoimg.cores: "()",
    kd.filter: "(array, name, *, threads=None, alpha='copy')",
    kd.deriv: "(array, kind, *, step=1, scale=1.0, start=None, end=None, threads=None, "
              "alpha='copy')",
}


@pytest.mark.parametrize("function", SIGNATURES, ids=lambda f: f.__module__ + "." + f.__name__)
def test_help_shows_the_signature_and_the_docstring(function):
    assert inspect.isfunction(function)
    assert str(inspect.signature(function)) == SIGNATURES[function]
    text = pydoc.render_doc(function, renderer=pydoc.plaintext)
    assert function.__name__ + SIGNATURES[function] in text
    assert "PyCapsule" not in text and "builtin" not in text
    assert len(inspect.getdoc(function)) > 40


def test_image_methods_that_the_package_adds_show_their_signatures():
    for name, signature in (("iload", "(self, path)"), ("iwrite", "(self, path)")):
        method = getattr(kelvoimg.Image, name)
        assert str(inspect.signature(method)) == signature
        assert "ILoad" in method.__doc__ or "IWrite" in method.__doc__


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_every_public_function_pickles_by_reference(protocol):
    public = [getattr(kelvoimg, n) for n in kelvoimg.__all__ if callable(getattr(kelvoimg, n))]
    public += [kd.filter, kd.deriv, partial(kelvoimg.filter, name="gauss3", threads=2)]
    for f in public:
        back = pickle.loads(pickle.dumps(f, protocol))
        if isinstance(f, partial):
            assert back.func is f.func and back.keywords == f.keywords
        else:
            assert back is f


def image_cases(rng):
    a = picture(rng, 6, 9)
    full = kelvoimg.Image(9, 6, -4, 7)
    np.asarray(full)[...] = a
    narrowed = full.copy()
    narrowed.iopen(9, 6, 3, -2)
    narrowed.window = (2, 7, 1, 3)
    empty_window = kelvoimg.Image(4, 3)
    empty_window.window = (3, 1, 2, 0)
    return {"origin": full, "window": narrowed, "empty window": empty_window,
            "empty": kelvoimg.Image(), "one pixel": kelvoimg.Image(1, 1, 5, 5)}


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_image_pickles_its_size_origin_window_and_pixels(rng, protocol):
    for name, img in image_cases(rng).items():
        back = pickle.loads(pickle.dumps(img, protocol))
        assert type(back) is kelvoimg.Image, name
        assert (back.width, back.height, back.origin, back.window) == \
            (img.width, img.height, img.origin, img.window), name
        np.testing.assert_array_equal(np.asarray(back), np.asarray(img), err_msg=name)
        if img.width:
            assert not np.shares_memory(np.asarray(back), np.asarray(img))
    # inside other objects, and with a view of the storage alive
    img = image_cases(rng)["window"]
    view = np.asarray(img)
    box = pickle.loads(pickle.dumps({"img": img, "same": img}, protocol))
    assert box["img"] is box["same"] and box["img"].window == img.window
    del view


def test_numpy_sees_the_image_through_array_and_buffer_alike():
    img = kelvoimg.Image(4, 2)
    img[1, 1] = (7, 8, 9)
    for view in (np.asarray(img), img.__array__(), np.asarray(memoryview(img))):
        assert view.dtype == np.uint8 and view.shape == (2, 4, 3)
        assert tuple(view[1, 1]) == (7, 8, 9)
    assert img.__array__(np.int16).dtype == np.int16
    assert not np.shares_memory(img.__array__(copy=True), np.asarray(img))


def square_sum(a):
    return int(kelvoimg.deriv(a, "magsqr").sum())


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_process_pools_take_the_functions(rng, tmp_path, method):
    if method not in multiprocessing.get_all_start_methods():
        pytest.skip(f"no {method} here")
    pictures = [picture(rng, 20 + i, 30) for i in range(4)]
    work = partial(kelvoimg.filter, name="sobel-h", threads=1)
    with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context(method)) as pool:
        results = list(pool.map(work, pictures))
        images = list(pool.map(pickle.loads, [pickle.dumps(image_cases(rng)["window"])]))
        # the library's failures come back as they are
        with pytest.raises(kelvoimg.Error, match="^KelvoImg::load cannot open file.*missing"):
            pool.submit(kelvoimg.load, tmp_path / "missing.ppm").result()
    for a, r in zip(pictures, results):
        np.testing.assert_array_equal(r, kelvoimg.filter(a, "sobel-h"))
    assert images[0].window == (2, 7, 1, 3) and images[0].origin == (3, -2)


def test_map_blocks_needs_no_dtype(rng):
    da = pytest.importorskip("dask.array")
    a = picture(rng, 12, 10)
    x = da.from_array(a, chunks=(6, 10, 3))
    y = x.map_blocks(kelvoimg.filter, "gauss3")
    assert y.dtype == np.uint8 and y.shape == a.shape
    # each chunk on its own, without a halo: kelvoimg.dask gives the whole picture's
    want = np.concatenate([kelvoimg.filter(a[:6], "gauss3"), kelvoimg.filter(a[6:], "gauss3")])
    np.testing.assert_array_equal(y.compute(scheduler="sync"), want)
    z = x.map_blocks(kelvoimg.deriv, "mag", scale=0.5)
    assert z.dtype == np.uint8
    np.testing.assert_array_equal(kd.filter(x[:, :, :1], "gauss5").compute()[:, :, 0],
                                  kelvoimg.filter(a[:, :, 0], "gauss5"))
    # (H, W, 1) is grey, as (H, W) is, and stays (H, W, 1); Dask's probes,
    # (0, 0, 0) and (1, 1, 1), keep their shapes; other shapes still fail
    grey = a[:, :, 1:2]
    np.testing.assert_array_equal(kelvoimg.deriv(grey, "lap", threads=2)[:, :, 0],
                                  kelvoimg.deriv(a[:, :, 1], "lap"))
    np.testing.assert_array_equal(kelvoimg.filter(np.ones((1, 1, 1), np.uint8), "gauss3"),
                                  np.ones((1, 1, 1), np.uint8))
    for shape in ((0, 0, 0), (3, 0, 1), (0, 4, 5)):
        assert kelvoimg.filter(np.zeros(shape, np.uint8), "gauss3").shape == shape
    for shape, error in (((2, 2, 4, 2), ValueError), ((4,), ValueError)):
        with pytest.raises(error):
            kelvoimg.filter(np.zeros(shape, np.uint8), "gauss3")
    with pytest.raises(TypeError):
        kelvoimg.filter(np.zeros((0, 0, 0)), "gauss3")


def test_a_cluster_of_processes_takes_the_functions(rng):
    distributed = pytest.importorskip("distributed")
    da = pytest.importorskip("dask.array")
    a = picture(rng, 40, 50)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            np.testing.assert_array_equal(client.submit(kelvoimg.filter, a, "sobel-v").result(),
                                          kelvoimg.filter(a, "sobel-v"))
            futures = client.map(partial(kelvoimg.deriv, kind="mag", scale=2), [a, a[::-1]])
            for f, b in zip(futures, [a, a[::-1]]):
                np.testing.assert_array_equal(f.result(), kelvoimg.deriv(b, "mag", scale=2))
            img = client.submit(pickle.loads, pickle.dumps(image_cases(rng)["origin"])).result()
            assert img.origin == (-4, 7)
            x = da.from_array(a, chunks=(20, 25, 3))
            np.testing.assert_array_equal(x.map_blocks(kelvoimg.deriv, "dx").compute(),
                                          x.map_blocks(kelvoimg.deriv, "dx", dtype=np.uint8)
                                          .compute(scheduler="sync"))
            np.testing.assert_array_equal(kd.filter(x, "gauss5").compute(),
                                          kelvoimg.filter(a, "gauss5"))


def docs_block(after):
    """The first python code block of docs/python.md after the line `after`."""
    text = DOCS.read_text(encoding="utf-8")
    text = text[text.index(after):]
    return textwrap.dedent(re.search(r"```python\n(.*?)```", text, re.S).group(1))


def test_the_docs_cluster_example_runs(rng, tmp_path):
    pytest.importorskip("distributed")
    zarr = pytest.importorskip("zarr")
    a = picture(rng, 64, 48)
    zarr.save_array(str(tmp_path / "big.zarr"), a, chunks=(16, 48, 3))
    code = docs_block("One machine:").replace("n_workers=8", "n_workers=2")
    (tmp_path / "example.py").write_text(code, encoding="utf-8")
    subprocess.run([sys.executable, "example.py"], cwd=tmp_path, check=True, timeout=120,
                   capture_output=True)
    np.testing.assert_array_equal(zarr.load(str(tmp_path / "edges.zarr")),
                                  kelvoimg.deriv(a, "mag", scale=2))


USER_CODE = '''
import numpy as np
import dask.array as da
import kelvoimg
import kelvoimg.dask as kd

a = np.zeros((4, 5, 3), np.uint8)
reveal_type(kelvoimg.filter(a, "gauss3", threads=0))
reveal_type(kelvoimg.deriv(a, "mag", step=(1, 2), start=(0, 0)))
reveal_type(kelvoimg.load("a.ppm"))
reveal_type(kelvoimg.FILTERS)
img = kelvoimg.Image(4, 4)
reveal_type(img)
reveal_type(img[1, 2])
reveal_type(img.window)
reveal_type(img.r_mag(1, 1))
reveal_type(np.asarray(img))
reveal_type(kd.filter(da.zeros((4, 4, 3), np.uint8), "sobel-h"))
kelvoimg.filter(a, "blur")
kelvoimg.deriv(a, "mag", scale="big")
'''


def mypy_environment():
    """mypy finds the package where Python does: installed, or on PYTHONPATH
    (made absolute, since mypy runs in another folder)."""
    env = dict(os.environ)
    if env.get("PYTHONPATH"):
        paths = env["PYTHONPATH"].split(os.pathsep)
        env["PYTHONPATH"] = os.pathsep.join(map(os.path.abspath, paths))
    return env


def test_mypy_sees_the_types(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "user.py").write_text(USER_CODE, encoding="utf-8")
    env = mypy_environment()
    run = subprocess.run([sys.executable, "-m", "mypy", "--no-error-summary", "--cache-dir",
                          str(tmp_path / "cache"), "user.py"], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=300)
    lines = [re.sub(r"^user\.py:\d+: ", "", line) for line in run.stdout.splitlines()]
    uint8_array = ("numpy.ndarray[Any, numpy.dtype[numpy.unsignedinteger["
                   "numpy._typing._8Bit]]]")
    names = ", ".join(f"Literal['{n}']" for n in kelvoimg.FILTERS)
    revealed = [uint8_array] * 3 + [
        f"builtins.tuple[Union[{names}], ...]",
        "kelvoimg.Image",
        "Tuple[builtins.int, builtins.int, builtins.int]",
        "Tuple[builtins.int, builtins.int, builtins.int, builtins.int]",
        "builtins.float",
        uint8_array,
        "dask.array.core.Array",
    ]
    assert lines[:10] == [f'note: Revealed type is "{t}"' for t in revealed], run.stdout
    assert lines[10:] == [
        'error: Argument 2 to "filter" has incompatible type "Literal[\'blur\']"; expected '
        '"Literal[' + ", ".join(f"'{n}'" for n in kelvoimg.FILTERS) + ']"  [arg-type]',
        'error: Argument "scale" to "deriv" has incompatible type "str"; expected "float"  '
        '[arg-type]',
    ], run.stdout


def test_the_stubs_match_the_package(tmp_path):
    import typing
    assert typing.get_args(kelvoimg.FilterName) == kelvoimg.FILTERS
    assert typing.get_args(kelvoimg.DerivKind) == kelvoimg.KINDS
    pytest.importorskip("mypy")
    # What stubtest cannot tell apart: a Literal of several names is a Union
    # to mypy, and pybind11 gives Image a metaclass of its own.
    allow = tmp_path / "allow.txt"
    allow.write_text("kelvoimg.FilterName\nkelvoimg.DerivKind\nkelvoimg.Image\n")
    env = mypy_environment()
    run = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--allowlist", str(allow),
                          "--mypy-config-file", os.devnull, "kelvoimg"], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr


def test_in_tree_builds_leave_nothing_for_git():
    """What `pip install -e .` and setuptools leave in a clone is ignored."""
    root = DOCS.parents[1]
    if not (root / ".git").exists():
        pytest.skip("not a git clone")
    left = ["python/kelvoimg/_kelvoimg.cpython-311-x86_64-linux-gnu.so",
            "python/kelvoimg/_kelvoimg.abi3.so", "build-python/lib/kelvoimg/__init__.py",
            "python/kelvoimg.egg-info/PKG-INFO", "kelvoimg.egg-info/PKG-INFO",
            "python/kelvoimg/__pycache__/__init__.cpython-311.pyc", "build/CMakeCache.txt",
            "dist/kelvoimg-0.1.0.tar.gz", "debian/.debhelper/generated", "debian/files",
            "debian/python3-kelvoimg/DEBIAN/control", "obj-x86_64-linux-gnu/CMakeCache.txt"]
    done = subprocess.run(["git", "check-ignore", "--no-index", *left], cwd=root,
                          capture_output=True, text=True)
    assert sorted(done.stdout.split()) == sorted(left)
    kept = ["python/kelvoimg/__init__.py", "python/kelvoimg/py.typed", "debian/control",
            "debian/rules"]
    done = subprocess.run(["git", "check-ignore", "--no-index", *kept], cwd=root,
                          capture_output=True, text=True)
    assert done.stdout == ""
