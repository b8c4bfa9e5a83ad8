"""The ``volumeops-reference`` directive: the command line reference, generated
from the package's own argparse parser, so that the page cannot drift from
the options the command accepts."""
import argparse
import importlib
import os

from docutils.statemachine import StringList
from docutils import nodes
from sphinx.util.docutils import SphinxDirective
from sphinx.util.nodes import nested_parse_with_titles


def build_parser():
    """volumeChunks.cli.build_parser, or the older volumeChunks._cli's."""
    for name in ("volumeChunks.cli", "volumeChunks._cli"):
        try:
            module = importlib.import_module(name)
        except ModuleNotFoundError as error:
            if error.name != name:  # the module exists but an import inside it failed
                raise
            continue
        if hasattr(module, "build_parser"):
            return module.build_parser()
    raise ImportError("neither volumeChunks.cli nor volumeChunks._cli has build_parser()")


def escape(text):
    for char in "\\*`|_":
        text = text.replace(char, "\\" + char)
    return text


def usage(parser):
    old = os.environ.get("COLUMNS")
    os.environ["COLUMNS"] = "88"
    try:
        text = parser.format_usage().strip()
    finally:
        if old is None:
            del os.environ["COLUMNS"]
        else:
            os.environ["COLUMNS"] = old
    return text[len("usage: "):] if text.startswith("usage: ") else text


def subcommands(parser):
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            helps = {a.dest: a.help for a in action._choices_actions}
            for name, sub in action.choices.items():
                yield name, sub, helps.get(name)


def option_signature(action):
    if not action.option_strings:
        return action.metavar or action.dest
    if action.nargs == 0:
        return ", ".join(action.option_strings)
    metavar = action.metavar or action.dest.upper()
    if isinstance(metavar, tuple):
        metavar = " ".join(metavar)
    elif action.nargs in ("+", "*"):
        metavar = "{} [{} ...]".format(metavar, metavar)
    return ", ".join("{} {}".format(o, metavar) for o in action.option_strings)


def describe(parser, action):
    text = parser._get_formatter()._expand_help(action) if action.help else ""
    if text and not text.endswith("."):
        text += "."
    parts = [escape(text)]
    if action.choices is not None and not isinstance(action.choices, dict):
        parts.append("One of: " + ", ".join("``{}``".format(c) for c in action.choices) + ".")
    if action.required and action.option_strings:
        parts.append("Required.")
    return " ".join(p for p in parts if p)


def reference_lines(parser):
    lines = [".. program:: {}".format(parser.prog), ""]
    lines += [escape(parser.description or ""), "", "::", ""]
    lines += ["    " + line for line in usage(parser).splitlines()] + [""]
    for action in parser._actions:
        if action.option_strings and not isinstance(action, argparse._HelpAction):
            lines += [".. option:: " + option_signature(action), "", "   " + describe(parser, action), ""]
    for name, sub, help_text in subcommands(parser):
        title = "``{} {}``".format(parser.prog, name)
        lines += [title, "-" * len(title), "", ".. program:: " + sub.prog, ""]
        lines += [escape((sub.description or help_text or "").strip()), "", "::", ""]
        lines += ["    " + line for line in usage(sub).splitlines()] + [""]
        for action in sub._actions:
            if isinstance(action, argparse._HelpAction):
                continue
            lines += [".. option:: " + option_signature(action), "", "   " + describe(sub, action), ""]
    return lines


class VolumeopsReference(SphinxDirective):
    has_content = False

    def run(self):
        container = nodes.container()
        lines = reference_lines(build_parser())
        content = StringList(lines, source="volumeops --help")
        nested_parse_with_titles(self.state, content, container)
        return container.children


def setup(app):
    app.add_directive("volumeops-reference", VolumeopsReference)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
