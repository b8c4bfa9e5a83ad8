"""One run per output: a lock file in the output's directory, made by
exclusive create and held with flock, so that a killed run's lock is
recognised (nobody holds it) and taken over."""
import errno
import fcntl
import json
import os
import socket
import time

from .errors import Failure


class Lock(object):
    def __init__(self, path, shown):
        self.path, self.shown = path, shown
        self._fd = None
        # What a dead run left in the lock: its owner's record, or None.
        self.stale = None

    def acquire(self):
        for _ in range(10):
            created = True
            try:
                fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW |
                             os.O_CLOEXEC, 0o600)
            except FileExistsError:
                created = False
                try:
                    fd = os.open(self.path, os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC)
                except FileNotFoundError:
                    continue
                except OSError as error:
                    if error.errno == errno.ELOOP:
                        raise Failure("{}: the lock {} is a symbolic link; remove it".format(
                            self.shown, self.path))
                    raise
            try:
                self._hold(fd, created)
                return
            except _Retry:
                continue
        raise Failure("{}: cannot take the lock {}: it keeps changing".format(self.shown, self.path))

    def _hold(self, fd, created):
        """Takes fd's lock and makes it this run's; an interrupt on the way
        removes a lock file this run created."""
        try:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError as error:
                owner = read_record(fd)
                if error.errno not in (errno.EWOULDBLOCK, errno.EACCES, errno.EAGAIN):
                    raise
                created = False  # another run's
                raise Failure("{}: another volumeops run (pid {}) is writing it; its lock is {}"
                              .format(self.shown, owner.get("pid", "?"), self.path))
            # Held; still the file at the path (its last owner may have removed it)?
            try:
                same = os.path.samestat(os.fstat(fd), os.lstat(self.path))
            except FileNotFoundError:
                same = False
            if not same:
                created = False
                raise _Retry()
            self.stale = None if created else read_record(fd)
            self._fd = fd
        except BaseException:
            if created:
                os.unlink(self.path)
            os.close(fd)
            raise
        record = json.dumps({"pid": os.getpid(), "host": socket.gethostname(),
                             "started": time.strftime("%Y-%m-%dT%H:%M:%S")}).encode()
        os.ftruncate(fd, 0)
        os.pwrite(fd, record, 0)
        os.fsync(fd)

    @property
    def held(self):
        return self._fd is not None

    def release(self):
        if self._fd is not None:
            try:
                os.unlink(self.path)
            except FileNotFoundError:
                pass
            os.close(self._fd)
            self._fd = None


class _Retry(Exception):
    """The lock file changed under us: try again."""


def read_record(fd):
    try:
        return json.loads(os.pread(fd, 4096, 0).decode() or "{}")
    except (OSError, ValueError):
        return {}
