"""The decoder processes as one resource of the host: their memory budget,
their number, their end when idle, their starts, and their use under gevent.

Each case runs in a fresh interpreter, so that it sees a pool and a budget
of its own."""

import base64
import os
import struct
import sys
import zlib

import cv2
import numpy as np
import pytest
from harness import run, run_greenlets

COMMON = r"""
import base64, os, struct, sys, tempfile, threading, time, zlib
import cv2, numpy as np
from halvorn.vantry.data._ferrick import _decoder_pids, load_image_sequence_from_hdd, save_image_sequence_to_hdd
from halvorn.vantry.fields._plovane import build_numpy_array_from_image_payload


def status(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            return next(int(line.split()[1]) << 10 for line in f if line.startswith(key))
    except (OSError, StopIteration):  # ended meanwhile
        return 0


def folder_of(files):
    folder = tempfile.mkdtemp()
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    return folder


def png(picture):
    return cv2.imencode(".png", picture)[1].tobytes()


def small_files(count):
    return {f"{i}.png": png(np.full((4 + i, 5, 3), i, np.uint8)) for i in range(count)}


def payload(data):
    return {"data_base64": base64.b64encode(data).decode()}


def ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except OSError:
        return None


# The children of decoder processes, each decoding a file.
def decoding(pids):
    out = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                out += [int(child) for child in f.read().split()]
        except OSError:  # ended meanwhile
            pass
    return out


# Waits until each of the pool's processes is ready and waits for a
# request (asleep, watching its socket, with no child); returns their pids.
# One still starting when its batch ended is known by the pid of the
# process the host started until a later batch hears it ready: batches of
# as many small files as there are processes make sure one does.
def wait_ready(pids):
    def idle(pid):
        try:
            with open(f"/proc/{pid}/wchan") as f:
                return "poll" in f.read() and not decoding([pid])
        except OSError:
            return False

    while not all(idle(pid) for pid in pids):
        time.sleep(0.01)
        folder = folder_of(small_files(len(pids)))
        load_image_sequence_from_hdd(folder, [{"name": name} for name in sorted(os.listdir(folder))])
        pids = _decoder_pids()
    return pids


# Waits until a child of one of the processes works (a few ticks of CPU
# time); returns it.
def busy_one(pids):
    while True:
        for child in decoding(pids):
            now = ticks(child)
            if now is not None and now > 2:
                return child
        time.sleep(0.001)
"""


# ---------------------------------------------------------------------------
# One memory budget for every decode of the process

# A host loads a collection of files that each claim a large picture: the
# resident memory of all its decoder processes together, sampled while the
# collection loads, against the peak of one such decode alone.
MEMORY = COMMON + r"""
kind, count = sys.argv[1], int(sys.argv[2])
if kind == "jpeg":  # a few hundred bytes claiming half the pixel limit
    data = bytearray(cv2.imencode(".jpg", np.full((8, 8, 3), 128, np.uint8))[1].tobytes())
    struct.pack_into(">HH", data, data.index(b"\xff\xc0") + 5, 9459, 9459)
    data = bytes(data)
else:
    data = png(np.zeros((8000, 8000, 3), np.uint8))
folder = folder_of({str(i): data for i in range(count)})
peak, done = [0], threading.Event()


def sample():
    while not done.is_set():
        pids = _decoder_pids()
        peak[0] = max(peak[0], sum(status(pid, "VmRSS:") for pid in pids + decoding(pids)))


sampler = threading.Thread(target=sample)
sampler.start()
loaded = load_image_sequence_from_hdd(folder, [{"name": str(i)} for i in range(count)])
done.set()
sampler.join()
assert all("image" in item for item in loaded), loaded
pids = _decoder_pids()
print(peak[0], len(pids))
"""


@pytest.mark.parametrize("kind, count", [("jpeg", 8), ("png", 4)], ids=["eight-half-limit-jpegs", "four-8000x8000-pngs"])
def test_decodes_at_once_stay_within_one_memory_budget(kind, count):
    def measure(n):
        result = run(MEMORY, argv=[kind, str(n)])
        assert (result.returncode, result.stderr) == (0, ""), result.stderr
        peak, processes = map(int, result.stdout.split())
        return peak, processes

    alone, _ = measure(1)
    together, processes = measure(count)
    # One decode at a time, the others' processes idle (a few tens of MB
    # each): far below two such decodes at once.
    assert together < 1.5 * alone + processes * (100 << 20), (together >> 20, alone >> 20, processes)


BUDGET_CALLS = COMMON + r"""
from halvorn.vantry.data._ferrick import decode_memory_budget, set_decode_memory_budget
default = decode_memory_budget()
assert 0 < default <= 1536 << 20, default
for bad, error in [(0, ValueError), (-1, ValueError), (1 << 63, ValueError), (1.5, TypeError), (True, TypeError)]:
    try:
        set_decode_memory_budget(bad)
    except error:
        pass
    else:
        raise SystemExit(f"{bad!r} was taken")
assert decode_memory_budget() == default
# A budget below every decode's limit: each decode runs alone, and runs.
set_decode_memory_budget(1)
assert decode_memory_budget() == 1
folder = folder_of(small_files(6))
assert all("image" in item for item in load_image_sequence_from_hdd(folder, [{"name": f"{i}.png"} for i in range(6)]))
"""


@pytest.mark.parametrize("setter, name", [("set_decode_memory_budget", "bytes"), ("set_max_decoder_processes", "count"),
                                          ("set_max_image_pixels", "pixels")])
@pytest.mark.parametrize("bad", [None, "8", 1.5, True])
def test_the_setters_refuse_what_is_no_integer_in_their_own_words(setter, name, bad):
    from halvorn.vantry.data import _ferrick

    with pytest.raises(TypeError, match=f"^{name} must be an integer, got <class '{type(bad).__name__}'>$"):
        getattr(_ferrick, setter)(bad)


def test_the_host_sets_the_budget_and_a_decode_above_it_runs_alone():
    result = run(BUDGET_CALLS)
    assert (result.returncode, result.stderr) == (0, "")


# A decode whose limit is above the budget holds all of its limit: when the
# host raises the budget meanwhile (still below that limit), a second decode
# waits rather than run beside it.
# Two processes, ready; a budget of one decode at a time, held by a slow
# decode whose process is held still.
SLOW_HOLDS_THE_BUDGET = COMMON + r"""
import signal
from halvorn.vantry.data import _ferrick
from halvorn.vantry.data._ferrick import _decode_budget_use, set_decode_memory_budget
_ferrick.set_max_decoder_processes(2)
slow = payload(open(sys.argv[1], "rb").read())
tiny = payload(png(np.full((3, 4), 7, np.uint8)))
folder = folder_of(small_files(2))
load_image_sequence_from_hdd(folder, [{"name": "0.png"}, {"name": "1.png"}])
pids = wait_ready(_decoder_pids())
set_decode_memory_budget(1)
worker = threading.Thread(target=build_numpy_array_from_image_payload, args=(slow,))
worker.start()
held = busy_one(pids)
os.kill(held, signal.SIGSTOP)
"""

BUDGET_RAISED = SLOW_HOLDS_THE_BUDGET + r"""
charge, _ = _decode_budget_use()
# A 2000 x 2000 picture's limit is well above 100 MB.
assert charge > 100 << 20, charge
set_decode_memory_budget(charge - 1)
second = threading.Thread(target=build_numpy_array_from_image_payload, args=(tiny,))
second.start()
while _decode_budget_use() != (charge, 1) and second.is_alive():
    time.sleep(0.001)
assert _decode_budget_use() == (charge, 1), (_decode_budget_use(), charge)
os.kill(held, signal.SIGCONT)
worker.join()
second.join()
assert _decode_budget_use() == (0, 0)
"""


def test_a_decode_above_the_budget_holds_its_whole_limit(slow_png):
    result = run(BUDGET_RAISED, argv=[slow_png])
    assert (result.returncode, result.stderr) == (0, "")


# A decode waits for the budget while another holds it all; a free decoder
# process is killed meanwhile (by an operator, or the out-of-memory killer).
# The waiting decode holds no process while it waits, and its file decodes.
KILLED_WHILE_WAITING = SLOW_HOLDS_THE_BUDGET + r"""
outcome = []
second = threading.Thread(target=lambda: outcome.append(build_numpy_array_from_image_payload(tiny).shape))
second.start()
while _decode_budget_use()[1] != 1:
    time.sleep(0.001)
[free] = [pid for pid in pids if held not in decoding([pid])]
os.kill(free, signal.SIGKILL)
os.kill(held, signal.SIGCONT)
worker.join()
second.join()
assert outcome == [(3, 4)], outcome
"""


def test_a_process_killed_while_a_decode_waits_for_the_budget_refuses_nothing(slow_png):
    result = run(KILLED_WHILE_WAITING, argv=[slow_png])
    assert (result.returncode, result.stderr) == (0, "")


# A fork while another thread's decode holds the whole budget: the child's
# budget holds nothing of the parent's, and its decodes run.
FORK_WITH_BUDGET_HELD = COMMON + r"""
import warnings
from halvorn.vantry.data._ferrick import set_decode_memory_budget
warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads: what this case is about
set_decode_memory_budget(1)
slow = payload(open(sys.argv[1], "rb").read())
tiny = payload(png(np.full((3, 4), 7, np.uint8)))
build_numpy_array_from_image_payload(tiny)  # a decoder process, ready
[pid] = _decoder_pids()


def ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:  # ended meanwhile
        return None
    return int(fields[11]) + int(fields[12])


worker = threading.Thread(target=build_numpy_array_from_image_payload, args=(slow,))
worker.start()
while not [c for c in decoding([pid]) if (ticks(c) or 0) > 1] and worker.is_alive():
    time.sleep(0.001)
assert worker.is_alive(), "the slow decode ended before the fork"
child = os.fork()
if child == 0:
    try:
        ok = build_numpy_array_from_image_payload(tiny).shape == (3, 4)
    finally:
        os._exit(0 if ok else 1)
_, code = os.waitpid(child, 0)
worker.join()
assert code == 0, code
"""


def _png_with_text(chunks: int, side: int) -> bytes:
    """A valid PNG whose compressed text chunks keep its decoder busy for a
    while (each inflates to 7.9 MB), well within its limits."""
    picture = cv2.imencode(".png", np.zeros((side, side), np.uint8))[1].tobytes()
    body = b"k\0\0" + zlib.compress(b"\0" * (7900 << 10), 9)
    chunk = struct.pack(">I", len(body)) + b"zTXt" + body + struct.pack(">I", zlib.crc32(b"zTXt" + body))
    return picture[:33] + chunk * chunks + picture[33:]


@pytest.fixture(scope="module")
def slow_png(tmp_path_factory) -> str:
    path = tmp_path_factory.mktemp("slow") / "slow.png"
    path.write_bytes(_png_with_text(40, side=2000))
    return str(path)


def test_a_child_forked_while_a_decode_holds_the_budget_decodes(slow_png):
    result = run(FORK_WITH_BUDGET_HELD, argv=[slow_png])
    assert (result.returncode, result.stderr) == (0, "")


# ---------------------------------------------------------------------------
# As many decoder processes as the process may use

POOL_SIZE = COMMON + r"""
from halvorn.vantry.data import _ferrick
how = sys.argv[1]
folder = folder_of(small_files(16))
items = [{"name": f"{i}.png"} for i in range(16)]
if how == "pinned after a batch":  # as a pre-fork server's worker does
    assert all("image" in item for item in load_image_sequence_from_hdd(folder, items))
if how.startswith("pinned"):
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    want = 1
else:
    _ferrick.set_max_decoder_processes(2)
    want = min(2, len(os.sched_getaffinity(0)))
# Once the pool counted its limit again, it never holds more processes
# than that, idle or busy.
assert _ferrick.max_decoder_processes() == want
most, done = [0], threading.Event()


def sample():
    while not done.is_set():
        most[0] = max(most[0], len(_decoder_pids()))


sampler = threading.Thread(target=sample)
sampler.start()
for _ in range(3):
    assert all("image" in item for item in load_image_sequence_from_hdd(folder, items))
done.set()
sampler.join()
assert len(_decoder_pids()) == want == _ferrick.max_decoder_processes() == most[0], (_decoder_pids(), want, most)
"""


@pytest.mark.parametrize("how", ["pinned to one CPU", "pinned after a batch", "capped at two"])
def test_the_pool_counts_the_cpus_the_process_may_use(how):
    result = run(POOL_SIZE, argv=[how])
    assert (result.returncode, result.stderr) == (0, "")


# A batch whose files are all handed out gives its free processes back at
# once: another thread's small decode does not wait for the batch's slow
# file (held still here) while one of the batch's processes is free.
BATCH_GIVES_BACK = COMMON + r"""
import signal
from halvorn.vantry.data import _ferrick
_ferrick.set_max_decoder_processes(2)
tiny = png(np.full((3, 4), 7, np.uint8))
folder = folder_of({"slow.png": open(sys.argv[1], "rb").read(), "tiny.png": tiny})
load_image_sequence_from_hdd(folder, [{"name": "tiny.png"}, {"name": "tiny.png"}])
pids = wait_ready(_decoder_pids())
batch = threading.Thread(target=load_image_sequence_from_hdd, args=(folder, [{"name": "slow.png"}, {"name": "tiny.png"}]))
batch.start()
held = busy_one(pids)
os.kill(held, signal.SIGSTOP)
decoded = threading.Event()
other = threading.Thread(target=lambda: (build_numpy_array_from_image_payload(payload(tiny)), decoded.set()))
other.start()
decoded.wait(60)  # only a hang guard: held still, the slow file never ends meanwhile
os.kill(held, signal.SIGCONT)
batch.join()
other.join()
assert decoded.is_set(), "the small decode waited for the other batch's slow file"
"""


def test_a_batch_gives_back_its_free_processes_once_its_files_are_handed_out(slow_png):
    result = run(BATCH_GIVES_BACK, argv=[slow_png])
    assert (result.returncode, result.stderr) == (0, "")


IDLE = COMMON + r"""
from halvorn.vantry.data._ferrick import _set_decoder_idle_time
_set_decoder_idle_time(0.2)
files = small_files(8)
folder = folder_of(files)
items = [{"name": name} for name in files]
threads = status(os.getpid(), "Threads:")
assert all("image" in item for item in load_image_sequence_from_hdd(folder, items))
pids = _decoder_pids()
assert pids
# Each ends, and is collected: no process, not even a zombie, is left, and
# no thread that watched them.
while (_decoder_pids() or any(os.path.exists(f"/proc/{pid}") for pid in pids)
       or status(os.getpid(), "Threads:") != threads):
    time.sleep(0.01)
# The next decode starts a process again.
assert all("image" in item for item in load_image_sequence_from_hdd(folder, items))
assert _decoder_pids()
"""


def test_idle_decoder_processes_end_and_are_collected():
    result = run(IDLE)
    assert (result.returncode, result.stderr) == (0, "")


# A batch that ends while processes it started are still starting gives them
# back unready. Once no decode runs, the host is left with no child at all
# (the processes it started end at once, and are collected without a next
# decode), and every decoder ends after the idle time. Nothing of the pool's
# is called while the test waits: that would collect them.
LEFT_STARTING = COMMON + r"""
import multiprocessing
from halvorn.vantry.data._ferrick import _set_decoder_idle_time, set_max_decoder_processes
multiprocessing.set_executable(sys.argv[1])
log = sys.argv[2]
_set_decoder_idle_time(0.5)
files = small_files(16)
folder = folder_of(files)
items = [{"name": name} for name in files]
set_max_decoder_processes(1)
assert all("image" in item for item in load_image_sequence_from_hdd(folder, items))
set_max_decoder_processes(len(os.sched_getaffinity(0)))
assert all("image" in item for item in load_image_sequence_from_hdd(folder, items))


def stat(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except OSError:  # not a process, or ended meanwhile
        return None


# Each decoder runs in a session of its own, named by the process the host
# started for it.
with open(log + ".pids") as f:
    sessions = {int(line) for line in f}
assert len(sessions) > 2, sessions


def left():
    kids, decoders = [], []
    for name in os.listdir("/proc"):
        fields = stat(name) if name.isdigit() else None
        if fields is None:
            continue
        if int(fields[1]) == os.getpid():
            kids.append((int(name), fields[0]))
        if int(fields[4]) in sessions:
            decoders.append(int(name))
    return kids, decoders


deadline = time.monotonic() + 90  # only a hang guard
while left() != ([], []) and time.monotonic() < deadline:
    time.sleep(0.02)
assert left() == ([], []), left()
"""


def test_processes_left_starting_by_a_batch_leave_no_zombie_and_end_when_idle(tmp_path):
    executable, log = _starter(tmp_path, "every start runs")
    result = run(LEFT_STARTING, argv=[executable, log])
    assert (result.returncode, result.stderr) == (0, "")


# ---------------------------------------------------------------------------
# A file is refused only for its own decode

# The decoder's interpreter as a host may name it, through a wrapper that
# logs each start and, as `mode` says, fails some of them.
STARTER = r"""#!{python}
import os, sys, time
os.close(os.open({log!r}, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600))
with open({log!r}, "a") as f:
    f.write("x")
with open({log!r} + ".pids", "a") as f:
    f.write(f"{{os.getpid()}}\n")
try:
    os.close(os.open({log!r} + ".first", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
    first = True
except FileExistsError:
    first = False
mode = {mode!r}
if (mode == "only the first starts" and not first) or (mode == "the first fails" and first):
    sys.exit(3)
if mode == "the others end later" and not first:
    while not os.path.exists({log!r} + ".go"):  # the host's batch is over
        time.sleep(0.01)
    sys.exit(3)
if mode == "never gets ready":  # an executable that ignores its arguments, with a child of its own
    child = os.fork()
    if child == 0:
        time.sleep(1000)
        os._exit(0)
    with open({log!r} + ".child", "w") as f:
        f.write(str(child))
    os.waitpid(child, 0)
os.execv({python!r}, [{python!r}, *sys.argv[1:]])
"""

STARTS = COMMON + r"""
import multiprocessing
multiprocessing.set_executable(sys.argv[1])
road, count, log = sys.argv[2], int(sys.argv[3]), sys.argv[4]
files = small_files(count)
if road == "load":
    folder = folder_of(files)
    for _ in range(int(sys.argv[5])):
        loaded = load_image_sequence_from_hdd(folder, [{"name": name} for name in files])
        assert all("image" in item for item in loaded), loaded
else:
    folder = tempfile.mkdtemp()
    save_image_sequence_to_hdd(folder, [{"name": name, "image": payload(data)} for name, data in files.items()])
    assert sorted(os.listdir(folder)) == sorted(files)
print(os.path.getsize(log))
"""


def _starter(tmp_path, mode: str) -> tuple[str, str]:
    log = str(tmp_path / "starts")
    path = tmp_path / "python"
    path.write_text(STARTER.format(python=sys.executable, log=log, mode=mode))
    path.chmod(0o755)
    return str(path), log


@pytest.mark.parametrize("road", ["load", "save"])
@pytest.mark.parametrize("mode, count", [("only the first starts", 8), ("the first fails", 1)])
def test_a_failed_start_leaves_its_files_to_the_other_processes(tmp_path, road, mode, count):
    executable, log = _starter(tmp_path, mode)
    result = run(STARTS, argv=[executable, road, str(count), log, "1"])
    assert (result.returncode, result.stderr) == (0, "")


def test_repeated_small_loads_start_no_process_beyond_the_pool(tmp_path):
    executable, log = _starter(tmp_path, "every start runs")
    result = run(STARTS, argv=[executable, "load", "16", log, "10"])
    assert (result.returncode, result.stderr) == (0, "")
    assert int(result.stdout) <= len(os.sched_getaffinity(0))


# Processes still starting that end after the batch that started them are
# collected while they wait for the next: no zombie is left, and none counts
# against the pool.
ENDED_WHILE_STARTING = COMMON + r"""
import multiprocessing
from halvorn.vantry.data._ferrick import _set_decoder_idle_time
multiprocessing.set_executable(sys.argv[1])
log = sys.argv[2]
_set_decoder_idle_time(1000)
files = small_files(8)
folder = folder_of(files)
assert all("image" in item for item in load_image_sequence_from_hdd(folder, [{"name": name} for name in files]))
open(log + ".go", "w").close()


def children():
    kids = []
    for name in os.listdir("/proc"):
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:  # not a process, or ended meanwhile
            continue
        if int(fields[1]) == os.getpid():
            kids.append(int(name))
    return kids


# Only the first process started; the others end and are collected. The
# one left is no child of the host's: it has none left to collect.
while len(_decoder_pids()) != 1 or children():
    time.sleep(0.01)
"""


def test_processes_that_end_while_starting_are_collected(tmp_path):
    executable, log = _starter(tmp_path, "the others end later")
    result = run(ENDED_WHILE_STARTING, argv=[executable, log])
    assert (result.returncode, result.stderr) == (0, "")


# An embedding host names an executable that ignores the decoder's
# arguments and never gets ready: one start guard gives the clear error (no
# retries of a start that hung), and what that executable started ends
# with it.
HUNG_START = COMMON + r"""
import multiprocessing, select
from halvorn.vantry.data._ferrick import _set_decoder_start_guard
from halvorn.vantry.data._ferrick import VantryError
multiprocessing.set_executable(sys.argv[1])
log = sys.argv[2]
_set_decoder_start_guard(0.5)
try:
    build_numpy_array_from_image_payload(payload(png(np.full((3, 4), 7, np.uint8))))
except VantryError as e:
    assert "did not get ready" in str(e), e
else:
    raise SystemExit("decoded without a decoder")
with open(log + ".child") as f:
    child = int(f.read())
try:
    handle = os.pidfd_open(child)
except ProcessLookupError:
    gone = True
else:
    gone = bool(select.select([handle], [], [], 60)[0])  # only a hang guard
    if not gone:
        os.kill(child, 9)
print(os.path.getsize(log), gone)
"""


def test_a_start_that_never_gets_ready_fails_once_and_ends_its_children(tmp_path):
    executable, log = _starter(tmp_path, "never gets ready")
    result = run(HUNG_START, argv=[executable, log])
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    starts, gone = result.stdout.split()
    assert starts == "1", "a start that hung was tried again"
    assert gone == "True", "a child of the decoder outlived it"


# ---------------------------------------------------------------------------
# A gevent host keeps serving while a decode runs

# The CPU time a process has used, in clock ticks (None once it is gone).
TICKS = r"""

def ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except OSError:
        return None


# The children of decoder processes, each decoding a file.
def decoding(pids):
    out = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                out += [int(child) for child in f.read().split()]
        except OSError:  # ended meanwhile
            pass
    return out
"""

# Four greenlets each decode a file that keeps its decoder busy; a real
# thread stops each decoding child as soon as it works (decodes, or starts
# for a decode), and lets them all go on once four work at once. Decoded
# one after another, the second never starts while the first is held: the
# thread gives up then.
GEVENT_AT_ONCE = r"""
from gevent import monkey
monkey.patch_all()
import base64, os, signal, sys, time
import gevent
from gevent.monkey import get_original
from halvorn.vantry.data._ferrick import _decoder_pids
from halvorn.vantry.fields._plovane import build_numpy_array_from_image_payload
start_new_thread = get_original("_thread", "start_new_thread")
sleep = get_original("time", "sleep")
slow = {"data_base64": base64.b64encode(open(sys.argv[1], "rb").read()).decode()}

""" + TICKS + r"""


held, seen, outcome = set(), {}, []


def hold():
    last = time.monotonic()
    while len(held) < 4 and time.monotonic() - last < 30:  # only a give-up guard
        for pid in decoding(_decoder_pids()):
            now = ticks(pid)
            was = seen.setdefault(pid, now)
            if pid not in held and now is not None and was is not None and now > was + 1:
                os.kill(pid, signal.SIGSTOP)
                held.add(pid)
                last = time.monotonic()
        sleep(0.001)
    outcome.append(len(held))
    for pid in held:
        os.kill(pid, signal.SIGCONT)


for pid in _decoder_pids():
    seen[pid] = ticks(pid)
start_new_thread(hold, ())
jobs = [gevent.spawn(build_numpy_array_from_image_payload, slow) for _ in range(4)]
gevent.joinall(jobs, raise_error=True)
while not outcome:
    gevent.sleep(0.01)
assert all(j.value.shape == (2000, 2000) for j in jobs)
assert outcome == [4], outcome
"""


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 4, reason="fewer than 4 CPUs: fewer decoder processes")
def test_four_greenlets_decode_at_once(slow_png):
    result = run_greenlets(GEVENT_AT_ONCE, slow_png)
    assert (result.returncode, result.stderr) == (0, "")


# More greenlets decode than gevent's shared thread pool has threads, with
# one decoder process, and a real thread stops it as soon as it works: the
# other decodes wait for it meanwhile. A job
# that the host hands to the shared pool (as gevent's resolver does) is done
# while that process is still stopped. Were the waits in the shared pool,
# the job would wait until the stopped process's guard ended it.
GEVENT_SHARED_POOL = r"""
from gevent import monkey
monkey.patch_all()
import base64, os, signal, sys
import gevent
from gevent.monkey import get_original
from halvorn.vantry.data._ferrick import _decoder_pids, set_max_decoder_processes
from halvorn.vantry.fields._plovane import build_numpy_array_from_image_payload
start_new_thread = get_original("_thread", "start_new_thread")
sleep = get_original("time", "sleep")
slow = {"data_base64": base64.b64encode(open(sys.argv[1], "rb").read()).decode()}
set_max_decoder_processes(1)
hub = gevent.get_hub()
held = []

""" + TICKS + r"""


def hold():
    seen = {}
    while not held:
        for pid in decoding(_decoder_pids()):
            now = ticks(pid)
            was = seen.setdefault(pid, now)
            if now is not None and was is not None and now > was + 1:
                os.kill(pid, signal.SIGSTOP)
                held.append(pid)
                break
        sleep(0.001)


start_new_thread(hold, ())
jobs = [gevent.spawn(build_numpy_array_from_image_payload, slow) for _ in range(12)]
while not held:
    gevent.sleep(0.01)
assert hub.threadpool.maxsize < len(jobs), hub.threadpool.maxsize
assert hub.threadpool.spawn(len, "host").get() == 4
assert decoding(_decoder_pids()) == held, "the host's job waited for the decodes"
os.kill(held[0], signal.SIGCONT)
gevent.joinall(jobs, raise_error=True)
assert all(j.value.shape == (2000, 2000) for j in jobs)
"""


def test_decode_waits_leave_gevents_shared_thread_pool_to_the_host(slow_png):
    result = run_greenlets(GEVENT_SHARED_POOL, slow_png)
    assert (result.returncode, result.stderr) == (0, "")


# ---------------------------------------------------------------------------
# A limit stops only what no valid file needs


def _avif_12bit_noise(side: int) -> tuple[np.ndarray, bytes] | None:
    """A lossless 12-bit RGBA AVIF of noise: the dearest AVIF to decode."""
    picture = (np.random.default_rng(1).random((side, side, 4), dtype=np.float32) * 4095).astype(np.uint16)
    try:
        ok, data = cv2.imencode(".avif", picture, [cv2.IMWRITE_AVIF_SPEED, 10, cv2.IMWRITE_AVIF_DEPTH, 12, cv2.IMWRITE_AVIF_QUALITY, 100])
    except cv2.error:
        return None
    return (picture, data.tobytes()) if ok else None


def test_the_dearest_valid_avif_is_kept_on_every_road(tmp_path):
    from halvorn.vantry.data._ferrick import load_image_sequence_from_hdd, save_image_sequence_to_hdd
    from halvorn.vantry.fields._plovane import build_numpy_array_from_image_payload

    made = _avif_12bit_noise(4800)
    if made is None:
        pytest.skip("OpenCV writes no AVIF here")
    picture, data = made
    payload = {"data_base64": base64.b64encode(data).decode()}
    save_image_sequence_to_hdd(str(tmp_path), [{"name": "noise.avif", "image": payload}])
    assert (tmp_path / "noise.avif").read_bytes() == data
    [item] = load_image_sequence_from_hdd(str(tmp_path), [{"name": "noise.avif"}])
    assert (item["image"]["width"], item["image"]["height"]) == (4800, 4800)
    assert np.array_equal(build_numpy_array_from_image_payload(payload), picture)


# A host that forks after its decodes are done (a pre-fork server's master
# that decoded at start) is single-threaded as far as the library goes: the
# interpreter's warning about forking a multi-threaded process, an error
# here, is not raised, and the child decodes too.
FORK_AFTER_DECODES = COMMON + r"""
import warnings
warnings.simplefilter("error", DeprecationWarning)
threads = status(os.getpid(), "Threads:")
folder = folder_of(small_files(8))
items = [{"name": f"{i}.png"} for i in range(8)]
assert all("image" in item for item in load_image_sequence_from_hdd(folder, items))
assert status(os.getpid(), "Threads:") == threads
child = os.fork()
if child == 0:
    ok = all("image" in item for item in load_image_sequence_from_hdd(folder, items))
    os._exit(0 if ok else 1)
assert os.waitpid(child, 0)[1] == 0
"""


def test_a_host_that_forks_after_its_decodes_has_no_thread_of_the_librarys():
    # numpy's and OpenCV's own thread pools kept to the calling thread.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    result = run(FORK_AFTER_DECODES, env=env)
    assert (result.returncode, result.stderr) == (0, "")
