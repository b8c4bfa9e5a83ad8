"""Where a run's outputs are written and how they are committed.

A run takes the output's lock, then writes into a private directory made by
mkdtemp beside the output. When every file is complete and durable, the
commit records its moves (commit.json), moves the new files to the output's
names and the manifest last. A commit that stops half way (the process
killed) is finished, before anything is read, by whoever reads the output
next through this package (see settle) or by the next run on it; one that
fails (a move refused) is undone, the old result back at its names.
"""
import errno
import glob
import gzip
import hashlib
import json
import os
import shutil
import tempfile
import threading
import time

from .. import engine
from .. import io as formats
from . import manifest as manifests
from .errors import Failure, UsageError
from .lock import Lock

PREFIX = ".vo-"


def fsync_directory(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


class Storage(object):
    """The files of one result. path: the output path given by the user;
    names: the arrays. An OME-Zarr result is one group at path, an image per
    array; a zarr result with several arrays, one group at path; for the
    other formats one array goes to path and several to one file per array
    with _NAME before the suffix."""

    def __init__(self, path, names):
        directory, base = os.path.split(os.path.abspath(path))
        stem, suffix, kind = formats.split_suffix(base)
        if kind is None or not stem:
            raise UsageError("{}: unknown output type; expected .zarr, .ome.zarr, .npy, .nii, "
                             ".nii.gz, .tif or .tiff".format(path))
        self.path, self.kind, self.names, self.suffix = path, kind, list(names), suffix
        self.directory = directory
        self.gzip = suffix.lower() == ".nii.gz"
        # Whether the result is one directory whatever the number of arrays.
        self.grouped = kind == "omezarr" or (kind == "zarr" and len(self.names) > 1)
        if len(self.names) == 1 or self.grouped:
            self.files = {name: base for name in self.names}
        else:
            self.files = {name: "{}_{}{}".format(stem, name, suffix) for name in self.names}
        self.manifest = base + ".manifest.json"
        self.key = hashlib.sha256(base.encode("utf-8", "surrogateescape")).hexdigest()[:12]
        self.lock = Lock(os.path.join(directory, PREFIX + self.key + ".lock"), path)
        self.temporary = None
        self.committing = False
        self._targets = {}
        # Threads of this process before the run: an interrupted run waits
        # only for the engine's threads that it started.
        self._threads_before = set(threading.enumerate())

    def final_paths(self):
        """Every path the result takes, in the output's directory."""
        return [os.path.join(self.directory, name)
                for name in sorted(set(self.files.values())) + [self.manifest]]

    def shown(self, name):
        return os.path.join(os.path.dirname(self.path), name)

    def check_names(self):
        """Refuses a name the filesystem cannot hold, before any work."""
        try:
            limit = os.pathconf(self.directory, "PC_NAME_MAX")
        except (OSError, ValueError):
            limit = 255
        for name in sorted(set(self.files.values())) + [self.manifest]:
            if len(os.fsencode(name)) > limit:
                raise UsageError("{}: the name is longer than the {} bytes a file name may have "
                                 "here".format(self.shown(name), limit))

    # --- the run ----------------------------------------------------------------

    def begin(self, say):
        """Takes the lock, finishes or removes what a dead run left, and makes
        the private directory."""
        self.lock.acquire()
        for temporary in sorted(self.private_directories()):
            say("{} a dead run (pid {}) left: {}".format(
                settle_private(temporary, self.directory, self.path),
                (self.lock.stale or {}).get("pid", "?"), temporary))
        self.temporary = tempfile.mkdtemp(prefix=PREFIX + self.key + "-", dir=self.directory)
        os.mkdir(os.path.join(self.temporary, "new"))

    def _new(self, index, suffix=None):
        return os.path.join(self.temporary, "new", "{}{}".format(index, suffix or self.suffix))

    def create(self, shape, block, template=None, geometry=formats.NO_GEOMETRY, levels=0,
               budget=256 << 20):
        """Targets, one per name, all of shape (z, y, x); block: the shape of
        the blocks that will be written. geometry: the voxel size etc. each
        format holds; levels: further OME-Zarr levels, built within budget."""
        try:
            return self._create(shape, block, template, geometry, levels, budget)
        except OSError as error:
            raise Failure("{}: cannot be written: {}".format(self.path, os.strerror(error.errno)
                                                             if error.errno else error))

    def _create(self, shape, block, template, geometry, levels, budget):
        if self.kind == "zarr":
            zarr = formats.need("zarr", "zarr outputs")
            chunks = formats.zarr_chunks(shape, block)
            where = self._new(0)
            if len(self.names) == 1:
                arrays = {self.names[0]: zarr.open_array(
                    where, mode="w-", shape=shape, chunks=chunks, dtype="<f4")}
            else:
                group = zarr.open_group(where, mode="w-")
                arrays = {name: group.create_array(name, shape=shape, chunks=chunks, dtype="<f4")
                          for name in self.names}
            for array in arrays.values():
                formats.write_geometry(array, geometry)
            self._targets = {name: formats.ZarrTarget(array) for name, array in arrays.items()}
        elif self.kind == "omezarr":
            # Every array in one group, committed as one directory.
            self._targets = formats.omezarr_result(
                self._new(0), self.names, shape, formats.zarr_chunks(shape, block), geometry,
                levels, budget, self.manifest)
        else:
            for index, name in enumerate(self.names):
                # A .nii.gz is written raw first and compressed in one stream at the end.
                where = self._new(index, ".nii" if self.gzip else None)
                if self.kind == "npy":
                    target = formats.npy_target(where, shape)
                elif self.kind == "tiff":
                    target = formats.tiff_target(where, shape, geometry)
                else:
                    target = formats.nifti_target(where, shape, template, geometry)
                self._targets[name] = target
        return [self._targets[name] for name in self.names]

    def finish(self):
        """Makes the new files complete and durable; returns {name: (path,
        array name in a zarr group or None)} to hash."""
        for target in self._targets.values():
            target.close()
        written = {}
        for index, name in enumerate(self.names):
            if self.gzip:
                raw = self._new(index, ".nii")
                with open(raw, "rb") as source, open(self._new(index), "xb") as handle:
                    with gzip.GzipFile(filename="", mode="wb", fileobj=handle, compresslevel=6,
                                       mtime=0) as packed:
                        shutil.copyfileobj(source, packed, formats.HASH_STEP)
                    handle.flush()
                    os.fsync(handle.fileno())
                os.remove(raw)
            inner = name if self.grouped else None
            written[name] = (self._new(0 if self.kind in ("zarr", "omezarr") else index),
                             inner)
        fsync_directory(os.path.join(self.temporary, "new"))
        return written

    def commit(self, document, overwrite):
        """Puts the new result, with its manifest document, in place of the old."""
        temporary, directory = self.temporary, self.directory
        moves = []
        for index, name in enumerate(self.names):
            source = os.path.relpath(self._new(0 if self.kind in ("zarr", "omezarr") else index),
                                     directory)
            if [source, self.files[name]] not in moves:
                moves.append([source, self.files[name]])
        self.check_destination(overwrite)
        manifests.dump(os.path.join(temporary, "manifest.json"), document)
        write_record(temporary, directory, moves,
                     [os.path.relpath(os.path.join(temporary, "manifest.json"), directory),
                      self.manifest])
        # From here the record stands: an interrupted run leaves it to be finished.
        self.committing = True
        try:
            if AFTER_MOVE is not None:
                AFTER_MOVE(0)
            roll_forward(temporary, directory)
        except OSError as error:
            try:
                roll_back(temporary, directory)
            except OSError:
                raise Failure("{}: the commit failed ({}) and could not be undone; verify or "
                              "the next run on it finishes it".format(self.path, describe(error)))
            self.committing = False
            raise Failure("{}: cannot be committed: {}; the old result is kept".format(
                self.path, describe(error)))
        remove_private(temporary)
        self.committing = False
        self.temporary = None

    def check_destination(self, overwrite):
        """Refuses, before any work, what sits at an output's name and cannot be
        replaced by it: an existing output without overwrite, a directory where
        a file goes or a file where a zarr directory goes."""
        directory_wanted = self.kind in ("zarr", "omezarr")
        for path in self.final_paths():
            if not os.path.lexists(path):
                continue
            if not overwrite:
                raise UsageError("{}: exists; pass --overwrite to replace it".format(
                    self.shown(os.path.basename(path))))
            if os.path.islink(path):
                continue  # the link itself is replaced
            is_directory = os.path.isdir(path)
            wanted = directory_wanted and os.path.basename(path) != self.manifest
            if is_directory != wanted:
                raise UsageError("{}: is {}; the output {} (remove it or choose another "
                                 "name)".format(self.shown(os.path.basename(path)),
                                                "a directory" if is_directory else "a file",
                                                "is a zarr directory" if wanted else
                                                "is a file"))

    def discard(self):
        """Removes the private directory, unless a commit started: the next run finishes that."""
        try:
            self._remove_private()
        finally:
            self.temporary = None
            self.lock.release()

    def _remove_private(self):
        if self.lock.held and not self.committing:
            # An interrupt can leave the engine's threads finishing a block
            # into the private directory: wait for the ones this run started
            # (a format's own late writes are met by the retries below).
            deadline = time.monotonic() + 60
            for thread in threading.enumerate():
                if not thread.name.startswith(engine.THREAD_PREFIX) or \
                        thread in self._threads_before:
                    continue
                try:
                    thread.join(max(0.0, deadline - time.monotonic()))
                except RuntimeError:  # a pool's thread still starting
                    pass
            # The abandoned files' handles, closed now rather than by the
            # collector (which would warn of each).
            for target in self._targets.values():
                getattr(target, "release", lambda: None)()
            # Under the lock every private directory of this output is this
            # run's, one that mkdtemp made as the interrupt came included.
            for _ in range(100):
                mine = self.private_directories()
                if not mine:
                    break
                for path in mine:
                    remove_tree(path)
                time.sleep(0.05)

    def private_directories(self):
        return glob.glob(os.path.join(glob.escape(self.directory), PREFIX + self.key + "-*"))

    def release(self):
        self.lock.release()


def remove_tree(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    elif os.path.lexists(path):
        os.remove(path)



# --- the commit ----------------------------------------------------------------------
#
# A commit moves the new files, then the manifest, to the output's names. Its
# record (commit.json in the private directory) lists the moves and the
# identity (device, inode) of each new file, so that a move is known done by
# what sits at its name. Until the record is gone, the names may show part of
# the new result: every reader in this package (verify, an input of a run, the
# napari reader) first finishes such a commit (or undoes it where it cannot be
# finished), under the output's lock, and only then looks.

RECORD = "commit.json"
# Called with k after the commit's k-th move to the output's names (0: the
# record is durable, nothing moved yet); tests stop the process there.
AFTER_MOVE = None
# Seconds a reader waits for a live run's commit before it gives up.
SETTLE_WAIT = 10.0

_AT_FDCWD, _RENAME_EXCHANGE = -100, 2
_renameat2 = []


def exchange(first, second):
    """Swaps two paths in one step (renameat2 with RENAME_EXCHANGE); False where
    the system or the filesystem cannot."""
    if not _renameat2:
        try:
            import ctypes
            libc = ctypes.CDLL(None, use_errno=True)
            function = libc.renameat2
            function.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                                 ctypes.c_uint]
            _renameat2.append((function, ctypes))
        except (OSError, AttributeError):
            _renameat2.append(None)
    if _renameat2[0] is None:
        return False
    function, ctypes = _renameat2[0]
    if function(_AT_FDCWD, os.fsencode(first), _AT_FDCWD, os.fsencode(second),
                _RENAME_EXCHANGE) == 0:
        return True
    error = ctypes.get_errno()
    if error in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP, errno.ENOTSUP):
        return False
    raise OSError(error, os.strerror(error), first, None, second)


def identity(path):
    status = os.lstat(path)
    return [status.st_dev, status.st_ino]


def write_record(temporary, directory, moves, manifest):
    """Makes the commit's record durable: moves [(source, final)] relative to
    directory, then the manifest's move."""
    steps = moves + [manifest]
    record = {"version": 2, "pid": os.getpid(), "moves": moves, "manifest": manifest,
              "inodes": [identity(os.path.join(directory, source)) for source, _ in steps]}
    with open(os.path.join(temporary, RECORD + ".new"), "x") as handle:
        json.dump(record, handle)
        handle.flush()
        os.fsync(handle.fileno())
    os.rename(os.path.join(temporary, RECORD + ".new"), os.path.join(temporary, RECORD))
    fsync_directory(temporary)


def read_record(temporary):
    try:
        with open(os.path.join(temporary, RECORD)) as handle:
            record = json.load(handle)
        record["moves"], record["manifest"]  # noqa: B018 (a record has both)
        return record
    except (OSError, ValueError, KeyError, TypeError):
        return None


def _steps(record, directory):
    """(source, final, identity or None) of each move, the manifest's last."""
    identities = record.get("inodes") or [None] * (len(record["moves"]) + 1)
    return [(os.path.join(directory, source), os.path.join(directory, final), found)
            for (source, final), found in zip(record["moves"] + [record["manifest"]], identities)]


def _placed(final, wanted):
    try:
        return identity(final) == list(wanted)
    except FileNotFoundError:
        return False


def roll_forward(temporary, directory):
    """Moves a committing run's new files into place and its manifest last;
    False if the run had not started its commit (nothing is moved)."""
    record = read_record(temporary)
    if record is None:
        return False
    for index, (source, final, wanted) in enumerate(_steps(record, directory)):
        if wanted is None:
            # A record without file identities: a move is done when its
            # source is gone; a directory it replaced goes to trash.
            if os.path.lexists(source):
                if os.path.isdir(final) and os.path.isdir(source):
                    os.makedirs(os.path.join(temporary, "trash"), exist_ok=True)
                    os.rename(final, os.path.join(temporary, "trash", str(index)))
                os.replace(source, final)
        elif not _placed(final, wanted):
            _place(source, final, os.path.join(temporary, "old", str(index)))
        if AFTER_MOVE is not None:
            AFTER_MOVE(index + 1)
    fsync_directory(directory)
    return True


def _place(source, final, old):
    """Moves source to final; what final held stays reachable at old (a hard
    link, or the entry itself), or at source after a directory exchange."""
    os.makedirs(os.path.dirname(old), exist_ok=True)
    if os.path.isdir(source) and not os.path.islink(source):
        if os.path.lexists(final):
            if exchange(source, final):
                return
            os.rename(final, old)
        os.rename(source, final)
        return
    if os.path.lexists(final) and not os.path.lexists(old):
        try:
            os.link(final, old, follow_symlinks=False)
        except OSError:
            os.rename(final, old)
    os.replace(source, final)


def roll_back(temporary, directory):
    """Undoes a recorded commit: the new files back to the private directory,
    the old ones to their names, the manifest first."""
    record = read_record(temporary)
    steps = _steps(record, directory)
    if any(wanted is None for _, _, wanted in steps):
        raise OSError(errno.ENOTSUP, "an earlier version's commit cannot be undone")
    for index in reversed(range(len(steps))):
        source, final, wanted = steps[index]
        old = os.path.join(temporary, "old", str(index))
        if _placed(final, wanted):
            if os.path.lexists(source):  # exchanged: the old result is at source
                if not exchange(source, final):
                    raise OSError(errno.ENOTSUP, "cannot swap back", final)
                continue
            os.rename(final, source)
            if os.path.lexists(old):
                os.rename(old, final)
        elif not os.path.lexists(final) and os.path.lexists(old):
            os.rename(old, final)
    fsync_directory(directory)


def settle_private(temporary, directory, shown):
    """Ends what a run left in its private directory: its recorded commit
    finished (undone where it cannot be), then the directory removed. Returns
    what was done; Failure if the commit can be neither finished nor undone."""
    outcome = "removed the temporaries"
    if read_record(temporary) is not None:
        try:
            roll_forward(temporary, directory)
            outcome = "finished the commit"
        except OSError as error:
            try:
                roll_back(temporary, directory)
            except OSError as second:
                raise Failure("{}: an unfinished commit ({}) can be neither finished ({}) nor "
                              "undone ({})".format(shown, os.path.join(temporary, RECORD),
                                                   describe(error), describe(second)))
            outcome = "undid the commit, which cannot be finished ({})".format(describe(error))
    remove_private(temporary)
    return outcome


def describe(error):
    where = getattr(error, "filename", None)
    return "{}{}".format(where + ": " if where else "",
                         os.strerror(error.errno) if error.errno else error)


def remove_private(temporary):
    """Removes a private directory, its commit record first: a directory half
    removed is then never taken for a commit."""
    try:
        os.remove(os.path.join(temporary, RECORD))
    except FileNotFoundError:
        pass
    remove_tree(temporary)


def pending_commits(directory, name):
    """Private directories in directory whose recorded commit moves something to name."""
    found = []
    for temporary in sorted(glob.glob(os.path.join(glob.escape(directory), PREFIX + "*-*"))):
        record = read_record(temporary) if os.path.isdir(temporary) else None
        if record is not None and name in [final for _, final in
                                           record["moves"] + [record["manifest"]]]:
            found.append(temporary)
    return found


def settle(path, wait=None):
    """Finishes (or undoes) an interrupted commit that writes path (an output,
    its manifest, or an array inside a zarr group output) before it is read;
    returns the lines saying what was done. A live run's commit is waited for
    up to wait seconds. Failure, one line naming the commit, if it cannot be
    ended here."""
    path = os.path.abspath(path)
    wait = SETTLE_WAIT if wait is None else wait
    done = []
    for candidate in (path, os.path.dirname(path)):
        directory, name = os.path.split(candidate)
        for temporary in pending_commits(directory, name):
            done.extend(_settle_one(temporary, directory, path, wait))
    return done


def _settle_one(temporary, directory, shown, wait):
    key = os.path.basename(temporary)[len(PREFIX):].split("-")[0]
    lock = Lock(os.path.join(directory, PREFIX + key + ".lock"), shown)
    unfinished = "{}: an unfinished commit ({})".format(shown, os.path.join(temporary, RECORD))
    deadline = time.monotonic() + wait
    while True:
        try:
            lock.acquire()
            break
        except Failure as error:
            if time.monotonic() > deadline:
                raise Failure("{}: {}".format(unfinished, error))
            time.sleep(0.05)
        except OSError as error:
            raise Failure("{} cannot be finished here: {}".format(unfinished, describe(error)))
    try:
        if read_record(temporary) is None:
            return []  # its run finished it meanwhile
        pid = (lock.stale or {}).get("pid", "?")
        return ["{} a dead run (pid {}) left: {}".format(
            settle_private(temporary, directory, shown), pid, temporary)]
    except OSError as error:
        raise Failure("{} cannot be finished here: {}".format(unfinished, describe(error)))
    finally:
        lock.release()
