"""Where a run's outputs are written and how they are committed.

A run takes the output's lock, then writes into a private directory made by
mkdtemp beside the output. When every file is complete and durable, the
commit records its moves (commit.json), keeps the old result readable (hard
links in old/, with the old manifest pointed at them), moves the new files
into place and replaces the manifest last: at every moment either the old
or the new result verifies. A run killed during its commit is finished by
the next run on the same output, from commit.json.
"""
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
    names: the arrays. With one array it goes to path; with several, to a
    zarr group at path, or for the other formats to one file per array with
    _NAME before the suffix."""

    def __init__(self, path, names):
        directory, base = os.path.split(os.path.abspath(path))
        stem, suffix, kind = formats.split_suffix(base)
        if kind is None or not stem:
            raise UsageError("{}: unknown output type; expected .zarr, .ome.zarr, .npy, .nii, "
                             ".nii.gz, .tif or .tiff".format(path))
        self.path, self.kind, self.names, self.suffix = path, kind, list(names), suffix
        self.directory = directory
        self.gzip = suffix.lower() == ".nii.gz"
        if len(self.names) == 1 or kind == "zarr":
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
        left = sorted(self.private_directories())
        if self.lock.stale is not None or left:
            for temporary in left:
                finished = roll_forward(temporary, self.directory)
                remove_tree(temporary)
                say("{} a dead run (pid {}) left: {}".format(
                    "finished the commit" if finished else "removed the temporaries",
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
        else:
            for index, name in enumerate(self.names):
                # A .nii.gz is written raw first and compressed in one stream at the end.
                where = self._new(index, ".nii" if self.gzip else None)
                if self.kind == "npy":
                    target = formats.npy_target(where, shape)
                elif self.kind == "tiff":
                    target = formats.tiff_target(where, shape, geometry)
                elif self.kind == "omezarr":
                    target = formats.omezarr_target(
                        where, shape, formats.zarr_chunks(shape, block), geometry, name, levels,
                        budget, self.manifest)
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
            inner = name if self.kind == "zarr" and len(self.names) > 1 else None
            written[name] = (self._new(0 if self.kind == "zarr" else index), inner)
        fsync_directory(os.path.join(self.temporary, "new"))
        return written

    def commit(self, document, overwrite):
        """Puts the new result, with its manifest document, in place of the old."""
        temporary, directory = self.temporary, self.directory
        moves = []
        for index, name in enumerate(self.names):
            source = os.path.relpath(self._new(0 if self.kind == "zarr" else index), directory)
            if (source, self.files[name]) not in moves:
                moves.append((source, self.files[name]))
        if not overwrite:
            for _, final in moves + [(None, self.manifest)]:
                if os.path.lexists(os.path.join(directory, final)):
                    raise UsageError("{}: exists; pass --overwrite to replace it".format(
                        self.shown(final)))
        manifests.dump(os.path.join(temporary, "manifest.json"), document)
        record = {"moves": moves, "manifest": [os.path.relpath(
            os.path.join(temporary, "manifest.json"), directory), self.manifest]}
        self.committing = True
        with open(os.path.join(temporary, "commit.json.new"), "x") as handle:
            json.dump(record, handle)
            handle.flush()
            os.fsync(handle.fileno())
        os.rename(os.path.join(temporary, "commit.json.new"), os.path.join(temporary, "commit.json"))
        fsync_directory(temporary)
        keep_old_readable(temporary, directory, self.manifest)
        roll_forward(temporary, directory)
        remove_tree(temporary)
        self.committing = False
        self.temporary = None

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


def link_tree(source, target):
    """target: the same files as source by hard links (a copy where the
    filesystem has none)."""
    if os.path.isdir(source) and not os.path.islink(source):
        os.mkdir(target)
        for name in os.listdir(source):
            link_tree(os.path.join(source, name), os.path.join(target, name))
        return
    try:
        os.link(source, target, follow_symlinks=False)
    except OSError:
        shutil.copy2(source, target, follow_symlinks=False)


def keep_old_readable(temporary, directory, manifest_name):
    """Links the files the current manifest names into temporary/old and points
    the manifest at them, so the old result verifies while it is replaced."""
    current = os.path.join(directory, manifest_name)
    try:
        old = manifests.read(current)
    except Failure:
        return
    os.mkdir(os.path.join(temporary, "old"))
    for index, entry in enumerate(old["outputs"]):
        where = manifests.inside(directory, entry["file"])
        if where is None or not os.path.lexists(where):
            continue
        aside = os.path.join(temporary, "old", str(index) + formats.split_suffix(where)[1])
        if not os.path.lexists(aside):
            link_tree(where, aside)
        entry["file"] = os.path.relpath(aside, directory)
    old["replaced_by"] = os.path.relpath(temporary, directory)
    manifests.dump(os.path.join(temporary, "old.manifest.json"), old)
    fsync_directory(os.path.join(temporary, "old"))
    os.replace(os.path.join(temporary, "old.manifest.json"), current)
    fsync_directory(directory)


def roll_forward(temporary, directory):
    """Moves a committing run's new files into place and its manifest last;
    False if the run had not started its commit (nothing is moved)."""
    try:
        with open(os.path.join(temporary, "commit.json")) as handle:
            record = json.load(handle)
    except (OSError, ValueError):
        return False
    trash = os.path.join(temporary, "trash")
    for index, (source, final) in enumerate(record["moves"] + [record["manifest"]]):
        source, final = os.path.join(directory, source), os.path.join(directory, final)
        if not os.path.lexists(source):
            continue  # moved before the run died
        if os.path.isdir(final) and os.path.isdir(source):
            os.makedirs(trash, exist_ok=True)
            os.rename(final, os.path.join(trash, str(index)))
        os.replace(source, final)
    fsync_directory(directory)
    return True
