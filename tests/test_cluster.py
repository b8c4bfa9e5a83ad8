"""volumeops on a dask.distributed cluster: every command, every output, the
bits of the run on this machine's threads; and nothing committed unless
every block was confirmed written."""
import io
import json
import os

import numpy as np
import pytest

from file_formats import require_file_formats

distributed = pytest.importorskip("distributed", reason="--scheduler needs dask.distributed")
nibabel, tifffile, zarr = require_file_formats()

from volumeChunks import cli as _cli  # noqa: E402

# Generous for a loaded machine: nothing here measures time.
TIMEOUT = "120s"


def volumeops(*argv):
    out, err = io.StringIO(), io.StringIO()
    status = _cli.main([str(arg) for arg in argv], stdout=out, stderr=err)
    return status, out.getvalue(), err.getvalue()


def manifest_of(path):
    with open(str(path) + ".manifest.json") as handle:
        return json.load(handle)


def hashes(path):
    """[(name, SHA-256 of its values in C order)] of a result's arrays: the
    same for the same bits whatever the chunks (a zarr manifest's hash tree
    follows them)."""
    from volumeChunks import io as formats
    folder = os.path.dirname(str(path))
    return [(entry["name"], formats.array_sha256(formats.open_output_array(
        os.path.join(folder, entry["file"]), entry["array"])))
        for entry in manifest_of(path)["outputs"]]


@pytest.fixture(scope="module")
def threads_cluster():
    """One worker of two threads in this process: light, and the same code path."""
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False,
                                  dashboard_address=None, memory_limit="2GB") as cluster:
        yield cluster


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    folder = tmp_path_factory.mktemp("cluster-input")
    volume = np.random.default_rng(34).uniform(-2.0, 3.0, (40, 24, 20)).astype(np.float32)
    np.save(str(folder / "in.npy"), volume)
    return folder / "in.npy"


COMMANDS = [
    ("average", "--element", "box:2,1,1"),
    ("variance", "--element", "ball:2", "--mode", "valid"),
    ("hessian", "--sigma", "1"),
    ("vesselness", "--sigmas", "1", "1.5", "--directions"),
]


@pytest.mark.parametrize("target", ["npy", "zarr", "ome.zarr"])
@pytest.mark.parametrize("command", COMMANDS, ids=[c[0] for c in COMMANDS])
def test_every_command_and_output_on_a_cluster_has_the_bits_of_a_local_run(
        tmp_path, threads_cluster, source, command, target):
    local, remote = tmp_path / ("local." + target), tmp_path / ("remote." + target)
    common = list(command[1:]) + ["--memory", "3M", "--quiet"]
    assert volumeops(command[0], source, local, *common) == (0, "", "")
    status, _, err = volumeops(command[0], source, remote, *common,
                               "--scheduler", threads_cluster.scheduler_address)
    assert (status, err) == (0, "")
    assert hashes(remote) == hashes(local)
    blocks = manifest_of(remote)["blocks"]
    assert blocks["scheduler"] == threads_cluster.scheduler_address


def test_a_relative_input_reaches_worker_processes(tmp_path, source, monkeypatch):
    """Worker processes start in their own working directory: the input goes
    to them by its absolute path."""
    monkeypatch.chdir(str(source.parent))
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        status, _, err = volumeops("vesselness", "in.npy", tmp_path / "out.zarr", "--sigmas", "1",
                                   "--directions", "--memory", "3M", "--quiet",
                                   "--scheduler", cluster.scheduler_address)
        assert (status, err) == (0, "")
    assert volumeops("vesselness", "in.npy", tmp_path / "local.zarr", "--sigmas", "1",
                     "--directions", "--memory", "3M", "--quiet") == (0, "", "")
    assert hashes(tmp_path / "out.zarr") == hashes(tmp_path / "local.zarr")


# Installed in the processes that run the blocks (a worker's preload, or the
# process of a whole cluster): after the AFTER-th block written, a fault,
# once (the mark survives a worker's restart).
FAULT = """
import os, signal, threading
from volumeChunks.cli import cluster
FAULT, AFTER, MARK = {fault!r}, {after}, {mark!r}
# A worker may run its preload twice: the original is kept once.
original = getattr(cluster, "unfaulted", cluster.write_block)
cluster.unfaulted, count, lock = original, [0], threading.Lock()

def write_block(*args, **kwargs):
    result = original(*args, **kwargs)
    with lock:
        count[0] += 1
        fire = count[0] == AFTER and not os.path.exists(MARK)
        if fire:
            open(MARK, "w").close()
    if fire and FAULT == "error":
        raise OSError(28, "No space left on device")
    if fire:
        os.kill(os.getpid(), getattr(signal, FAULT))
    return result

cluster.write_block = write_block
"""

# A cluster of one process, scheduler and worker together: the fault in
# its worker ends the scheduler too.
CLUSTER = """
import sys, time
from distributed import LocalCluster
import fault
with LocalCluster(n_workers=1, threads_per_worker=1, processes=False, protocol="tcp",
                  host="127.0.0.1", dashboard_address=None) as cluster:
    print(cluster.scheduler_address, flush=True)
    time.sleep(600)
"""

FAULT_CASES = [
    # (what fails, fault, blocks written before it, an old output there, exit status)
    ("scheduler", "SIGKILL", 1, False, 1),
    ("scheduler", "SIGTERM", 3, True, 1),
    ("scheduler", "SIGKILL", 5, True, 1),
    ("block", "error", 2, True, 1),
    ("worker", "SIGKILL", 2, True, 0),
]


@pytest.mark.parametrize("where, fault, after, old, status", FAULT_CASES)
def test_a_fault_on_the_cluster_commits_nothing_or_the_whole_result(
        tmp_path, source, where, fault, after, old, status):
    from test_cli import child, read_volume, subprocess_env
    import subprocess
    import sys
    (tmp_path / "fault.py").write_text(FAULT.format(fault=fault, after=after,
                                                    mark=str(tmp_path / "fired")))
    out = tmp_path / "out.zarr"
    argv = ["vesselness", source, out, "--sigmas", "1", "--directions", "--memory", "2M",
            "--quiet", "--overwrite"]
    assert volumeops(*argv[:3], "--sigmas", "1.5", *argv[5:]) == (0, "", "")
    assert volumeops(*argv[:2], tmp_path / "expected.zarr", *argv[3:]) == (0, "", "")
    blocks = manifest_of(tmp_path / "expected.zarr")["blocks"]["shape"]
    assert -(-40 // blocks[0]) > after, blocks  # the fault comes before the last block
    if old:
        before = (tmp_path / "out.zarr.manifest.json").read_bytes()
        old_values = read_volume(out / "vesselness")
    else:
        for path in (out, tmp_path / "out.zarr.manifest.json"):
            os.rename(str(path), str(tmp_path / ("gone-" + path.name)))
    env = subprocess_env()
    env["PYTHONPATH"] = str(tmp_path) + os.pathsep + env["PYTHONPATH"]
    if where in ("scheduler", "block"):
        host = subprocess.Popen([sys.executable, "-c", CLUSTER], env=env, cwd=str(tmp_path),
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        address = host.stdout.readline().decode().strip()
        local = None
    else:
        local = distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                         dashboard_address=None,
                                         preload=[str(tmp_path / "fault.py")])
        host, address = None, local.scheduler_address
    try:
        assert address.startswith("tcp://"), address
        run = subprocess.run(child(*argv, "--scheduler", address), env=subprocess_env(),
                             stderr=subprocess.PIPE, timeout=300)
    finally:
        if host is not None:
            host.kill()
            host.wait()
        if local is not None:
            local.close()
    err = run.stderr.decode()
    assert (tmp_path / "fired").exists(), "the fault never came"
    assert run.returncode == status, err
    if status:
        assert err.count("\n") == 1 and "nothing was written" in err, err
        assert not [name for name in os.listdir(str(tmp_path)) if name.startswith(".vo-")]
        if old:
            assert (tmp_path / "out.zarr.manifest.json").read_bytes() == before
            assert np.array_equal(read_volume(out / "vesselness"), old_values)
        else:
            assert not out.exists() and not (tmp_path / "out.zarr.manifest.json").exists()
    else:
        assert err == ""
        assert hashes(out) == hashes(tmp_path / "expected.zarr")
        assert volumeops("verify", out)[0] == 0


def test_store_writes_a_verified_zarr_from_a_relative_path_and_commits_nothing_on_error(
        tmp_path, threads_cluster, monkeypatch):
    import dask.array as da
    import volumeChunks
    volume = np.random.default_rng(6).random((30, 20, 16), dtype=np.float32)
    lazy = volumeChunks.vesselness(da.from_array(volume, chunks=(10, 20, 16)), [1.0],
                                   gamma=0.5, directions=True)
    expected = volumeChunks.vesselness(volume, [1.0], gamma=0.5, directions=True)
    monkeypatch.chdir(str(tmp_path))
    with distributed.Client(threads_cluster, set_as_default=True):
        document = volumeChunks.store(lazy, "rel.zarr", spacing=(2.0, 1.0, 1.0))
    assert document["blocks"]["scheduler"] == threads_cluster.scheduler_address
    group = zarr.open_group(str(tmp_path / "rel.zarr"), mode="r")
    for name, values in expected._asdict().items():
        assert np.array_equal(group[name][...].view(np.uint32), values.view(np.uint32)), name
    assert volumeops("verify", tmp_path / "rel.zarr")[0] == 0
    # On dask's local scheduler too; a block that fails leaves the old result.
    volumeChunks.store(lazy.vesselness, "one.ome.zarr", pyramid=1)
    before = (tmp_path / "one.ome.zarr.manifest.json").read_bytes()
    broken = lazy.vesselness.map_blocks(lambda block: block if block.shape[0] < 10 else 1 / 0,
                                        dtype=np.float32)
    with pytest.raises(ZeroDivisionError):
        volumeChunks.store(broken, "one.ome.zarr", overwrite=True)
    assert (tmp_path / "one.ome.zarr.manifest.json").read_bytes() == before
    assert sorted(os.listdir(str(tmp_path))) == ["one.ome.zarr", "one.ome.zarr.manifest.json",
                                                 "rel.zarr", "rel.zarr.manifest.json"]
    assert volumeops("verify", tmp_path / "one.ome.zarr")[0] == 0


def test_blocks_are_sized_for_the_workers_of_whole_input_chunks(tmp_path):
    volume = np.random.default_rng(7).random((64, 48, 40), dtype=np.float32)
    zarr.open_array(str(tmp_path / "in.zarr"), mode="w", shape=volume.shape, chunks=(8, 24, 20),
                    dtype="<f4")[...] = volume
    import dask
    # The limit sizes the blocks; the worker shares this process, whose own
    # memory must not pause it.
    unmonitored = {"distributed.worker.memory." + key: False
                   for key in ("target", "spill", "pause", "terminate")}
    for limit, status in (("8MB", 0), ("20kB", 1)):
        with dask.config.set(unmonitored), distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False,
                                      dashboard_address=None, memory_limit=limit) as cluster:
            out = tmp_path / "out{}.npy".format(status)
            # No --memory: the client's budget (a quarter of this machine) is not the workers'.
            status_found, _, err = volumeops("average", tmp_path / "in.zarr", out, "--element",
                                             "box:1", "--quiet", "--scheduler",
                                             cluster.scheduler_address)
        assert status_found == status, err
        if status:
            assert err.count("\n") == 1 and "a worker's share of its memory limit" in err, err
            continue
        block = manifest_of(out)["blocks"]["shape"]
        assert block != [64, 48, 40]  # 8 MB workers: not the whole volume
        assert all(b % c == 0 or b == n for b, c, n in zip(block, (8, 24, 20), volume.shape))
        # Two threads' blocks and one being written, with halos, at 16 + 8 bytes a voxel,
        # within half the limit.
        assert 3 * np.prod([b + 2 for b in block]) * 24 <= 4e6, block
        assert np.array_equal(np.load(str(out)),
                              np.asarray(__import__("volumeChunks").average(
                                  volume, np.ones((3, 3, 3), np.float32))))


def test_a_worker_that_cannot_see_the_input_stops_the_run_before_any_work(
        tmp_path, threads_cluster, source, monkeypatch):
    from volumeChunks.cli import cluster
    real = cluster._visible
    monkeypatch.setattr(cluster, "_visible",
                        lambda path, folder: real(path + ".elsewhere", folder))
    status, _, err = volumeops("average", source, tmp_path / "out.npy", "--element", "box:1",
                               "--scheduler", threads_cluster.scheduler_address)
    assert status == 1 and err.count("\n") == 1, err
    assert "cannot see the input {}.elsewhere; the workers must see the same file system".format(
        source) in err
    assert os.listdir(str(tmp_path)) == []
