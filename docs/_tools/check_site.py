"""Opens every page of the built site in headless Chromium (Debian's chromium
and chromium-driver, through Selenium) and fails on a console error, an
internal link, anchor or image that does not resolve, a page that scrolls
sideways or a table or code block cut off at its column's edge, an option
name whose dashes became an en or em dash (copied, it is no option), or a
search for "vesselness" that finds nothing. Saves screenshots of the home page, the
gallery and an API page.

    python check_site.py build/docs/html --screens build/docs/screens
"""
import argparse
import functools
import html.parser
import http.server
import os
import re
import sys
import threading
import time
import urllib.parse

SKIP_DIRS = ("_static", "_sources", "_images", "_downloads", "_modules", "_sphinx_design_static")
SCREENS = {"home": "index.html", "gallery": "auto_examples/index.html",
           "api": "api/volumechunks.html"}
COLLECT = """
return {
  links: Array.from(document.querySelectorAll('a[href]')).map(a => a.href),
  resources: Array.from(document.querySelectorAll('link[href][rel~="stylesheet"], link[href][rel~="icon"], script[src]'))
      .map(e => e.href || e.src),
  images: Array.from(document.querySelectorAll('img')).map(i => [i.currentSrc || i.src, i.complete, i.naturalWidth]),
  text: document.body.innerText,
  sideways: document.documentElement.scrollWidth > document.documentElement.clientWidth + 1,
  cut: Array.from(document.querySelectorAll('table, pre')).filter(e => {
    const column = e.closest('.bd-article') || document.body;
    const scrolls = ['auto', 'scroll'].includes(getComputedStyle(e).overflowX);
    return (e.scrollWidth > e.clientWidth + 1 && !scrolls)
        || e.getBoundingClientRect().right > column.getBoundingClientRect().right + 1;
  }).map(e => e.tagName.toLowerCase() + ' "' + e.innerText.trim().slice(0, 40) + '"'),
};
"""
# A dash that typography made of "--" or "-" before an option name.
DASHED_OPTION = re.compile(r"(?:^|(?<=[\s(\[\"'`]))[\u2013\u2014]+[a-z][a-z0-9]*(?:-[a-z0-9]+)*")


def dashed_options(text):
    """The option names in text that start with an en or em dash."""
    return DASHED_OPTION.findall(text)


class Ids(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.ids = set()

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if name in ("id", "name") and value:
                self.ids.add(value)


@functools.lru_cache(maxsize=None)
def page_ids(path):
    parser = Ids()
    with open(path, encoding="utf-8", errors="replace") as handle:
        parser.feed(handle.read())
    return frozenset(parser.ids)


def serve(root):
    handler = functools.partial(QuietHandler, directory=root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def pages(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS)
        for name in sorted(files):
            if name.endswith(".html"):
                yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def browser(width=1280, height=900):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = os.environ.get("CHROMIUM", "/usr/bin/chromium")
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--window-size={},{}".format(width, height), "--hide-scrollbars"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(executable_path=os.environ.get("CHROMEDRIVER", "/usr/bin/chromedriver"))
    return webdriver.Chrome(options=options, service=service)


def wait_loaded(driver, seconds=20):
    end = time.time() + seconds
    while time.time() < end:
        if driver.execute_script("return document.readyState") == "complete":
            return
        time.sleep(0.05)


def check_target(root, base, url, problems, where, kind):
    """An internal URL must name an existing file, and its fragment an id there."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("http", "https") or parts.netloc != base.netloc:
        return False
    path = os.path.join(root, urllib.parse.unquote(parts.path).lstrip("/"))
    if os.path.isdir(path):
        path = os.path.join(path, "index.html")
    if not os.path.isfile(path):
        problems.append("{}: broken {} {}".format(where, kind, parts.path))
    elif parts.fragment and path.endswith(".html"):
        fragment = urllib.parse.unquote(parts.fragment)
        if fragment not in page_ids(path):
            problems.append("{}: {} {} has no anchor #{}".format(where, kind, parts.path, fragment))
    return True


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("root", help="the built HTML site")
    parser.add_argument("--screens", help="folder for the screenshots")
    parser.add_argument("--search", default="vesselness", help="a word the search must find")
    args = parser.parse_args(argv)
    root = os.path.abspath(args.root)
    server = serve(root)
    base_url = "http://127.0.0.1:{}/".format(server.server_address[1])
    base = urllib.parse.urlsplit(base_url)
    problems, console, checked_links, images = [], 0, 0, 0
    driver = browser()
    try:
        names = list(pages(root))
        for name in names:
            driver.get(base_url + name)
            wait_loaded(driver)
            for entry in driver.get_log("browser"):
                if entry.get("level") == "SEVERE":
                    console += 1
                    problems.append("{}: console error: {}".format(name, entry.get("message")))
            found = driver.execute_script(COLLECT)
            # every page is checked as a first visit, without stored settings
            driver.execute_script("window.localStorage.clear(); window.sessionStorage.clear();")
            for url in found["links"]:
                checked_links += check_target(root, base, url, problems, name, "link")
            for url in found["resources"]:
                check_target(root, base, url, problems, name, "resource")
            if found["sideways"]:
                problems.append("{}: the page scrolls sideways".format(name))
            for element in found["cut"]:
                problems.append("{}: cut off at the column's edge: {}".format(name, element))
            for option in dashed_options(found["text"]):
                problems.append("{}: option written with a dash that is no hyphen: {}".format(
                    name, option))
            for src, complete, width in found["images"]:
                images += 1
                check_target(root, base, src, problems, name, "image")
                if complete and width == 0:
                    problems.append("{}: image does not load: {}".format(name, src))
        # the search page runs its query in the browser, from the built index
        driver.get(base_url + "search.html?q=" + urllib.parse.quote(args.search))
        hits, end = 0, time.time() + 30
        while time.time() < end:
            hits = driver.execute_script(
                "return document.querySelectorAll('#search-results li, ul.search li').length")
            if hits:
                break
            time.sleep(0.2)
        for entry in driver.get_log("browser"):
            if entry.get("level") == "SEVERE":
                console += 1
                problems.append("search.html: console error: {}".format(entry.get("message")))
        if not hits:
            problems.append("search for {!r} found nothing".format(args.search))
        if args.screens:
            os.makedirs(args.screens, exist_ok=True)
            for label, name in SCREENS.items():
                driver.set_window_size(1280, 900)
                driver.get(base_url + name)
                wait_loaded(driver)
                time.sleep(0.3)
                height = driver.execute_script("return document.documentElement.scrollHeight")
                driver.set_window_size(1280, max(900, min(int(height), 2400)))
                time.sleep(0.3)
                target = os.path.join(args.screens, label + ".png")
                driver.save_screenshot(target)
                print("screenshot: " + target)
    finally:
        driver.quit()
        server.shutdown()
    for problem in problems:
        print("FAIL  " + problem)
    print("site: {} pages opened, {} internal links and {} images checked, {} console errors, "
          "search for {!r}: {} results, {} problems".format(
              len(names), checked_links, images, console, args.search, hits, len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
