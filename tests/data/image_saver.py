"""Saves kept running, for the tests of clearing saves: in a thread of the
test, or in a child process run as

    python image_saver.py DIRECTORY STOP_FILE [PID]

which saves into DIRECTORY until STOP_FILE exists and then prints, as JSON,
how many saves it made and the errors of those that failed. With PID (as
root, first in a new PID namespace, as `unshare --pid --fork` starts it)
the saves run in a process of that pid in the namespace: one that the
parent namespace does not have.
"""

import base64
import json
import os
import sys
from typing import Callable

import cv2
import numpy as np

from halvorn.vantry.data._ferrick import save_image_sequence_to_hdd

TEMP_PREFIX = ".~vantry-"


def batch() -> list[dict]:
    """Large images that are cheap to check: most of a save's time goes to
    writing its temporary files, so that a save is often caught in flight."""
    ok, encoded = cv2.imencode(".bmp", np.zeros((1000, 1400, 3), np.uint8))
    assert ok
    text = base64.b64encode(encoded.tobytes()).decode()
    payload = {"data_base64": text, "mime": "image/bmp", "width": 1400, "height": 1000}
    return [{"name": f"saved-{i}.bmp", "image": payload} for i in range(8)]


def temporaries(directory: str) -> set[str]:
    return {n for n in os.listdir(directory) if n.startswith(TEMP_PREFIX)}


def save_until(directory: str, stop: Callable[[], bool]) -> dict:
    items = batch()
    saves, errors = 0, []
    while not stop():
        try:
            save_image_sequence_to_hdd(directory, items)
        except Exception as e:  # noqa: BLE001 - every failure is reported
            errors.append(repr(e))
        saves += 1
    return {"saves": saves, "errors": errors}


def _run_as(pid: int) -> None:
    """Forks the rest of the run into a process of `pid` in this namespace;
    the parent returns only as the child's exit."""
    try:
        with open("/proc/sys/kernel/ns_last_pid", "w") as f:
            f.write(str(pid - 1))
    except OSError:  # a read-only /proc/sys, as some containers have
        print("cannot choose a pid", flush=True)
        sys.exit(0)
    child = os.fork()
    if child:
        _, status = os.waitpid(child, 0)
        os._exit(os.waitstatus_to_exitcode(status))
    assert os.getpid() == pid


if __name__ == "__main__":
    directory, stop_file = sys.argv[1], sys.argv[2]
    if len(sys.argv) > 3:
        _run_as(int(sys.argv[3]))
    print("started", flush=True)
    print(json.dumps(save_until(directory, lambda: os.path.exists(stop_file))), flush=True)
