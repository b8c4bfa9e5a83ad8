"""What a run shows while it works: blocks done with elapsed time and ETA,
and the peak of its anonymous resident memory."""
import threading
import time


def rss_anon(pid="self"):
    """A process's anonymous resident memory in bytes (not file pages), by
    default this one's; None where the system does not say."""
    try:
        with open("/proc/{}/status".format(pid)) as status:
            for line in status:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


class MemoryWatch(threading.Thread):
    """Samples RssAnon every few milliseconds and keeps the largest."""

    def __init__(self, interval=0.02):
        super().__init__(daemon=True)
        self.interval = interval
        self.peak = rss_anon()
        self.done = threading.Event()

    def run(self):
        while not self.done.wait(self.interval):
            now = rss_anon()
            if now is not None and (self.peak is None or now > self.peak):
                self.peak = now

    def stop(self):
        self.done.set()
        self.join()
        return self.peak


def clock(seconds):
    seconds = int(seconds)
    if seconds >= 3600:
        return "{}:{:02d}:{:02d}".format(seconds // 3600, seconds // 60 % 60, seconds % 60)
    return "{}:{:02d}".format(seconds // 60, seconds % 60)


class Progress(object):
    """Blocks stored out of all, shown on stderr: a bar with the elapsed time
    and an ETA on a terminal, a plain line at every tenth otherwise."""

    def __init__(self, stream, label, enabled=True):
        self.stream, self.label, self.enabled = stream, label, enabled
        self.terminal = enabled and hasattr(stream, "isatty") and stream.isatty()
        self.total = 0
        self.done = 0
        self.stage = None
        self.unit = "blocks"
        self.start = time.time()
        self._shown = -1
        self._stop = threading.Event()
        self._thread = None

    def begin(self, total, stage=None, unit="blocks"):
        """Starts counting total units of a stage (a pass, the hashing), shown
        beside the label with its own ETA; a later begin ends this stage's
        line and starts the next."""
        if self._thread is not None and self.total:
            self.show(final=True)
        self.total, self.done, self._shown = total, 0, -1
        self.stage, self.unit = stage, unit
        self.start = time.time()
        if self.enabled and self._thread is None:
            self._thread = threading.Thread(target=self._loop, daemon=True)
            self._thread.start()

    def _loop(self):
        while not self._stop.wait(0.2 if self.terminal else 1.0):
            self.show()

    def line(self):
        elapsed = time.time() - self.start
        fraction = self.done / self.total if self.total else 0.0
        eta = clock(elapsed * (1 - fraction) / fraction) if fraction > 0 else "?"
        return fraction, "{}{:3.0f}% {}/{} {}, {} elapsed, ETA {}".format(
            "{}: ".format(self.stage) if self.stage else "", 100 * fraction, self.done,
            self.total, self.unit, clock(elapsed), eta)

    def show(self, final=False):
        fraction, text = self.line()
        if self.terminal:
            width = 30
            filled = int(round(width * fraction))
            self.stream.write("\r{} [{}{}] {}\033[K".format(
                self.label, "#" * filled, "." * (width - filled), text) + ("\n" if final else ""))
            self.stream.flush()
        else:
            tenth = int(10 * fraction)
            if tenth > self._shown or final and self._shown < 10:
                self._shown = tenth
                self.stream.write("{}: {}\n".format(self.label, text))
                self.stream.flush()

    def end(self, complete=True):
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
            if complete:
                self.show(final=True)
            elif self.terminal:
                self.stream.write("\n")
