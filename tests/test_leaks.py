"""Long runs of good calls and of every error path keep resident memory, the
C heap in use and the reference counts of the passed objects flat."""
import ctypes
import gc
import os
import sys

import pytest

from callcounts import COUNTS, SOAK
from callsets import CallSet, run

PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
# The sanitizer build keeps freed memory in quarantine: memory cannot stay flat there.
with open("/proc/self/maps") as maps:
    SANITIZED = "libasan" in maps.read()


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


_mallinfo2 = getattr(ctypes.CDLL(None), "mallinfo2", None)
if _mallinfo2 is not None:
    _mallinfo2.restype = MallInfo2


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE_SIZE


def heap_bytes():
    """Bytes that malloc has handed out and not had back (glibc), else None."""
    if _mallinfo2 is None:
        return None
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


# (volume edge, rounds, rounds in the soak, resident and heap growth allowed):
# a leak of one small block per call grows past the allowance in the small
# runs, a leak of one array per call in the large ones.
RUNS = {
    "small": (4, 600, 12000, 2 << 20, 32 << 10),
    "large": (48, 4, 60, 8 << 20, 2 << 20),
}


@pytest.mark.parametrize("kind", ["good", "bad"])
@pytest.mark.parametrize("run_name", list(RUNS))
def test_long_runs_keep_memory_and_reference_counts_flat(run_name, kind):
    edge, rounds, soak_rounds, resident_allowed, heap_allowed = RUNS[run_name]
    calls = CallSet(edge)
    selected = calls.good if kind == "good" else calls.bad
    references = [sys.getrefcount(obj) for obj in calls.arrays()]
    run(selected, 10)  # caches of NumPy, pybind11 and the interpreter fill up here
    gc.collect()
    resident, heap = resident_bytes(), heap_bytes()
    made = run(selected, soak_rounds if SOAK else rounds)
    gc.collect()
    resident_growth = resident_bytes() - resident
    heap_growth = heap_bytes() - heap if heap is not None else 0
    COUNTS["leak_runs"] += 1
    COUNTS["leak_calls"] += made
    after = [sys.getrefcount(obj) for obj in calls.arrays()]
    leaked = [a - b for a, b in zip(after, references)]
    if any(leaked):
        COUNTS["leaks"] += 1
    assert not any(leaked), "reference counts changed by {}".format(leaked)
    if SANITIZED:
        return
    if resident_growth > resident_allowed or heap_growth > heap_allowed:
        COUNTS["leaks"] += 1
    assert resident_growth <= resident_allowed, "resident memory grew by {} KiB over {} calls".format(
        resident_growth >> 10, made)
    assert heap_growth <= heap_allowed, "the heap grew by {} KiB over {} calls".format(
        heap_growth >> 10, made)
