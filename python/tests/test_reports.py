"""Each call's reports reach its own kelvoimg.Error and nothing else: the
process's descriptors are never touched, so what other threads print meanwhile
is neither lost nor taken into a report, fork children each get their own
reports, and a child forked while another thread is inside a call can call the
library at once."""

import multiprocessing
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import kelvoimg

# A thread prints numbered lines to descriptors 1 and 2 while the main thread
# makes failing library calls; every report is checked as it is raised.
PRINTER = r"""
import os, sys, threading
import numpy as np
import kelvoimg

tmp = sys.argv[1]
lines = 2000
bad = os.path.join(tmp, "bad.ppm")
with open(bad, "wb") as f:
    f.write(b"P6\n7\n255\n")
go = threading.Event()

def printer():
    go.wait()
    for i in range(lines):
        os.write(1, b"out line %d\n" % i)
        os.write(2, b"err line %d\n" % i)

t = threading.Thread(target=printer)
t.start()
src = kelvoimg.Image(8, 8)
dst = kelvoimg.Image()
wrong = 0
calls = 0
go.set()
while t.is_alive() or calls < 200:
    for call, want in (
        (lambda: kelvoimg.load(os.path.join(tmp, "missing.ppm")),
         "KelvoImg::load cannot open file" + os.path.join(tmp, "missing.ppm")),
        (lambda: kelvoimg.load(bad), "Error in PGM/PPM Header!"),
        (lambda: dst.fixed_filter(src, 99), "FixedFilter: unknown filter"),
        (lambda: dst.cderiv(src, 4), " IDeriv: unknown type of derivative/or not yet implemented"),
        (lambda: dst.iload(bad), "Error in PGM/PPM Header!"),
    ):
        calls += 1
        try:
            call()
            wrong += 1
        except kelvoimg.Error as e:
            wrong += str(e) != want
t.join()
os.write(1, b"calls %d wrong %d\n" % (calls, wrong))
"""


def test_lines_other_threads_print_are_neither_lost_nor_reported(tmp_path):
    run = subprocess.run([sys.executable, "-c", PRINTER, str(tmp_path)], capture_output=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr.decode()
    out = run.stdout.decode().splitlines()
    summary = out.pop()
    calls, wrong = int(summary.split()[1]), int(summary.split()[3])
    assert calls >= 200 and wrong == 0, summary
    assert out == [f"out line {i}" for i in range(2000)]
    assert run.stderr.decode().splitlines() == [f"err line {i}" for i in range(2000)]


def _load_missing(path):
    try:
        kelvoimg.load(path)
    except kelvoimg.Error as e:
        return str(e)
    return "loaded"


def test_fork_workers_each_get_their_own_reports(tmp_path):
    # A call in the parent first: nothing it leaves behind may be shared.
    with pytest.raises(kelvoimg.Error):
        kelvoimg.load(tmp_path / "parent.ppm")
    paths = [str(tmp_path / f"missing-{i}.ppm") for i in range(800)]
    with multiprocessing.get_context("fork").Pool(4) as pool:
        got = pool.map(_load_missing, paths, chunksize=4)
    assert got == [f"KelvoImg::load cannot open file{p}" for p in paths]


# The child has a few seconds for its calls; a hang ends it with status 9.
FORK_DURING_CALL = r"""
import os, signal, sys, threading
import numpy as np
import kelvoimg

tmp = sys.argv[1]
big = np.zeros((1500, 1500, 3), np.uint8)
stop = threading.Event()

def busy():
    img = kelvoimg.Image(1500, 1500)
    while not stop.is_set():
        kelvoimg.save(os.path.join(tmp, "busy.ppm"), big)
        img.iwrite(os.path.join(tmp, "busy-image.ppm"))
        try:
            kelvoimg.load(os.path.join(tmp, "missing-busy.ppm"))
        except kelvoimg.Error:
            pass

t = threading.Thread(target=busy)
t.start()
failed = 0
for i in range(12):
    pid = os.fork()
    if pid == 0:
        signal.alarm(10)
        status = 0
        try:
            path = os.path.join(tmp, "child-%d.ppm" % i)
            a = np.full((5, 7, 3), i, np.uint8)
            kelvoimg.save(path, a)
            status |= 1 * (not np.array_equal(kelvoimg.load(path), a))
            try:
                kelvoimg.load(path + ".missing")
                status |= 2
            except kelvoimg.Error as e:
                status |= 4 * (str(e) != "KelvoImg::load cannot open file" + path + ".missing")
            status |= 8 * (kelvoimg.Image(3, 2).width != 3)
        except BaseException:
            status |= 16
        os._exit(status)
    _, code = os.waitpid(pid, 0)
    failed += code != 0
stop.set()
t.join()
print(failed)
"""


def test_a_child_forked_during_another_threads_call_can_call_the_library(tmp_path):
    run = subprocess.run([sys.executable, "-c", FORK_DURING_CALL, str(tmp_path)],
                         capture_output=True, text=True, timeout=200)
    assert (run.returncode, run.stdout, run.stderr) == (0, "0\n", "")


def test_verbose_lets_the_librarys_lines_through_and_still_reports(tmp_path, capfd):
    good = tmp_path / "good.ppm"
    kelvoimg.save(good, np.zeros((2, 3, 3), np.uint8))
    capfd.readouterr()
    kelvoimg.verbose(True)
    kelvoimg.load(good)
    with pytest.raises(kelvoimg.Error, match="^KelvoImg::load cannot open file"):
        kelvoimg.load(tmp_path / "missing.ppm")
    kelvoimg.verbose(False)
    kelvoimg.load(good)
    out, err = capfd.readouterr()
    assert out == "format = 1\nwidth = 3 height = 2\nwidthStep = 16\nwidthStep = 16\n"
    assert err == f"KelvoImg::load cannot open fileIerror: {tmp_path / 'missing.ppm'}\n"
