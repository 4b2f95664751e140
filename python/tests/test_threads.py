"""threads=N gives the bytes of one thread, and the GIL is let go during a
call: other Python threads run, and calls from several threads run at once."""

import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import kelvoimg
from conftest import picture

# Wide enough that the engine cuts this picture into several bands.
H, W = 420, 1500


@pytest.fixture(scope="module")
def big():
    return picture(np.random.default_rng(7), H, W)


@pytest.mark.parametrize("call", [
    lambda a, n: kelvoimg.filter(a, "gauss5", threads=n),
    lambda a, n: kelvoimg.filter(a[::-1, ::2], "sobel-h", threads=n),
    lambda a, n: kelvoimg.deriv(a, "mag", threads=n),
    lambda a, n: kelvoimg.deriv(a[:, :, 0], "lap", step=(3, 5), start=(2, 7), scale=2.5,
                                threads=n),
])
def test_every_thread_count_gives_the_same_bytes(big, call):
    one = call(big, 1)
    for n in (2, 3, 4, 5, 6, 7, 8, 0):
        np.testing.assert_array_equal(call(big, n), one, err_msg=f"threads={n}")


def test_another_python_thread_runs_during_a_call(big):
    # The call fills `out` from its top row down. If the GIL were held, this
    # thread could never see `out` half written; it watches for that state.
    src = np.full((2000, 2000, 3), 200, np.uint8)
    out = np.zeros_like(src)
    seen_half_written = False
    # On a loaded machine this thread may not be scheduled during a call; it
    # gets many calls, for up to 20 s, to see one half written.
    give_up = time.monotonic() + 20
    while time.monotonic() < give_up:
        out[:] = 0
        done = threading.Event()

        def work():
            kelvoimg.filter(src, "gauss5", out=out)
            done.set()
        t = threading.Thread(target=work)
        t.start()
        while not done.is_set():
            if out[0, 0, 0] == 200 and out[-1, -1, 2] == 0:
                seen_half_written = True
        t.join()
        assert (out == 200).all()
        if seen_half_written:
            break
    assert seen_half_written


def test_calls_from_several_threads_at_once(big):
    arrays = [np.ascontiguousarray(np.roll(big, k, axis=1)) for k in range(6)]
    want = [kelvoimg.deriv(a, "dx", scale=0.5) for a in arrays]
    with ThreadPoolExecutor(6) as pool:
        got = list(pool.map(lambda a: kelvoimg.deriv(a, "dx", scale=0.5), arrays))
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)


def test_library_calls_from_several_threads_keep_their_reports(tmp_path, capfd):
    # Each call's report reaches its own exception, whatever runs beside it.
    good = tmp_path / "good.ppm"
    kelvoimg.save(good, picture(np.random.default_rng(1), 30, 40))
    capfd.readouterr()

    def one(i):
        if i % 2:
            return kelvoimg.load(good).shape
        try:
            kelvoimg.load(tmp_path / f"missing{i}.ppm")
        except kelvoimg.Error as e:
            return str(e)
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(one, range(40)))
    for i, r in enumerate(results):
        assert r == ((30, 40, 3) if i % 2 else
                     f"KelvoImg::load cannot open file{tmp_path / f'missing{i}.ppm'}")
    assert capfd.readouterr() == ("", "")


def test_images_in_use_by_a_call_on_another_thread_are_guarded():
    # While one thread's fixed_filter runs without the GIL, this thread may
    # neither touch its destination nor re-dimension its source.
    src = kelvoimg.Image(2000, 2000)
    dst = kelvoimg.Image(2000, 2000)
    refused = set()
    for _ in range(20):
        done = threading.Event()

        def work():
            dst.fixed_filter(src, "gauss5")
            done.set()
        t = threading.Thread(target=work)
        t.start()
        while not done.is_set():
            for name, call in (("pixel", lambda: dst[0, 0]), ("view", lambda: memoryview(dst)),
                               ("resize", lambda: src.iopen(1, 1))):
                try:
                    call()
                except (RuntimeError, BufferError) as e:
                    assert "another thread" in str(e)
                    refused.add(name)
                else:
                    if name == "resize":  # the call had just ended
                        src.iopen(2000, 2000)
        t.join()
        if refused == {"pixel", "view", "resize"}:
            break
    assert refused == {"pixel", "view", "resize"}


# Under an address-space limit a little above what the process holds, the
# calls have no room for the threads and bands they would take.
SHORT_OF_MEMORY = r"""
import resource
import numpy as np
import kelvoimg

a = np.random.default_rng(3).integers(0, 256, (1200, 1100, 3), dtype=np.uint8)
calls = [lambda out: kelvoimg.filter(a, "gauss5", out=out, threads=8),
         lambda out: kelvoimg.deriv(a, "mag", out=out, threads=0),
         lambda out: kelvoimg.filter(a, "sobel-v", out=out)]
wants = [call(np.zeros_like(a)) for call in calls]
outs = [np.zeros_like(a) for _ in calls]
outcomes = []
for extra_mib in (1, 4, 12, 24, 48, 96):
    vm = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize"))
    resource.setrlimit(resource.RLIMIT_AS, (vm * 1024 + (extra_mib << 20), resource.RLIM_INFINITY))
    for call, out in zip(calls, outs):
        out[:] = 0
        try:
            call(out)
            outcomes.append(True)
        except MemoryError:
            outcomes.append(None)
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    for i, (want, out) in enumerate(zip(wants, outs)):
        if outcomes[-3 + i]:
            assert np.array_equal(out, want), (extra_mib, i)
print(outcomes.count(True), outcomes.count(None))
"""


def test_short_of_memory_a_call_gives_its_bytes_or_memory_error_silently():
    run = subprocess.run([sys.executable, "-c", SHORT_OF_MEMORY], capture_output=True, text=True,
                         timeout=100)
    assert (run.returncode, run.stderr) == (0, "")
    done, refused = map(int, run.stdout.split())
    assert done + refused == 18 and done > 0
