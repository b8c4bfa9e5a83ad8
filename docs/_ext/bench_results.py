"""The ``bench-results`` directive: the performance page from the results file
that scripts/bench.sh writes (docs/performance/bench_results.txt). It shows
the run's date, commit, machine and load, each benchmark's output as printed,
and a chart of the speed-ups and peak shares drawn from those lines at build
time.

The build fails, before anything is read, when the file was measured on other
kernel sources than the tree's (its recorded hash of tools/filters/src/**
differs): the page would show figures of other code.
"""
import importlib.util
import os
import re

from docutils import nodes
from docutils.parsers.rst import directives
from sphinx.util.docutils import SphinxDirective

SPEEDUP = re.compile(r"^(?P<what>\S.*?)\s+(?P<volume>\d+\^3)\s+[\d.]+\s+(?P<peer>[A-Za-z].*?)\s+"
                     r"[\d.]+\s+(?P<speedup>[\d.]+)x\b")
SHARE = re.compile(r"^(?P<what>\S.*?)\s+(?P<volume>\d+\^3)\s+[\d.]+\s+[\d.]+\s+(?P<share>[\d.]+)%")


def read_results(path):
    """(header lines, [(benchmark name, its output lines)]) of a results file."""
    header, sections = [], []
    with open(path) as handle:
        for line in handle.read().splitlines():
            if line.startswith("# "):
                header.append(line[2:])
            elif line.startswith("== "):
                sections.append((line[3:].strip(), []))
            elif sections:
                sections[-1][1].append(line)
    return header, sections


def draw_chart(sections, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    speedups, shares = [], []
    for _, lines in sections:
        for line in lines:
            match = SPEEDUP.match(line)
            if match:
                label = "{} {} vs {}".format(" ".join(match["what"].split()), match["volume"],
                                             match["peer"].strip())
                speedups.append((label, float(match["speedup"])))
                continue
            match = SHARE.match(line)
            if match:
                shares.append(("{} {}".format(" ".join(match["what"].split()), match["volume"]),
                               float(match["share"])))
    fig, axes = plt.subplots(2, 1, figsize=(8, 0.2 * (len(speedups) + len(shares)) + 2.2),
                             constrained_layout=True,
                             gridspec_kw={"height_ratios": [max(len(speedups), 1), max(len(shares), 1)]})
    for axis, data, title in ((axes[0], speedups, "speed-up (peer time / ours), log scale"),
                              (axes[1], shares, "moving filters, % of the core's multiply+add peak")):
        labels = [label for label, _ in data][::-1]
        values = [value for _, value in data][::-1]
        axis.barh(range(len(values)), values, color="#3b6fb6")
        axis.set_yticks(range(len(values)), labels, fontsize=7)
        axis.tick_params(axis="x", labelsize=7)
        axis.set_ylim(-0.6, len(values) - 0.4)
        axis.set_title(title, fontsize=9)
        for y, value in enumerate(values):
            axis.text(value, y, " {:g}".format(value), va="center", fontsize=6.5)
    axes[0].set_xscale("log")
    axes[0].axvline(1.0, color="k", linewidth=0.8)
    axes[1].set_xlim(0, 110)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return len(speedups) + len(shares)


class BenchResults(SphinxDirective):
    required_arguments = 1
    option_spec = {"chart": directives.unchanged}

    def run(self):
        relative, path = self.env.relfn2path(self.arguments[0], self.env.docname)
        self.env.note_dependency(path)
        header, sections = read_results(path)
        result = []
        facts = nodes.bullet_list()
        for line in header:
            item = nodes.list_item()
            item += nodes.paragraph(text=line)
            facts += item
        result.append(facts)
        chart = self.options.get("chart")
        if chart:
            chart_relative, chart_path = self.env.relfn2path(chart, self.env.docname)
            os.makedirs(os.path.dirname(chart_path), exist_ok=True)
            if draw_chart(sections, chart_path) == 0:
                raise self.error("no benchmark rows found in " + relative)
            result.append(nodes.image(uri=chart_relative, alt="benchmark chart"))
        for name, lines in sections:
            result.append(nodes.paragraph("", "", nodes.literal(text=name)))
            block = nodes.literal_block(text="\n".join(lines).strip("\n"))
            block["language"] = "text"
            result.append(block)
        return result


RESULTS = os.path.join("performance", "bench_results.txt")


def bench_stamp(srcdir):
    """scripts/bench_stamp.py of the repository whose docs are at srcdir."""
    path = os.path.join(os.path.dirname(os.path.abspath(srcdir)), "scripts", "bench_stamp.py")
    spec = importlib.util.spec_from_file_location("bench_stamp", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def check_fresh(app):
    """Fails the build (an error, one line) where the results file's kernel
    sources are not the tree's."""
    from sphinx.util import logging
    stamp = bench_stamp(app.srcdir)
    message = stamp.stale_message(os.path.join(app.srcdir, RESULTS),
                                  os.path.dirname(os.path.abspath(app.srcdir)))
    if message:
        logging.getLogger(__name__).error(message)


def setup(app):
    app.add_directive("bench-results", BenchResults)
    app.connect("builder-inited", check_fresh)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
