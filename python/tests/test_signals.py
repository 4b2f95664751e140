"""Signals: Ctrl-C ends a long call, or a wait on a pipe, within half a
second with KeyboardInterrupt, and the package works afterwards; a program's
own signal handlers, which Python installs without SA_RESTART, change no
result of reading or writing a pipe."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import kelvoimg
from conftest import picture, read_ppm, write_ppm

# Run in a child process, so that a SIGINT that comes early or late cannot end
# the test session. The child prints the time from the signal to the
# KeyboardInterrupt, or how the call ended without one.
INTERRUPT = textwrap.dedent('''
    import os, signal, sys, threading, time
    import numpy as np
    import kelvoimg

    # A shell that starts the tests in the background leaves SIGINT ignored,
    # and Python then installs no KeyboardInterrupt handler of its own.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    def interrupted(call, after=0.3):
        timer = threading.Timer(after, os.kill, (os.getpid(), signal.SIGINT))
        start = time.perf_counter()
        timer.start()
        try:
            call()
        except KeyboardInterrupt:
            return time.perf_counter() - start - after
        finally:
            timer.cancel()
        return "not interrupted after %.2f s" % (time.perf_counter() - start)
''')

LONG_CALL = INTERRUPT + textwrap.dedent('''
    threads = int(sys.argv[1])
    rng = np.random.default_rng(1)
    def make(h):
        # Fortran order: the slowest layout to read, so that the call is long
        # without a large picture.
        return np.asfortranarray(rng.integers(0, 256, (h, 4096, 3), dtype=np.uint8))
    a = make(256)
    t = time.perf_counter()
    kelvoimg.filter(a, "gauss5", threads=threads)
    t = time.perf_counter() - t
    a = make(min(16384, max(256, int(256 * 2.0 / t))))  # about 2 s
    out = np.zeros(a.shape, np.uint8)
    late = interrupted(lambda: kelvoimg.filter(a, "gauss5", out=out, threads=threads))
    small = a[:300, :200]
    ok = (kelvoimg.filter(small, "gauss5", threads=threads) ==
          kelvoimg.filter(np.ascontiguousarray(small), "gauss5")).all()
    print(late, ok)
''')

PIPE_WAIT = INTERRUPT + textwrap.dedent('''
    folder = sys.argv[1]
    fifo = os.path.join(folder, "fifo")
    os.mkfifo(fifo)
    lates = [interrupted(lambda: kelvoimg.load(fifo)),             # no writer comes
             interrupted(lambda: kelvoimg.Image().iload(fifo)),
             interrupted(lambda: kelvoimg.save(fifo, np.zeros((2, 2, 3), np.uint8)))]
    # a writer that sends half a header and then waits
    def stalled():
        with open(fifo, "wb") as f:
            f.write(b"P6\\n4 ")
            f.flush()
            time.sleep(3)
    t = threading.Thread(target=stalled, daemon=True)
    t.start()
    lates.append(interrupted(lambda: kelvoimg.load(fifo)))
    # read and write of every format: no writer, a stalled writer, no reader
    lates.append(interrupted(lambda: kelvoimg.read(fifo)))
    t = threading.Thread(target=stalled, daemon=True)
    t.start()
    lates.append(interrupted(lambda: kelvoimg.read(fifo)))
    link = os.path.join(folder, "out.png")  # the format by the link's name
    os.symlink(fifo, link)
    lates.append(interrupted(lambda: kelvoimg.write(link, np.zeros((2, 2, 3), np.uint8))))
    a = np.arange(24, dtype=np.uint8).reshape(2, 4, 3)
    kelvoimg.save(os.path.join(folder, "a.ppm"), a)
    ok = (kelvoimg.load(os.path.join(folder, "a.ppm")) == a).all()
    print(" ".join(map(str, lates)), ok)
''')


def run_child(code, *args):
    run = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    *lates, ok = run.stdout.split()
    assert ok == "True", run.stdout
    return lates


@pytest.mark.parametrize("threads", [1, 2])
def test_ctrl_c_ends_a_long_call_between_bands(threads):
    late, = run_child(LONG_CALL, threads)
    assert float(late) < 0.5, late


def test_ctrl_c_ends_a_wait_on_a_pipe(tmp_path):
    lates = run_child(PIPE_WAIT, tmp_path)
    assert len(lates) == 7 and all(float(t) < 0.5 for t in lates), lates


# A write of about 2 s (PNG at zlib's level 9 of noise, sized from a short
# one), over a file that holds an earlier result.
LONG_WRITE = INTERRUPT + textwrap.dedent('''
    folder, how = sys.argv[1], sys.argv[2]
    out = os.path.join(folder, "out.png")
    rng = np.random.default_rng(1)
    def noise(h):
        return rng.integers(0, 256, (h, 2048, 3), dtype=np.uint8)
    a = noise(64)
    t = time.perf_counter()
    kelvoimg.write(out, a, compression=9)
    t = time.perf_counter() - t
    a = noise(min(16384, max(64, int(64 * 2.0 / t))))
    with open(out, "wb") as f:
        f.write(b"earlier result")
    if how == "SIGINT":
        late = interrupted(lambda: kelvoimg.write(out, a, compression=9))
        kelvoimg.write(os.path.join(folder, "small.png"), a[:4, :4])
        ok = (kelvoimg.read(os.path.join(folder, "small.png")) == a[:4, :4]).all()
        print(late, ok)
    else:
        print("writing", flush=True)
        kelvoimg.write(out, a, compression=9)
        print("not stopped")
''')


def test_ctrl_c_ends_a_long_write_and_leaves_the_file_as_it_was(tmp_path):
    late, = run_child(LONG_WRITE, tmp_path, "SIGINT")
    assert float(late) < 0.5, late
    assert sorted(os.listdir(tmp_path)) == ["out.png", "small.png"]
    assert (tmp_path / "out.png").read_bytes() == b"earlier result"


def test_a_write_ended_by_a_signal_leaves_no_temporary_file(tmp_path):
    """The package installs no handler of its own: SIGTERM, as Python leaves
    it, ends the process at once, and the file being written, which has no
    name until it is complete, goes with it."""
    try:
        os.close(os.open(tmp_path, os.O_TMPFILE | os.O_WRONLY))
    except (AttributeError, OSError):
        pytest.skip("the file system gives no unnamed files")
    child = subprocess.Popen([sys.executable, "-c", LONG_WRITE, str(tmp_path), "SIGTERM"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "writing\n", child.stderr.read()
        time.sleep(0.3)
        child.terminate()
        assert child.wait(timeout=60) == -signal.SIGTERM
    finally:
        child.kill()
        child.wait()
    assert os.listdir(tmp_path) == ["out.png"]
    assert (tmp_path / "out.png").read_bytes() == b"earlier result"


class SignalStorm:
    """SIGUSR1 to every thread of the process every millisecond, through a
    handler that does nothing."""

    def __enter__(self):
        self.caught = 0

        def handler(signum, frame):
            self.caught += 1
        self.old = signal.signal(signal.SIGUSR1, handler)
        self.stop = threading.Event()
        self.sender = threading.Thread(target=self.send, daemon=True)
        self.sender.start()
        return self

    def send(self):
        me = threading.get_ident()
        while not self.stop.wait(0.001):
            for t in threading.enumerate():
                if t.ident not in (None, me):
                    try:
                        signal.pthread_kill(t.ident, signal.SIGUSR1)
                    except ProcessLookupError:
                        pass

    def __exit__(self, *exc):
        self.stop.set()
        self.sender.join()
        signal.signal(signal.SIGUSR1, self.old)


def feed(path, data, piece=4096):
    """A thread that writes data into the FIFO in pieces, with pauses, so that
    the reader waits on it again and again."""
    def write():
        with open(path, "wb") as f:
            for i in range(0, len(data), piece):
                f.write(data[i:i + piece])
                f.flush()
                time.sleep(0.0002)
    t = threading.Thread(target=write, daemon=True)
    t.start()
    return t


def drain(path, into):
    def read():
        with open(path, "rb") as f:
            while True:
                b = f.read(4096)
                if not b:
                    return
                into.append(b)
                time.sleep(0.0002)
    t = threading.Thread(target=read, daemon=True)
    t.start()
    return t


def test_signal_handlers_change_no_result_of_a_pipe(rng, tmp_path):
    rgb = picture(rng, 300, 400)
    grey = picture(rng, 200, 500, grey=True)
    files = {"rgb": tmp_path / "rgb.ppm", "grey": tmp_path / "grey.pgm"}
    write_ppm(files["rgb"], rgb)
    files["grey"].write_bytes(b"P5\n500 200\n255\n" + grey.tobytes())
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with SignalStorm() as storm:
        for name, path in files.items():
            want = kelvoimg.load(path)
            writer = feed(fifo, path.read_bytes())
            np.testing.assert_array_equal(kelvoimg.load(fifo), want, err_msg=name)
            writer.join()
            img = kelvoimg.Image()
            writer = feed(fifo, path.read_bytes())
            img.iload(fifo)
            writer.join()
            np.testing.assert_array_equal(np.asarray(img)[::-1], want, err_msg=name)
        pieces = []
        reader = drain(fifo, pieces)
        kelvoimg.save(fifo, rgb)
        reader.join()
        (tmp_path / "saved.ppm").write_bytes(b"".join(pieces))
        np.testing.assert_array_equal(read_ppm(tmp_path / "saved.ppm"), rgb)
        # a file the writer closes early is still refused in the library's words
        writer = feed(fifo, files["rgb"].read_bytes()[:5000])
        with pytest.raises(kelvoimg.Error, match="^ILoad: the file is shorter than its header"):
            kelvoimg.load(fifo)
        writer.join()
    assert storm.caught > 10


def test_a_pipe_gives_what_the_library_gives_for_it(rng, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)

    def holding(data, seconds=3.0):
        """A writer that sends data and keeps the FIFO open."""
        def write():
            with open(fifo, "wb") as f:
                f.write(data)
                f.flush()
                time.sleep(seconds)
        t = threading.Thread(target=write, daemon=True)
        t.start()
        return t

    # A refused header ends the load at once, though the writer keeps the
    # FIFO open; so does a whole picture followed by more bytes.
    a = picture(rng, 3, 4)
    for data, outcome in ((b"XY\n1 1\n255\n" + bytes(3), "the file is not in PGM/PPM format"),
                          (b"P6\n4 3\n255\n" + a.tobytes() + b"more", a)):
        holding(data)
        start = time.perf_counter()
        if isinstance(outcome, str):
            with pytest.raises(kelvoimg.Error, match=f"^{outcome}$"):
                kelvoimg.load(fifo)
        else:
            np.testing.assert_array_equal(kelvoimg.load(fifo), outcome)
        assert time.perf_counter() - start < 1.0
    # Arguments are refused before the pipe is waited for.
    with pytest.raises(TypeError, match="^image: expected dtype uint8, got float64$"):
        kelvoimg.save(fifo, np.zeros((2, 2, 3)))
    # A reader that goes away: the library's report, naming the FIFO.
    def read_a_little():
        with open(fifo, "rb") as f:
            f.read(1000)
    t = threading.Thread(target=read_a_little, daemon=True)
    t.start()
    with pytest.raises(kelvoimg.Error, match=f"^IWrite: cannot write file {fifo}$"):
        kelvoimg.save(fifo, picture(rng, 300, 1000))
    t.join()
