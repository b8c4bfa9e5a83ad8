"""Counts kept by the reliability tests (calls made, bad inputs rejected, leak
runs), printed as one summary line at the end of a pytest run."""
import collections
import os

# VOLUMEOPS_SOAK=1 turns the fast CI-sized runs into the long soak.
SOAK = os.environ.get("VOLUMEOPS_SOAK", "0") not in ("", "0")

COUNTS = collections.Counter()


def summary_line():
    """One line that scripts/soak.sh adds up over its runs."""
    return ("volumeOps reliability: calls={calls} rejected={rejected} leak_runs={leak_runs} "
            "leak_calls={leak_calls} leaks={leaks}".format(
                **{key: COUNTS[key] for key in
                   ("calls", "rejected", "leak_runs", "leak_calls", "leaks")}))
