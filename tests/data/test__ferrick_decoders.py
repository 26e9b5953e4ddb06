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


# Whether the process `pid` ends within the hang guard; killed if not.
def ends(pid, guard=60):
    import select
    try:
        handle = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    if select.select([handle], [], [], guard)[0]:
        return True
    os.kill(pid, 9)
    return False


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


# The children of decoder processes, each decoding a file (not the one
# forked ahead, which waits for its file as "vantry-spare").
def decoding(pids):
    out = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                kids = [int(child) for child in f.read().split()]
        except OSError:  # ended meanwhile
            continue
        for child in kids:
            try:
                with open(f"/proc/{child}/comm") as f:
                    if f.read().strip() != "vantry-spare":
                        out.append(child)
            except OSError:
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
from halvorn.vantry.data._ferrick import decode_memory_budget
print(peak[0], len(pids), decode_memory_budget())
"""


@pytest.mark.parametrize("kind, count", [("jpeg", 8), ("png", 4)], ids=["eight-half-limit-jpegs", "four-8000x8000-pngs"])
def test_decodes_at_once_stay_within_one_memory_budget(kind, count):
    def measure(n):
        result = run(MEMORY, argv=[kind, str(n)])
        assert (result.returncode, result.stderr) == (0, ""), result.stderr
        peak, processes, budget = map(int, result.stdout.split())
        return peak, processes, budget

    alone, _, _ = measure(1)
    together, processes, budget = measure(count)
    # As many decodes at once as their reservations fit in the budget (one
    # where a decode's reservation is above half of it), the others'
    # processes idle (a few tens of MB each): never the eight at once.
    assert together < max(1.5 * alone, budget) + processes * (100 << 20), (together >> 20, alone >> 20, processes)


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


# ---------------------------------------------------------------------------
# Decodes that the test holds: a stand-in decoder that speaks the decoder's
# own messages (from its program's module) and decodes each file with
# OpenCV as the decoder does; a file marked to be held (see `held_png`) it
# decodes only once the test gives its word (a file named "go" in the marks
# directory). Until then it waits with the file's bytes read, and its pid
# is in the file "asked". Nothing here depends on how fast a file decodes.
HELD_DECODER = r"""#!{python}
import fcntl, importlib.util, os, select, signal, socket, sys, time
import cv2, numpy as np
# Run as the host runs a decoder: "-I", the decoder's program, its idle
# time, its paths. Like the real one, it forks a child for each file, which
# decodes it and ends, and says how that child ended.
spec = importlib.util.spec_from_file_location("wire", sys.argv[2])
wire = importlib.util.module_from_spec(spec)
spec.loader.exec_module(wire)
marks = {marks!r}
control = socket.socket(fileno=3)
# The first to start while the mark "late" is there says it is ready only
# once the test puts "late-go" beside it.
try:
    os.close(os.open(os.path.join(marks, "late-taken"), os.O_WRONLY | os.O_CREAT | os.O_EXCL))
    late = os.path.exists(os.path.join(marks, "late"))
except FileExistsError:
    late = False
if late:
    with open(os.path.join(marks, "late-pid.new"), "w") as f:
        f.write(str(os.getpid()))
    os.rename(os.path.join(marks, "late-pid.new"), os.path.join(marks, "late-pid"))
    while not os.path.exists(os.path.join(marks, "late-go")):
        time.sleep(0.001)
control.sendall(wire.READY.pack(wire.READY_TAG, 0, os.getpid()))
idle = int(sys.argv[3])


def host_gone():
    return select.select([control], [], [], 0)[0] and not control.recv(1, socket.MSG_PEEK)


def receive(sock, size):
    data = b""
    while len(data) < size:
        got = sock.recv(min(size - len(data), 1 << 16))
        if not got:
            os._exit(0)
        data += got
    return data


def decode(sock, want, size):
    data = receive(sock, size)
    if b"vantry-hold" in data:
        open(os.path.join(marks, f"asked-{{os.getpid()}}"), "w").close()
        # A name of its own to write to: children decode side by side.
        new = os.path.join(marks, f"asked.new-{{os.getpid()}}")
        with open(new, "w") as f:
            f.write(str(os.getpid()))
        os.rename(new, os.path.join(marks, "asked"))
    while b"vantry-hold" in data and not os.path.exists(os.path.join(marks, "go")):
        time.sleep(0.001)
    image = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED)
    if image is None:
        sock.sendall(wire.REPLY.pack(wire.NO_IMAGE, 0, 0, 0, 0, 0, 0, 0, b""))
        return
    channels = image.shape[2] if image.ndim == 3 else 0
    head = wire.REPLY.pack(wire.OK, 0, image.shape[0], image.shape[1], channels, image.nbytes if want else 0,
                           0, 0, image.dtype.str.encode())
    if not want:
        sock.sendall(head)
        return
    fd = os.memfd_create("pixels", os.MFD_ALLOW_SEALING)
    os.write(fd, image.tobytes())
    fcntl.fcntl(fd, fcntl.F_ADD_SEALS, fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW | fcntl.F_SEAL_WRITE)
    socket.send_fds(sock, [head], [fd])


while True:
    watch = select.poll()
    watch.register(control.fileno(), select.POLLIN | select.POLLRDHUP)
    events = watch.poll(max(idle // 1000, 1))
    if not events:
        control.sendall(wire.ENDED.pack(wire.ENDED_MAGIC, wire.IDLE_STATUS))
        sys.exit()
    head, fds, _, _ = socket.recv_fds(control, wire.REQUEST.size, 1)
    if not head or not fds:
        sys.exit()
    magic, want, memory, cpu, size, idle = wire.REQUEST.unpack(head)
    child = os.fork()
    if child == 0:
        try:
            control.close()
            decode(socket.socket(fileno=fds[0]), want, size)
        finally:
            os._exit(0)
    os.close(fds[0])
    # A host that is gone (its end of the socket closed) ends the child too.
    while True:
        done, status = os.waitpid(child, os.WNOHANG)
        if done:
            break
        if host_gone():
            os.kill(child, signal.SIGKILL)
            sys.exit()
        time.sleep(0.001)
    control.sendall(wire.ENDED.pack(wire.ENDED_MAGIC, status))
    with open(os.path.join(marks, "served"), "a") as f:  # one mark a file
        f.write("x")
"""


@pytest.fixture
def held_decoder(tmp_path) -> tuple[str, str]:
    """The held stand-in decoder's executable and its marks directory."""
    marks = tmp_path / "marks"
    marks.mkdir()
    path = tmp_path / "python"
    path.write_text(HELD_DECODER.format(python=sys.executable, marks=str(marks)))
    path.chmod(0o755)
    return str(path), str(marks)


HELD = COMMON + r"""
import multiprocessing


# A PNG that the held decoder holds until the test's word: marked by a text
# chunk of its own.
def held_png(picture):
    data = png(picture)
    body = b"vantry-hold\0yes"
    chunk = struct.pack(">I", len(body)) + b"tEXt" + body + struct.pack(">I", zlib.crc32(b"tEXt" + body))
    return data[:33] + chunk + data[33:]


def proc_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def asked_pid(marks, before=None):
    # The pid of the held decoder that was asked for a file (a new one
    # when `before` is given).
    path = os.path.join(marks, "asked")
    while True:
        try:
            with open(path) as f:
                pid = int(f.read())
        except (OSError, ValueError):
            pid = None
        if pid is not None and pid != before:
            return pid
        time.sleep(0.001)


def stop(pid):
    os.kill(pid, signal.SIGSTOP)
    while proc_state(pid) != "T":
        time.sleep(0.001)
"""

# A decode whose limit is above the budget holds all of its limit: when the
# host raises the budget meanwhile (still below that limit), a second decode
# waits rather than run beside it.
# Two processes, ready; a budget of one decode at a time, held by a decode
# of a 2000 x 2000 picture that the held decoder holds, stopped.
SLOW_HOLDS_THE_BUDGET = HELD + r"""
import signal
from halvorn.vantry.data import _ferrick
from halvorn.vantry.data._ferrick import _decode_budget_use, set_decode_memory_budget
executable, marks = sys.argv[1:3]
multiprocessing.set_executable(executable)
_ferrick.set_max_decoder_processes(2)
slow = payload(held_png(np.zeros((2000, 2000), np.uint8)))
tiny = payload(png(np.full((3, 4), 7, np.uint8)))
folder = folder_of(small_files(2))
load_image_sequence_from_hdd(folder, [{"name": "0.png"}, {"name": "1.png"}])
pids = wait_ready(_decoder_pids())
set_decode_memory_budget(1)
worker = threading.Thread(target=build_numpy_array_from_image_payload, args=(slow,))
worker.start()
held = asked_pid(marks)
stop(held)


def let_go(pid):
    open(os.path.join(marks, "go"), "w").close()
    os.kill(pid, signal.SIGCONT)
"""

BUDGET_RAISED = SLOW_HOLDS_THE_BUDGET + r"""
charge, _ = _decode_budget_use()
# A 2000 x 2000 picture's limit is above the fixed part of every limit.
assert charge > 64 << 20, charge
set_decode_memory_budget(charge - 1)
second = threading.Thread(target=build_numpy_array_from_image_payload, args=(tiny,))
second.start()
while _decode_budget_use() != (charge, 1) and second.is_alive():
    time.sleep(0.001)
assert _decode_budget_use() == (charge, 1), (_decode_budget_use(), charge)
let_go(held)
worker.join()
second.join()
assert _decode_budget_use() == (0, 0)
"""


def test_a_decode_above_the_budget_holds_its_whole_limit(held_decoder):
    result = run(BUDGET_RAISED, argv=list(held_decoder))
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
let_go(held)
worker.join()
second.join()
assert outcome == [(3, 4)], outcome
"""


def test_a_process_killed_while_a_decode_waits_for_the_budget_refuses_nothing(held_decoder):
    result = run(KILLED_WHILE_WAITING, argv=list(held_decoder))
    assert (result.returncode, result.stderr) == (0, "")


# A fork while another thread's decode holds the whole budget: the child's
# budget holds nothing of the parent's, and its decodes run.
FORK_WITH_BUDGET_HELD = HELD + r"""
import warnings
from halvorn.vantry.data._ferrick import set_decode_memory_budget
warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads: what this case is about
executable, marks = sys.argv[1:3]
multiprocessing.set_executable(executable)
set_decode_memory_budget(1)
slow = payload(held_png(np.zeros((2000, 2000), np.uint8)))
tiny = payload(png(np.full((3, 4), 7, np.uint8)))
build_numpy_array_from_image_payload(tiny)  # a decoder process, ready
worker = threading.Thread(target=build_numpy_array_from_image_payload, args=(slow,))
worker.start()
asked_pid(marks)  # the held decode holds the whole budget
child = os.fork()
if child == 0:
    try:
        ok = build_numpy_array_from_image_payload(tiny).shape == (3, 4)
    finally:
        os._exit(0 if ok else 1)
_, code = os.waitpid(child, 0)
open(os.path.join(marks, "go"), "w").close()
worker.join()
assert code == 0, code
"""


def test_a_child_forked_while_a_decode_holds_the_budget_decodes(held_decoder):
    result = run(FORK_WITH_BUDGET_HELD, argv=list(held_decoder))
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
BATCH_GIVES_BACK = HELD + r"""
import signal
from halvorn.vantry.data import _ferrick
executable, marks = sys.argv[1:3]
multiprocessing.set_executable(executable)
_ferrick.set_max_decoder_processes(2)
tiny = png(np.full((3, 4), 7, np.uint8))
folder = folder_of({"slow.png": held_png(np.zeros((2000, 2000), np.uint8)), "tiny.png": tiny})
load_image_sequence_from_hdd(folder, [{"name": "tiny.png"}, {"name": "tiny.png"}])
pids = wait_ready(_decoder_pids())
batch = threading.Thread(target=load_image_sequence_from_hdd, args=(folder, [{"name": "slow.png"}, {"name": "tiny.png"}]))
batch.start()
held = asked_pid(marks)
os.kill(held, signal.SIGSTOP)
decoded = threading.Event()
other = threading.Thread(target=lambda: (build_numpy_array_from_image_payload(payload(tiny)), decoded.set()))
other.start()
decoded.wait(60)  # only a hang guard: held, the slow file never ends meanwhile
open(os.path.join(marks, "go"), "w").close()
os.kill(held, signal.SIGCONT)
batch.join()
other.join()
assert decoded.is_set(), "the small decode waited for the other batch's slow file"
"""


def test_a_batch_gives_back_its_free_processes_once_its_files_are_handed_out(held_decoder):
    result = run(BATCH_GIVES_BACK, argv=list(held_decoder))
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


# Two held decoders, the first of which is ready only when the test says so
# (the mark "late-go"); the other decodes the batch's two files meanwhile.
LATE = HELD + r"""
from halvorn.vantry.data._ferrick import set_max_decoder_processes
executable, marks = sys.argv[1:3]
multiprocessing.set_executable(executable)
set_max_decoder_processes(2)
open(os.path.join(marks, "late"), "w").close()
folder = folder_of(small_files(2))
items = [{"name": "0.png"}, {"name": "1.png"}]
"""

# A batch that ends while a process it started is still starting leaves it
# to start: a slow start (a busy machine) is no fault.
LATE_READY = LATE + r"""
assert all("image" in item for item in load_image_sequence_from_hdd(folder, items))
while not os.path.exists(os.path.join(marks, "late-pid")):
    time.sleep(0.001)
with open(os.path.join(marks, "late-pid")) as f:
    late = int(f.read())
assert proc_state(late) not in (None, "Z"), proc_state(late)
assert late in _decoder_pids(), (late, _decoder_pids())
open(os.path.join(marks, "late-go"), "w").close()
assert late in wait_ready(_decoder_pids())
assert all("image" in item for item in load_image_sequence_from_hdd(folder, items))
"""


def test_a_process_still_starting_when_its_batch_ends_is_left_to_start(held_decoder):
    result = run(LATE_READY, argv=list(held_decoder))
    assert (result.returncode, result.stderr) == (0, "")


# The end of a batch waits for the processes it started to fork or speak
# (bounded): that wait runs the host's signal handlers like every wait of a
# decode. Here the late one speaks only once the handler has run three
# times from within that wait, after both files were served; a wait deaf to
# signals runs out its bound first, and the handler then runs only in what
# the call does afterwards, or once it has returned.
LATE_HEARD = LATE + r"""
import operator, signal


def served():
    try:
        return os.path.getsize(os.path.join(marks, "served"))
    except OSError:
        return 0


calls, heard, done = [0], [0], threading.Event()


def profile(frame, event, arg):
    # operator.call is seen entering and leaving; the library's own
    # function is not a built-in that the profiler reports.
    if arg is operator.call and event in ("c_call", "c_return", "c_exception"):
        calls[0] += event == "c_call" or -1


def on_alarm(signum, frame):
    # Run by the library's own wait, the handler sees this very frame; run
    # by Python code that the call runs once its waits are over, it sees
    # that code's frame.
    if calls[0] and served() >= 2 and frame is here:
        heard[0] += 1


here = sys._getframe()


def let_the_late_one_speak():
    while heard[0] < 3 and not done.is_set():
        time.sleep(0.005)
    open(os.path.join(marks, "late-go"), "w").close()


signal.signal(signal.SIGALRM, on_alarm)
speaker = threading.Thread(target=let_the_late_one_speak)
speaker.start()
sys.setprofile(profile)
signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
loaded = operator.call(load_image_sequence_from_hdd, folder, items)
signal.setitimer(signal.ITIMER_REAL, 0)
sys.setprofile(None)
done.set()
speaker.join()
assert all("image" in item for item in loaded)
assert heard[0] >= 3, heard
"""


def test_the_wait_for_processes_still_starting_hears_the_hosts_signals(held_decoder):
    result = run(LATE_HEARD, argv=list(held_decoder))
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
if mode == "killed by a signal":  # as the out-of-memory killer takes each
    os.kill(os.getpid(), 9)
if mode == "never gets ready":  # an executable that ignores its arguments, with a child of its own
    child = os.fork()
    if child == 0:
        time.sleep(1000)
        os._exit(0)
    with open({log!r} + ".child", "w") as f:
        f.write(str(child))
    os.waitpid(child, 0)
if mode == "the second hangs before it is ready" and os.path.getsize({log!r}) == 2:
    # The real program, whose OpenCV never loads: the decoders' parent
    # hangs before it is ready, with the start guard the host gave it.
    fake = {log!r} + ".fake"
    os.makedirs(fake, exist_ok=True)
    with open(os.path.join(fake, "cv2.py"), "w") as f:
        f.write("import os, time\n"
                f"open({{{log!r} + '.hung.new'!r}}, 'w').write(str(os.getpid()))\n"
                f"os.rename({{{log!r} + '.hung.new'!r}}, {{{log!r} + '.hung'!r}})\n"
                "while True:\n    time.sleep(1)\n")
    os.execv({python!r}, [{python!r}, *sys.argv[1:5], fake, *sys.argv[5:]])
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


# Decoder processes that started and were then killed by a signal, each of
# them (the kernel's out-of-memory killer taking them as they come): the
# error says so, rather than that none could be started.
KILLED_STARTS = COMMON + r"""
import multiprocessing
from halvorn.vantry.core.exceptions import VantryError
multiprocessing.set_executable(sys.argv[1])
try:
    build_numpy_array_from_image_payload(payload(png(np.full((3, 4), 7, np.uint8))))
except VantryError as e:
    print(e)
"""


def test_decoders_killed_after_they_started_are_named_so(tmp_path):
    executable, _log = _starter(tmp_path, "killed by a signal")
    result = run(KILLED_STARTS, argv=[executable])
    assert result.returncode == 0, result.stderr
    assert "killed by signal 9" in result.stdout, result.stdout
    assert "No decoder process could be started" not in result.stdout, result.stdout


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


# A decoders' parent that hangs before it is ready, started by a batch that
# ended meanwhile (the process the host started was collected, and its pid
# names nothing the host may signal any more): it ends by itself once its
# start guard is over.
HUNG_BEFORE_READY = COMMON + r"""
import multiprocessing
from halvorn.vantry.data._ferrick import _set_decoder_start_guard, set_max_decoder_processes
multiprocessing.set_executable(sys.argv[1])
log = sys.argv[2]
files = small_files(2)
folder = folder_of(files)
items = [{"name": name} for name in files]
set_max_decoder_processes(1)
assert all("image" in item for item in load_image_sequence_from_hdd(folder, items))
_set_decoder_start_guard(1)
set_max_decoder_processes(2)
assert all("image" in item for item in load_image_sequence_from_hdd(folder, items))
while not os.path.exists(log + ".hung"):
    time.sleep(0.01)
with open(log + ".hung") as f:
    assert ends(int(f.read()))
"""


def test_a_parent_that_hangs_before_it_is_ready_ends_after_its_start_guard(tmp_path):
    executable, log = _starter(tmp_path, "the second hangs before it is ready")
    result = run(HUNG_BEFORE_READY, argv=[executable, log])
    assert (result.returncode, result.stderr) == (0, "")


# An embedding host names an executable that ignores the decoder's
# arguments and never gets ready: one start guard gives the clear error (no
# retries of a start that hung), and what that executable started ends
# with it.
HUNG_START = COMMON + r"""
import multiprocessing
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
    gone = ends(int(f.read()))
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

# Four greenlets each decode a file that the held decoder holds; a real
# thread gives the word once four decoders hold one each at once. Decoded
# one after another, the second never starts while the first is held: the
# thread gives up then.
GEVENT_AT_ONCE = r"""
from gevent import monkey
monkey.patch_all()
import base64, multiprocessing, os, sys
import gevent
from gevent.monkey import get_original
from halvorn.vantry.fields._plovane import build_numpy_array_from_image_payload
start_new_thread = get_original("_thread", "start_new_thread")
sleep = get_original("time", "sleep")
monotonic = get_original("time", "monotonic")
executable, marks, held_file = sys.argv[1:4]
multiprocessing.set_executable(executable)
slow = {"data_base64": base64.b64encode(open(held_file, "rb").read()).decode()}
outcome = []


def asked():
    return [name for name in os.listdir(marks) if name.startswith("asked-")]


def hold():
    last, seen = monotonic(), 0
    while len(asked()) < 4 and monotonic() - last < 30:  # only a give-up guard
        if len(asked()) > seen:
            last, seen = monotonic(), len(asked())
        sleep(0.001)
    outcome.append(len(asked()))
    open(os.path.join(marks, "go"), "w").close()


start_new_thread(hold, ())
jobs = [gevent.spawn(build_numpy_array_from_image_payload, slow) for _ in range(4)]
gevent.joinall(jobs, raise_error=True)
while not outcome:
    gevent.sleep(0.01)
assert all(j.value.shape == (2000, 2000) for j in jobs)
assert outcome == [4], outcome
"""


@pytest.fixture
def held_file(tmp_path) -> str:
    """A 2000 x 2000 PNG that the held decoder holds (see `held_png`)."""
    data = cv2.imencode(".png", np.zeros((2000, 2000), np.uint8))[1].tobytes()
    body = b"vantry-hold\0yes"
    chunk = struct.pack(">I", len(body)) + b"tEXt" + body + struct.pack(">I", zlib.crc32(b"tEXt" + body))
    path = tmp_path / "held.png"
    path.write_bytes(data[:33] + chunk + data[33:])
    return str(path)


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 4, reason="fewer than 4 CPUs: fewer decoder processes")
def test_four_greenlets_decode_at_once(held_decoder, held_file):
    result = run_greenlets(GEVENT_AT_ONCE, *held_decoder, held_file)
    assert (result.returncode, result.stderr) == (0, "")


# More greenlets decode than gevent's shared thread pool has threads, with
# one decoder process, which holds its file: the other decodes wait for it
# meanwhile. A job that the host hands to the shared pool (as gevent's
# resolver does) is done while that file is still held. Were the waits in
# the shared pool, the job would wait for the held file.
GEVENT_SHARED_POOL = r"""
from gevent import monkey
monkey.patch_all()
import base64, multiprocessing, os, sys
import gevent
from halvorn.vantry.data._ferrick import _decoder_pids, set_max_decoder_processes
from halvorn.vantry.fields._plovane import build_numpy_array_from_image_payload
executable, marks, held_file = sys.argv[1:4]
multiprocessing.set_executable(executable)
slow = {"data_base64": base64.b64encode(open(held_file, "rb").read()).decode()}
set_max_decoder_processes(1)
hub = gevent.get_hub()
jobs = [gevent.spawn(build_numpy_array_from_image_payload, slow) for _ in range(12)]
while not os.path.exists(os.path.join(marks, "asked")):
    gevent.sleep(0.01)
assert hub.threadpool.maxsize < len(jobs), hub.threadpool.maxsize
assert hub.threadpool.spawn(len, "host").get() == 4
assert not os.path.exists(os.path.join(marks, "go"))
open(os.path.join(marks, "go"), "w").close()
gevent.joinall(jobs, raise_error=True)
assert all(j.value.shape == (2000, 2000) for j in jobs)
"""


def test_decode_waits_leave_gevents_shared_thread_pool_to_the_host(held_decoder, held_file):
    result = run_greenlets(GEVENT_SHARED_POOL, *held_decoder, held_file)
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


# A decoder process killed in a decode (held there, so that the kill lands
# mid-decode): the file is refused for that, the process is replaced, and
# the next decode works.
KILLED_IN_A_DECODE = HELD + r"""
from halvorn.vantry.core.exceptions import VantryValidationError
executable, marks, sig = sys.argv[1], sys.argv[2], int(sys.argv[3])
multiprocessing.set_executable(executable)
picture = np.arange(54, dtype=np.uint8).reshape(6, 9)
held = payload(held_png(np.zeros((64, 64), np.uint8)))
assert np.array_equal(build_numpy_array_from_image_payload(payload(png(picture))), picture)
outcome = {}


def decode():
    try:
        outcome["image"] = build_numpy_array_from_image_payload(held)
    except Exception as e:
        outcome["error"] = e


thread = threading.Thread(target=decode)
thread.start()
busy = asked_pid(marks)
os.kill(busy, sig)
thread.join()
assert isinstance(outcome.get("error"), VantryValidationError), outcome
assert f"ended by signal {sig}" in str(outcome["error"]), outcome["error"]
assert busy not in _decoder_pids()
assert np.array_equal(build_numpy_array_from_image_payload(payload(png(picture))), picture)
"""


@pytest.mark.parametrize("sig", [9, 11], ids=["SIGKILL", "SIGSEGV"])
def test_a_decoder_process_killed_in_a_decode_is_replaced(held_decoder, sig):
    result = run(KILLED_IN_A_DECODE, argv=[*held_decoder, str(sig)])
    assert (result.returncode, result.stderr) == (0, ""), result.stderr[-2000:]


# An operator (or the out-of-memory killer) kills the child that a decoder
# forked ahead for its next file, while it waits: the next file is decoded
# by the same decoder, in a child forked for it then.
SPARE_KILLED = COMMON + r"""
import signal
picture = np.arange(6 * 7 * 3, dtype=np.uint8).reshape(6, 7, 3)
assert np.array_equal(build_numpy_array_from_image_payload(payload(png(picture))), picture)
(decoder,) = _decoder_pids()


def waiting():
    try:
        with open(f"/proc/{decoder}/task/{decoder}/children") as f:
            kids = f.read().split()
        return [int(kid) for kid in kids if open(f"/proc/{kid}/comm").read().strip() == "vantry-spare"]
    except OSError:  # ended meanwhile
        return []


while not (spares := waiting()):
    time.sleep(0.01)
os.kill(spares[0], signal.SIGKILL)
while open(f"/proc/{spares[0]}/stat").read().rsplit(")", 1)[1].split()[0] != "Z":
    time.sleep(0.01)
assert np.array_equal(build_numpy_array_from_image_payload(payload(png(picture))), picture)
assert _decoder_pids() == [decoder], (_decoder_pids(), decoder)
"""


# A host that is the reaper of its orphans (a subreaper): a decoder process
# that ends when idle collects the child that waited for its next file,
# rather than leave it to the host, which never collects it.
SUBREAPER = COMMON + r"""
import ctypes
from halvorn.vantry.data._ferrick import _set_decoder_idle_time
ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
_set_decoder_idle_time(1)
picture = np.arange(6 * 7 * 3, dtype=np.uint8).reshape(6, 7, 3)
assert np.array_equal(build_numpy_array_from_image_payload(payload(png(picture))), picture)
(decoder,) = _decoder_pids()


def state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:  # collected
        return None


while not (spares := [int(kid) for kid in open(f"/proc/{decoder}/task/{decoder}/children").read().split()]):
    time.sleep(0.01)
assert ends(decoder)
while state(spares[0]) not in (None, "Z"):
    time.sleep(0.01)
assert state(spares[0]) is None, "left to the host"
"""


def test_a_decoder_that_ends_when_idle_leaves_its_host_no_child_to_collect():
    result = run(SUBREAPER)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr[-2000:]


def test_a_child_killed_while_it_waits_for_its_file_is_replaced():
    result = run(SPARE_KILLED)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr[-2000:]


# A host thread waits for the memory budget behind a decode whose decoder
# is stopped (SIGSTOP), or for its own stopped decoder; the host is sent
# SIGINT (Ctrl-C) or SIGTERM (whose handler raises, as a sync server's
# graceful stop does). The handler is heard at once, the decode given up
# cleanly (nothing of it reserved, no process of it left), the other
# thread's decode goes on, and the next decode works.
INTERRUPTED = HELD + r"""
import signal
from halvorn.vantry.data import _ferrick
from halvorn.vantry.data._ferrick import _decode_budget_use, set_decode_memory_budget
executable, marks, case, how = sys.argv[1:5]
multiprocessing.set_executable(executable)
_ferrick.set_max_decoder_processes(2)
set_decode_memory_budget(1)  # one decode at a time


class Stop(Exception):
    pass


def raise_stop(signum, frame):
    raise Stop()


if how == "SIGTERM":
    signal.signal(signal.SIGTERM, raise_stop)
else:
    signal.signal(signal.SIGINT, signal.default_int_handler)
expected = Stop if how == "SIGTERM" else KeyboardInterrupt
signum = signal.SIGTERM if how == "SIGTERM" else signal.SIGINT
tiny = payload(held_png(np.full((3, 4), 7, np.uint8)))
other_outcome = []
if case == "budget":
    holder = threading.Thread(target=lambda: other_outcome.append(build_numpy_array_from_image_payload(tiny).shape))
    holder.start()
    held = asked_pid(marks)
    stop(held)
heard = threading.Event()


def interrupt():
    if case == "budget":
        while _decode_budget_use()[1] != 1:  # the main thread waits its turn
            time.sleep(0.001)
        target = held
    else:
        target = asked_pid(marks)
        stop(target)
    assert proc_state(target) == "T", proc_state(target)
    os.kill(os.getpid(), signum)
    if not heard.wait(30):  # only a hang guard: heard within a moment, or never
        print("the signal was not heard", file=sys.stderr)
        os._exit(1)


interrupter = threading.Thread(target=interrupt)
interrupter.start()
try:
    build_numpy_array_from_image_payload(tiny)
except expected:
    heard.set()
else:
    raise SystemExit("decoded, with its decoder stopped")
interrupter.join()
if case == "own":
    # The given-up decode's process is ended; nothing stays reserved.
    assert _decode_budget_use() == (0, 0), _decode_budget_use()
else:
    # The other thread's decode still holds its turn, and goes on.
    assert _decode_budget_use()[1] == 0, _decode_budget_use()
    os.kill(held, signal.SIGCONT)
open(os.path.join(marks, "go"), "w").close()
if case == "budget":
    holder.join()
    assert other_outcome == [(3, 4)], other_outcome
assert _decode_budget_use() == (0, 0), _decode_budget_use()
assert build_numpy_array_from_image_payload(tiny).shape == (3, 4)
"""


@pytest.mark.parametrize("how", ["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("case", ["budget", "own"], ids=["waiting-for-the-budget", "waiting-for-its-decoder"])
def test_a_signal_is_heard_while_a_decode_waits(held_decoder, case, how):
    executable, marks = held_decoder
    result = run(INTERRUPTED, argv=[executable, marks, case, how])
    assert (result.returncode, result.stderr) == (0, ""), result.stderr[-3000:]


# gevent without its compiled parts, where any of its calls may raise: a
# greenlet whose decode is held is killed, and the look at whether the
# decode is done raises too. The greenlet leaves only once the decode is
# over with the memory it was given: nothing stays reserved, and its
# decoder is gone by then.
GEVENT_READY_RAISES = HELD + r"""
import gevent, gevent.event
from halvorn.vantry.data._ferrick import _decode_budget_use
executable, marks = sys.argv[1:3]
multiprocessing.set_executable(executable)


class Stop(Exception):
    pass


unready = gevent.event.AsyncResult.ready
armed = []


def ready(self):
    if armed:
        raise RuntimeError("ready() raised")
    return unready(self)


gevent.event.AsyncResult.ready = ready  # a class of Python's own here
tiny = payload(held_png(np.full((3, 4), 7, np.uint8)))
raised = []


def decode():
    try:
        build_numpy_array_from_image_payload(tiny)
    except (Stop, RuntimeError) as e:
        raised.append((e, _decode_budget_use(), proc_state(held) not in (None, "Z")))


greenlet = gevent.spawn(decode)
while not os.path.exists(os.path.join(marks, "asked")):
    gevent.sleep(0.001)
held = asked_pid(marks)
armed.append(True)
greenlet.kill(Stop, block=False)
greenlet.join()
# What held when the greenlet's call raised.
[(error, use, alive)] = raised
assert (use, alive) == ((0, 0), False), (error, use, alive)
armed.clear()
open(os.path.join(marks, "go"), "w").close()
assert gevent.spawn(build_numpy_array_from_image_payload, tiny).get().shape == (3, 4)
"""


def test_a_greenlet_leaves_its_decode_only_once_it_is_over(held_decoder):
    executable, marks = held_decoder
    result = run_greenlets(GEVENT_READY_RAISES, executable, marks, env=dict(os.environ, PURE_PYTHON="1"))
    assert (result.returncode, result.stderr) == (0, ""), result.stderr[-3000:]


# A host forks (a fork pool's worker per job) while its other threads
# decode small files one after another: no child holds a descriptor of a
# decode in flight in its parent (a decoder's socket, its process handle or
# start-up pipe, a pixel file), whatever the moment of the fork. Read from
# /proc/<child>/fd while the child waits.
FORKS_DURING_DECODES = COMMON + r"""
import warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads: what this case is about
tiny = payload(png(np.full((3, 4, 3), 7, np.uint8)))
folder = folder_of(small_files(4))
items = [{"name": f"{i}.png"} for i in range(4)]
stop = threading.Event()


def region():
    while not stop.is_set():
        build_numpy_array_from_image_payload(tiny)


def load():
    while not stop.is_set():
        load_image_sequence_from_hdd(folder, items)


def targets(pid):
    out = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            out.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:  # closed meanwhile
            pass
    return out


# The host's own descriptors, before any decode (its stdio among them).
hosts = set(targets(os.getpid()))
threads = [threading.Thread(target=work) for work in (region, region, region, load)]
for thread in threads:
    thread.start()
held = []
for _ in range(150):
    ready_r, ready_w = os.pipe()
    done_r, done_w = os.pipe()
    own = {os.fstat(fd).st_ino for fd in (ready_r, ready_w, done_r, done_w)}
    child = os.fork()
    if child == 0:
        os.close(done_w)
        os.write(ready_w, b"x")
        os.read(done_r, 1)  # until the parent has looked
        os._exit(0)
    os.read(ready_r, 1)
    for target in targets(child):
        if target not in hosts and (target.startswith(("socket:", "anon_inode:[pidfd]", "/memfd:")) or (
                target.startswith("pipe:") and int(target[6:-1]) not in own)):
            held.append(target)
    os.close(done_w)
    os.waitpid(child, 0)
    for fd in (ready_r, ready_w, done_r):
        os.close(fd)
stop.set()
for thread in threads:
    thread.join()
assert not held, held
"""


def test_a_forked_child_holds_nothing_of_the_decodes_in_flight():
    result = run(FORKS_DURING_DECODES)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr[-3000:]


# A decode reserves what its header's own kind of file may need: so many
# photos of a kind decode at once within the default budget's 1.5 GiB as
# that kind's reservations fit, out of four at once (a camera's baseline
# JPEG of 48 MP: four; a progressive colour one: two); a header of a kind
# that no valid file has is reserved the format's whole allowance. Each
# file is small, its header claiming the photo's size, and held by the held
# decoder until all that can be in flight at once are.
PHOTOS_AT_ONCE = HELD + r"""
from halvorn.vantry.data import _ferrick
from halvorn.vantry.data._ferrick import _decode_budget_use, set_decode_memory_budget
from PIL import Image
import io
executable, marks, kind, width, height = sys.argv[1:6]
width, height = int(width), int(height)
multiprocessing.set_executable(executable)
_ferrick.set_max_decoder_processes(4)
set_decode_memory_budget(1536 << 20)
body = b"vantry-hold\0yes"
if kind.startswith("png"):  # png-<depth>-<colour type>
    _, depth, colour = kind.split("-")
    data = png(np.zeros((4, 4, 3), np.uint8))
    ihdr = struct.pack(">IIBBBBB", width, height, int(depth), int(colour), 0, 0, 0)
    text = struct.pack(">I", len(body)) + b"tEXt" + body + struct.pack(">I", zlib.crc32(b"tEXt" + body))
    data = data[:12] + b"IHDR" + ihdr + struct.pack(">I", zlib.crc32(b"IHDR" + ihdr)) + text + data[33:]
else:  # <baseline|progressive>-<mode>
    scan, mode = kind.split("-")
    out = io.BytesIO()
    Image.new(mode, (16, 16)).save(out, "JPEG", quality=95, progressive=scan == "progressive")
    data = bytearray(out.getvalue())
    frame = data.index(b"\xff\xc2" if scan == "progressive" else b"\xff\xc0")
    struct.pack_into(">HH", data, frame + 5, height, width)
    data = bytes(data[:2] + b"\xff\xfe" + struct.pack(">H", len(body) + 2) + body + data[2:])  # marked held
photo = payload(data)


def decode():
    try:
        build_numpy_array_from_image_payload(photo)
    except Exception:
        pass  # a few bytes that claim a photo: how it ends is not asked here


threads = [threading.Thread(target=decode) for _ in range(4)]
for thread in threads:
    thread.start()
def asked():
    return len([n for n in os.listdir(marks) if n.startswith("asked-")])


# The state that lasts: every decode either held or waiting its turn.
while asked() + _decode_budget_use()[1] != 4:
    time.sleep(0.001)
print(asked())
open(os.path.join(marks, "go"), "w").close()
for thread in threads:
    thread.join()
"""


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 4, reason="fewer than 4 CPUs: fewer decoder processes")
@pytest.mark.parametrize(
    "kind, width, height, at_once",
    [
        ("baseline-RGB", 8000, 6000, 4),
        ("progressive-RGB", 8000, 6000, 2),
        ("progressive-RGB", 6000, 4000, 4),
        ("progressive-L", 8000, 6000, 4),
        ("progressive-CMYK", 5000, 4000, 4),
        ("png-8-2", 6000, 4000, 4),  # 8-bit colour
        ("png-8-6", 6000, 4000, 4),  # 8-bit RGBA
        ("png-8-3", 6000, 4000, 4),  # palette
        ("png-8-0", 8000, 6000, 4),  # 8-bit grey
        ("png-16-0", 8000, 6000, 4),  # 16-bit grey
        ("png-16-6", 5000, 4000, 3),  # 16-bit RGBA
        ("png-16-3", 6000, 4000, 1),  # no valid file is a 16-bit palette
    ],
)
def test_photos_reserve_what_their_kind_of_file_needs(held_decoder, kind, width, height, at_once):
    executable, marks = held_decoder
    result = run(PHOTOS_AT_ONCE, argv=[executable, marks, kind, str(width), str(height)])
    assert (result.returncode, result.stdout.strip()) == (0, str(at_once)), result.stderr[-2000:]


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
