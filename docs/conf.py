"""Sphinx configuration of the volumeOps documentation site (scripts/docs.sh
builds it with warnings as errors and runs every gallery example)."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "_ext"))

project = "volumeOps"
author = "the volumeOps developers"
copyright = "the volumeOps developers"
try:
    from importlib.metadata import version as _version
    release = _version("volumeOps")
except Exception:  # a source tree without the package installed
    release = "unknown"
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.intersphinx",
    "numpydoc",
    "myst_parser",
    "sphinx_gallery.gen_gallery",
    "cli_reference",
    "bench_results",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "examples/README.txt", "requirements.txt", "**/README.md"]
myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3

# The API reference comes from the numpydoc docstrings of volumeChunks.
autodoc_member_order = "bysource"
autodoc_typehints = "none"
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False

# No network at build time: the references to NumPy and dask stay plain text.
intersphinx_mapping = {}

sphinx_gallery_conf = {
    "examples_dirs": "examples",
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"/plot_",
    "ignore_pattern": r"__init__\.py",
    "within_subsection_order": "FileNameSortKey",
    "download_all_examples": False,
    "remove_config_comments": True,
    "show_signature": False,
    # an example that raises fails the build
    "only_warn_on_example_error": False,
    "abort_on_example_error": False,
    "image_scrapers": ("matplotlib",),
    "matplotlib_animations": False,
    "default_thumb_file": os.path.join(HERE, "volume_demo.png"),
    # the timing pages load scripts from a CDN; the build log has the times
    "write_computation_times": False,
}

html_theme = "pydata_sphinx_theme"
html_title = "volumeOps"
html_static_path = ["_static"]
# Wide tables and code blocks scroll in their own box instead of being cut off.
html_css_files = ["wide.css"]
# Text stays as typed: "--fill" in prose must not become an en dash.
smartquotes = False
html_favicon = "_static/favicon.svg"
html_theme_options = {
    "navbar_align": "left",
    "show_toc_level": 2,
    "navigation_with_keys": False,
    "secondary_sidebar_items": ["page-toc"],
    "footer_start": ["copyright"],
    "footer_end": ["sphinx-version"],
}
# Without a default, a first visit logs "Got invalid theme mode" to the console.
html_context = {"default_mode": "auto"}
html_sidebars = {"index": [], "getting_started": []}
html_show_sourcelink = False
html_copy_source = False


def skip_tuple_fields(app, what, name, obj, skip, options):
    """The result tuples' fields are listed in their docstrings; autodoc's own
    entries for them only say "Alias for field number N"."""
    if what == "class" and (getattr(obj, "__doc__", None) or "").startswith("Alias for field number"):
        return True
    return None


def setup(app):
    app.connect("autodoc-skip-member", skip_tuple_fields)
