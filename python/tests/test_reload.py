"""A second run of the package's module changes nothing: importlib.reload (a
notebook's autoreload), an import after the package was taken out of
sys.modules, and both again; files and FIFOs load and save as before, with
no descriptor left open. Each case runs in a fresh interpreter, so that the
other tests keep the module they imported."""

import os
import subprocess
import sys
import textwrap

import pytest

# Runs CASE (a statement that runs the module again), then checks that the
# Image methods wrap the extension's own ones once, and loads and saves a
# file and a FIFO through the package's functions and Image.
SCRIPT = textwrap.dedent('''
    import importlib, os, sys, tempfile, threading
    import numpy as np
    import kelvoimg

    def again_by_reload():
        importlib.reload(kelvoimg)

    def again_by_import():
        global kelvoimg
        for name in [m for m in sys.modules if m == "kelvoimg" or m.startswith("kelvoimg.")]:
            del sys.modules[name]
        import kelvoimg

    first = {name: getattr(kelvoimg.Image, name)._original for name in ("iload", "iwrite")}
    for _ in range(3):
        {case}
    for name in ("iload", "iwrite"):
        method = getattr(kelvoimg.Image, name)
        assert method._original is first[name], name
        assert not hasattr(method._original, "_original"), name
        assert method.__name__ == name

    folder = tempfile.mkdtemp()
    a = np.arange(4 * 5 * 3, dtype=np.uint8).reshape(4, 5, 3)
    plain = os.path.join(folder, "a.ppm")
    kelvoimg.save(plain, a)
    data = open(plain, "rb").read()
    fifo = os.path.join(folder, "fifo")
    os.mkfifo(fifo)

    def feed():
        with open(fifo, "wb") as f:
            f.write(data)

    def drain(got):
        with open(fifo, "rb") as f:
            got.append(f.read())

    fds = len(os.listdir("/proc/self/fd"))
    for _ in range(20):
        assert (kelvoimg.load(plain) == a).all()
        t = threading.Thread(target=feed); t.start()
        assert (kelvoimg.load(fifo) == a).all()
        t.join()
        img = kelvoimg.Image()
        t = threading.Thread(target=feed); t.start()
        img.iload(fifo)
        t.join()
        assert (np.asarray(img)[::-1] == a).all()
        got = []
        t = threading.Thread(target=drain, args=(got,)); t.start()
        img.iwrite(fifo)
        t.join()
        assert got[0].endswith(a[::-1].tobytes())  # storage row 0 first
        img.iwrite(plain)
        assert (kelvoimg.load(plain) == a[::-1]).all()
        kelvoimg.save(plain, a)
    assert len(os.listdir("/proc/self/fd")) == fds
    assert threading.active_count() == 1
    assert (kelvoimg.filter(a, "gauss3") == kelvoimg.filter(a.copy(), "gauss3")).all()
    print("ok")
''')


@pytest.mark.parametrize("case", ["again_by_reload()", "again_by_import()",
                                  "again_by_reload(); again_by_import()"])
def test_running_the_module_again_changes_nothing(case):
    done = subprocess.run([sys.executable, "-c", SCRIPT.replace("{case}", case)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ok\n"


def test_a_notebook_style_double_import_keeps_one_module():
    # A cell that imports the package and its Dask part twice, then reloads
    # both as autoreload does: the functions pickle by reference still.
    script = textwrap.dedent('''
        import importlib, pickle
        import kelvoimg, kelvoimg.dask
        import kelvoimg, kelvoimg.dask
        importlib.reload(kelvoimg); importlib.reload(kelvoimg.dask)
        import kelvoimg
        assert pickle.loads(pickle.dumps(kelvoimg.filter)) is kelvoimg.filter
        assert pickle.loads(pickle.dumps(kelvoimg.dask.filter)) is kelvoimg.dask.filter
        assert not hasattr(kelvoimg.Image.iload._original, "_original")
        print(kelvoimg.__version__)
    ''')
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == __import__("kelvoimg").__version__
