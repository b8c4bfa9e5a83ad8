"""The documentation checks catch what they are for: a failing block, a block
skipped without a reason, a broken link or anchor (scripts/docs.sh runs these
before it trusts the checks' own verdicts)."""
import os
import sys
import urllib.parse

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_code_blocks  # noqa: E402
import check_site  # noqa: E402

PAGE = """# A page

<!-- not run: needs a cluster -->
```bash
exit 1
```

```python
print("fine")
```

% not run:
```python
raise SystemExit(3)
```

```text
not code
```

````python
x = "```"
raise ValueError(x)
````
"""


def test_blocks_found_with_their_languages_and_skip_reasons(tmp_path):
    page = tmp_path / "page.md"
    page.write_text(PAGE)
    found = [(language, reason) for _, language, _, reason in check_code_blocks.blocks(str(page))]
    assert found == [("bash", "needs a cluster"), ("python", None), ("python", ""),
                     ("text", None), ("python", None)]


def test_failures_and_reasonless_skips_fail_the_run(tmp_path, capsys):
    page = tmp_path / "page.md"
    page.write_text(PAGE)
    assert check_code_blocks.main([str(page), "--docstrings", ""]) == 1
    out = capsys.readouterr().out
    assert "1 ran" not in out and "2 ran, 1 skipped with a reason, 2 failed" in out
    assert "ValueError: ```" in out and "must say why" in out


@pytest.mark.parametrize("url, problem", [
    ("page.html", None),
    ("page.html#here", None),
    ("sub/", None),
    ("page.html#gone", "has no anchor #gone"),
    ("missing.html", "broken link /missing.html"),
    ("https://example.org/missing.html", None),      # external: not checked
])
def test_internal_links_and_anchors(tmp_path, url, problem):
    (tmp_path / "page.html").write_text('<h1 id="here">x</h1>')
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "index.html").write_text("<p>y</p>")
    base = urllib.parse.urlsplit("http://127.0.0.1:8000/")
    problems = []
    check_site.check_target(str(tmp_path), base, urllib.parse.urljoin("http://127.0.0.1:8000/", url),
                            problems, "index.html", "link")
    if problem is None:
        assert problems == []
    else:
        assert len(problems) == 1 and problem in problems[0]


@pytest.mark.parametrize("text, found", [
    ("use \u2013fill 0 or \u2013spacing 1 1 1", ["\u2013fill", "\u2013spacing"]),
    ("without \u2013quick", ["\u2013quick"]),
    ("(\u2014memory-limit 2G)", ["\u2014memory-limit"]),
    ("use --fill 0 and -o out", []),
    ("sizes 1\u20135, a pause \u2013 then more, well\u2014known", []),
])
def test_options_with_typographic_dashes(text, found):
    assert check_site.dashed_options(text) == found


def load_bench_stamp():
    import importlib.util
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                        "bench_stamp.py")
    spec = importlib.util.spec_from_file_location("bench_stamp", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_performance_page_is_stale_once_a_kernel_source_changes(tmp_path):
    stamp = load_bench_stamp()
    sources = tmp_path / "tools" / "filters" / "src" / "kernels"
    sources.mkdir(parents=True)
    (sources / "moving.cpp").write_text("int a;\n")
    results = tmp_path / "bench_results.txt"

    def record():
        results.write_text("# {}: {} (sha256)\n== a\nrow\n".format(
            stamp.HASH_KEY, stamp.kernel_sources_hash(str(tmp_path))))
    for change in (lambda: (sources / "moving.cpp").write_text("int b;\n"),
                   lambda: (sources / "new.hpp").write_text("")):
        record()
        assert stamp.stale_message(str(results), str(tmp_path)) is None
        change()
        message = stamp.stale_message(str(results), str(tmp_path))
        assert message and "re-run scripts/bench.sh" in message and "\n" not in message
    results.write_text("== a\nrow\n")
    assert "records no 'kernel sources' hash" in stamp.stale_message(str(results), str(tmp_path))
