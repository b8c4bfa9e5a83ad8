"""The calls that scripts/valgrind.sh runs under memcheck: every good call and
every error path of tests/callsets.py, a few rounds on small arrays."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
from callcounts import SOAK  # noqa: E402
from callsets import CallSet, run  # noqa: E402

rounds = 50 if SOAK else 3
made = 0
for edge in (5, 2):
    calls = CallSet(edge)
    made += run(calls.good, rounds) + run(calls.bad, rounds)
print("valgrind calls: {} calls, {} rounds".format(made, rounds))
