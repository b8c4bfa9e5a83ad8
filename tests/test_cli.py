"""volumeops, the command line: every file format in and out with the bits of
the in-memory call, memory within the budget, nothing complete-looking after
an interrupt, verify, and one-line errors with their exit status."""
import hashlib
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from file_formats import require_file_formats

nibabel, tifffile, zarr = require_file_formats()

import volumeChunks  # noqa: E402
import volumeOps  # noqa: E402
from volumeChunks import cli as _cli  # noqa: E402
from volumeChunks.cli import progress as _progress  # noqa: E402

from reference import same_bits, tree_sha256  # noqa: E402

# Big enough for several blocks under the smallest budget, --memory 1M.
SHAPE = (64, 48, 40)
# For the Gaussians of hessian (--memory 6M) and vesselness (20M): several slabs.
SMALL = (128, 24, 20)
FORMATS = ("npy", "nii", "nii.gz", "tif", "zarr")


def volumeops(*argv):
    """Runs the command line in this process: (status, stdout, stderr)."""
    out, err = io.StringIO(), io.StringIO()
    status = _cli.main([str(arg) for arg in argv], stdout=out, stderr=err)
    return status, out.getvalue(), err.getvalue()


def subprocess_env():
    """PYTHONPATH that finds this volumeChunks and volumeOps in a child process."""
    paths = [os.path.dirname(os.path.dirname(volumeChunks.__file__)),
             os.path.dirname(volumeOps.__file__)]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(paths + [env.get("PYTHONPATH", "")])
    return env


def child(*argv):
    return [sys.executable, "-m", "volumeChunks"] + [str(arg) for arg in argv]


def write_volume(path, volume):
    """volume (z, y, x) saved in the format of path's suffix."""
    path = str(path)
    if path.endswith(".npy"):
        np.save(path, volume)
    elif path.endswith((".nii", ".nii.gz")):
        # NIfTI stores (i, j, k) = (x, y, z).
        nibabel.save(nibabel.Nifti1Image(volume.T, np.diag([0.5, 0.75, 2.0, 1.0])), path)
    elif path.endswith(".tif"):
        tifffile.imwrite(path, volume)
    else:
        zarr.open_array(path, mode="w", shape=volume.shape, chunks=(7, 48, 40),
                        dtype=volume.dtype)[...] = volume
    return path


def read_volume(path):
    path = str(path)
    if path.endswith(".npy"):
        return np.load(path)
    if path.endswith((".nii", ".nii.gz")):
        return np.asarray(nibabel.load(path).dataobj).T
    if path.endswith(".tif"):
        return tifffile.imread(path)
    return zarr.open_array(path, mode="r")[...]


def in_memory(name, volume, element):
    return np.asarray(getattr(volumeChunks, name)(volume, element))


def float32_sha256(array):
    return hashlib.sha256(np.ascontiguousarray(array, "<f4").tobytes()).hexdigest()


def manifest_of(path):
    with open(str(path) + ".manifest.json") as handle:
        return json.load(handle)


@pytest.fixture
def volume(rng):
    return rng.uniform(-2.0, 3.0, SHAPE).astype(np.float32)


@pytest.mark.parametrize("command", ["average", "variance"])
@pytest.mark.parametrize("source, target", [(kind, "npy") for kind in FORMATS] +
                         [("npy", kind) for kind in FORMATS if kind != "npy"])
def test_every_format_round_trips_with_the_in_memory_bits(tmp_path, volume, command, source,
                                                          target):
    path_in = write_volume(tmp_path / ("in." + source), volume)
    path_out = str(tmp_path / ("out." + target))
    status, _, err = volumeops(command, path_in, path_out, "--element", "box:2,1,3",
                               "--memory", "1M", "--workers", "2", "--quiet")
    assert (status, err) == (0, "")

    expected = in_memory(command, volume, np.ones((5, 3, 7), np.float32))
    assert same_bits(read_volume(path_out), expected)
    manifest = manifest_of(path_out)
    assert manifest["blocks"]["shape"][0] < SHAPE[0] and not manifest["blocks"]["in_memory_call"]
    entry = manifest["outputs"][0]
    if target == "zarr":  # a hash tree over the stored chunks
        assert entry["sha256"] == tree_sha256(expected, entry["tree"]["block"])
    else:
        assert entry["sha256"] == float32_sha256(expected)
    with open(path_in, "rb") if os.path.isfile(path_in) else io.BytesIO() as handle:
        if os.path.isfile(path_in):
            assert manifest["input"]["sha256"] == hashlib.sha256(handle.read()).hexdigest()
    assert sorted(os.listdir(tmp_path)) == sorted(["in." + source, "out." + target,
                                                   "out." + target + ".manifest.json"])


def test_a_volume_within_the_budget_is_one_in_memory_call(tmp_path, volume):
    path_in = write_volume(tmp_path / "in.npy", volume)
    path_out = str(tmp_path / "out.tif")
    status, _, err = volumeops("variance", path_in, path_out, "--element", "box:1")
    assert status == 0 and "computing in memory" in err
    assert manifest_of(path_out)["blocks"]["in_memory_call"]
    assert same_bits(read_volume(path_out),
                     in_memory("variance", volume, np.ones((3, 3, 3), np.float32)))


def test_nifti_output_keeps_the_input_affine_and_voxel_size(tmp_path, volume):
    path_in = write_volume(tmp_path / "in.nii.gz", volume)
    path_out = str(tmp_path / "out.nii")
    assert volumeops("average", path_in, path_out, "--element", "ball:1.5", "--quiet")[0] == 0
    image, original = nibabel.load(path_out), nibabel.load(path_in)
    assert np.array_equal(image.affine, original.affine)
    assert image.header.get_zooms() == original.header.get_zooms()
    assert image.get_data_dtype() == np.float32


def test_ball_and_element_file_give_the_same_result(tmp_path, volume):
    path_in = write_volume(tmp_path / "in.npy", volume)
    ball = np.array([[[abs(z) + abs(y) + abs(x) <= 1 and z * z + y * y + x * x <= 1
                       for x in (-1, 0, 1)] for y in (-1, 0, 1)] for z in (-1, 0, 1)], np.float32)
    np.save(str(tmp_path / "ball.npy"), ball)
    for name, element in (("a.npy", "ball:1"), ("b.npy", str(tmp_path / "ball.npy"))):
        assert volumeops("variance", path_in, tmp_path / name, "--element", element, "--quiet")[0] == 0
    expected = in_memory("variance", volume, ball)
    assert same_bits(np.load(str(tmp_path / "a.npy")), expected)
    assert same_bits(np.load(str(tmp_path / "b.npy")), expected)




@pytest.mark.parametrize("target, measure", [
    ("zarr", {}), ("npy", {}),
    ("npy", {"measure": "sato", "solver": "fast", "gamma12": 1.0}),
    ("npy", {"measure": "jerman", "solver": "fast", "tau": 0.75}),
], ids=["zarr", "npy", "sato", "jerman"])
def test_vesselness_with_directions_writes_one_array_per_result(tmp_path, rng, target, measure):
    volume = rng.uniform(-2.0, 3.0, SMALL).astype(np.float32)
    path_in = write_volume(tmp_path / "in.npy", volume)
    path_out = str(tmp_path / ("out." + target))
    options = [word for key, value in measure.items() for word in ("--" + key, str(value))]
    # The fused kernel needs far less memory per voxel: a smaller budget keeps it in blocks.
    budget = "20M" if measure.get("solver") == "exact" else "3M"
    status, _, err = volumeops("vesselness", path_in, path_out, "--sigmas", "1", "2",
                               "--directions", "--memory", budget, "--quiet", *options)
    assert (status, err) == (0, "")
    assert not manifest_of(path_out)["blocks"]["in_memory_call"]
    expected = volumeChunks.vesselness(volume, (1.0, 2.0), directions=True, **measure)
    for name, array in expected._asdict().items():
        if target == "zarr":
            written = zarr.open_array(os.path.join(path_out, name), mode="r")[...]
        else:
            written = np.load(str(tmp_path / "out_{}.npy".format(name)))
        assert same_bits(written, np.asarray(array)), name
    assert volumeops("verify", path_out)[0] == 0


@pytest.mark.parametrize("solver", ["exact", "fast"])
def test_hessian_writes_the_twelve_eigen_arrays(tmp_path, rng, solver):
    volume = rng.uniform(-2.0, 3.0, SMALL).astype(np.float32)
    path_in = write_volume(tmp_path / "in.npy", volume)
    path_out = str(tmp_path / "out.zarr")
    status, _, err = volumeops("hessian", path_in, path_out, "--sigma", "1", "--memory", "6M",
                               "--quiet", *(["--solver", solver] if solver != "exact" else []))
    assert (status, err) == (0, "")
    assert not manifest_of(path_out)["blocks"]["in_memory_call"]
    expected = volumeChunks.hessian_eigen(volume, 1.0, solver=solver)
    for name, array in expected._asdict().items():
        assert same_bits(zarr.open_array(os.path.join(path_out, name), mode="r")[...],
                         np.asarray(array)), name


@pytest.mark.parametrize("target", ["npy", "zarr", "tif"])
def test_verify_catches_one_flipped_byte(tmp_path, volume, target):
    path_in = write_volume(tmp_path / "in.npy", volume)
    path_out = str(tmp_path / ("out." + target))
    assert volumeops("average", path_in, path_out, "--element", "box:1", "--quiet")[0] == 0
    status, out, _ = volumeops("verify", path_out)
    assert status == 0 and "all outputs match" in out

    files = [os.path.join(root, name) for root, _, names in os.walk(path_out) for name in names
             if not name.endswith(".json")] if target == "zarr" else [path_out]
    largest = max(files, key=os.path.getsize)
    with open(largest, "r+b") as handle:
        handle.seek(os.path.getsize(largest) // 2)
        byte = handle.read(1)
        handle.seek(-1, os.SEEK_CUR)
        handle.write(bytes([byte[0] ^ 0x01]))
    status, out, _ = volumeops("verify", path_out)
    assert status == 1 and "MISMATCH" in out


def test_verify_names_the_damaged_block_of_a_zarr_output_and_reads_flat_hashes(tmp_path,
                                                                                volume):
    path_in = write_volume(tmp_path / "in.npy", volume)
    path_out = str(tmp_path / "out.zarr")
    assert volumeops("average", path_in, path_out, "--element", "box:1", "--memory", "1M",
                     "--quiet")[0] == 0
    manifest = manifest_of(path_out)
    block = manifest["outputs"][0]["tree"]["block"]
    assert block[0] < SHAPE[0]  # several blocks
    array = zarr.open_array(path_out, mode="r+")
    z = block[0] + 1  # a voxel of the second block along z
    array[z, 3, 4] = array[z, 3, 4] + np.float32(1)
    status, out, _ = volumeops("verify", path_out)
    wanted = "damaged block [{}:{}, 0:{}, 0:{}]".format(
        block[0], min(2 * block[0], SHAPE[0]), min(block[1], SHAPE[1]), min(block[2], SHAPE[2]))
    assert status == 1 and "MISMATCH" in out and wanted in out, out
    # A manifest of earlier versions holds the hash of the values in C order.
    entry = manifest["outputs"][0]
    del entry["tree"], entry["hash"]
    entry["sha256"] = float32_sha256(array[...])
    with open(path_out + ".manifest.json", "w") as handle:
        json.dump(manifest, handle)
    status, out, _ = volumeops("verify", path_out)
    assert status == 0 and "all outputs match" in out, out


def test_overwrite_replaces_an_existing_output(tmp_path, volume):
    path_in = write_volume(tmp_path / "in.npy", volume)
    path_out = str(tmp_path / "out.zarr")
    for element in ("box:1", "box:2"):
        assert volumeops("average", path_in, path_out, "--element", element, "--overwrite",
                         "--quiet")[0] == 0
    expected = in_memory("average", volume, np.ones((5, 5, 5), np.float32))
    assert same_bits(read_volume(path_out), expected)
    assert volumeops("verify", path_out)[0] == 0
    assert sorted(os.listdir(tmp_path)) == ["in.npy", "out.zarr", "out.zarr.manifest.json"]


@pytest.mark.parametrize("argv, status, message", [
    (["average", "{dir}/missing.npy", "{dir}/out.npy", "--element", "box:1"], 1,
     "missing.npy: no such file or directory"),
    (["average", "{dir}/plane.npy", "{dir}/out.npy", "--element", "box:1"], 1,
     "plane.npy: holds a 2-D array"),
    (["average", "{dir}/in.npy", "{dir}/out.npy", "--element", "ball:x"], 2, "--element"),
    (["average", "{dir}/in.npy", "{dir}/out.npy", "--element", "disc:2"], 2, "--element"),
    (["average", "{dir}/in.npy", "{dir}/out.npy", "--element", "{dir}/even.npy"], 2,
     "even.npy: expected a 3-D array of real weights with odd extents"),
    (["average", "{dir}/in.npy", "{dir}/existing.npy", "--element", "box:1"], 2,
     "existing.npy: exists; pass --overwrite"),
    (["average", "{dir}/in.npy", "{dir}/out.txt", "--element", "box:1"], 2,
     "out.txt: unknown output type"),
    (["average", "{dir}/in.npy", "{dir}/out.npy", "--element", "box:1", "--memory", "lots"], 2,
     "--memory"),
    (["average", "{dir}/in.npy", "{dir}/out.npy"], 2, "--element"),
    (["hessian", "{dir}/in.npy", "{dir}/out.zarr", "--sigma", "6", "--mode", "valid"], 2,
     "no voxel can be computed in mode 'valid'"),
    (["verify", "{dir}/in.npy"], 1, "in.npy.manifest.json: cannot be read"),
])
def test_bad_arguments_and_files_get_one_line_and_their_status(tmp_path, volume, argv, status,
                                                               message):
    write_volume(tmp_path / "in.npy", volume)
    np.save(str(tmp_path / "plane.npy"), volume[0])
    np.save(str(tmp_path / "even.npy"), np.ones((3, 2, 3), np.float32))
    np.save(str(tmp_path / "existing.npy"), volume)
    before = sorted(os.listdir(tmp_path))
    got, out, err = volumeops(*(arg.format(dir=tmp_path) for arg in argv))
    assert got == status
    assert err.count("\n") == 1 and err.startswith("volumeops: ") and message in err, err
    assert sorted(os.listdir(tmp_path)) == before


@pytest.fixture
def read_only_directory(tmp_path):
    """A directory this process cannot write: read-only permissions, or for
    root (whom permissions do not stop) a read-only tmpfs."""
    where = tmp_path / "ro"
    where.mkdir()
    if os.geteuid() != 0:
        where.chmod(0o555)
        yield where
        where.chmod(0o755)
        return
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", str(where)],
                      stderr=subprocess.DEVNULL).returncode:
        pytest.skip("mount -t tmpfs failed here")
    try:
        yield where
    finally:
        subprocess.run(["umount", str(where)])


def test_a_read_only_destination_is_refused_before_the_compute(tmp_path, volume,
                                                               read_only_directory):
    path_in = write_volume(tmp_path / "in.npy", volume)
    status, _, err = volumeops("average", path_in, read_only_directory / "out.npy",
                               "--element", "box:1")
    assert status == 2 and err.count("\n") == 1, err
    assert "out.npy: cannot be written: the directory" in err and "not writable" in err
    assert ".partial" not in err and os.listdir(str(read_only_directory)) == []


def test_progress_is_plain_lines_off_a_terminal_and_silent_when_quiet(tmp_path, volume):
    path_in = write_volume(tmp_path / "in.npy", volume)
    _, _, err = volumeops("average", path_in, tmp_path / "a.npy", "--element", "box:1",
                          "--memory", "1M")
    assert "\r" not in err and "elapsed" in err
    assert "average: compute: 100% " in err and " blocks, " in err
    assert "average: hashing: 100% 64/64 planes" in err
    # In memory: each pass by slabs, gamma's first.
    _, _, err = volumeops("vesselness", path_in, tmp_path / "v.npy", "--sigmas", "1")
    assert err.index("gamma pass: 100% ") < err.index("compute: 100% ") < err.index("hashing: ")
    assert "computing in memory (the whole volume fits the budget), in slabs on" in err
    assert " slabs, " in err
    _, _, err = volumeops("average", path_in, tmp_path / "b.npy", "--element", "box:1",
                          "--memory", "1M", "--quiet")
    assert err == ""


def test_progress_bar_on_a_terminal_shows_elapsed_time_and_eta():
    class Terminal(io.StringIO):
        def isatty(self):
            return True

    stream = Terminal()
    progress = _progress.Progress(stream, "volumeops average")
    progress.begin(4)
    progress.done = 1
    progress.show()
    progress.done = 4
    progress.end()
    text = stream.getvalue()
    assert text.startswith("\r") and "[#######" in text and "elapsed, ETA" in text
    assert "100% 4/4 blocks" in text


def peak_rss_anon(argv):
    """Runs argv as a child process, sampling its anonymous resident memory."""
    process = subprocess.Popen(argv, env=subprocess_env(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    peak = 0
    while process.poll() is None:
        peak = max(peak, _progress.rss_anon(process.pid) or 0)
        time.sleep(0.002)
    _, err = process.communicate()
    assert process.returncode == 0, err.decode()
    return peak


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads /proc")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's shadow memory and quarantine swell the resident set")
@pytest.mark.parametrize("command, options, budget, shape", [
    ("average", ["--element", "box:2"], 16 << 20, (256, 256, 256)),
    # Two passes (gamma's, then the compute), each block with its halo.
    ("vesselness", ["--sigmas", "1"], 24 << 20, (96, 256, 256)),
], ids=["average", "vesselness"])
def test_memory_stays_within_the_budget_for_a_volume_larger_than_it(tmp_path, command, options,
                                                                     budget, shape):
    big = np.lib.format.open_memmap(str(tmp_path / "big.npy"), mode="w+", dtype=np.float32,
                                    shape=shape)
    for z in range(0, shape[0], 32):
        big[z:z + 32] = np.random.RandomState(z).random_sample(big[z:z + 32].shape)
    big.flush()
    del big
    np.save(str(tmp_path / "small.npy"), np.ones((16, 16, 16), np.float32))

    def run(name):
        return peak_rss_anon(child(command, tmp_path / name, tmp_path / ("out-" + name),
                                   *options, "--memory", str(budget), "--workers", "2",
                                   "--quiet"))

    # The fixed overhead: the interpreter, the libraries and a tiny volume.
    overhead = run("small.npy")
    peak = run("big.npy")
    assert peak <= overhead + budget, "peak {:.1f} MB, overhead {:.1f} MB".format(
        peak / 2 ** 20, overhead / 2 ** 20)
    assert volumeops("verify", tmp_path / "out-big.npy")[0] == 0


@pytest.mark.parametrize("signal_number, status, name", [
    (signal.SIGINT, 130, "SIGINT"), (signal.SIGTERM, 143, "SIGTERM")])
@pytest.mark.parametrize("target", ["npy", "zarr"])
def test_an_interrupted_run_leaves_nothing_that_looks_complete(tmp_path, signal_number, status,
                                                               name, target):
    # A wide element and small blocks: several seconds of work in hundreds of
    # short blocks, even for the vectorised kernels on a quiet machine. The
    # signal comes once the first progress line (a second into the compute)
    # shows blocks done and blocks to do. On a busy machine the test process
    # may be scheduled again only after the run has finished: a complete,
    # verified result is then no fault but no test either, so the run is
    # tried again with twice the work.
    for planes in (256, 512, 1024):
        for entry in os.listdir(str(tmp_path)):
            path = tmp_path / entry
            shutil.rmtree(str(path)) if path.is_dir() else path.unlink()
        np.save(str(tmp_path / "in.npy"), np.ones((planes, 128, 128), np.float32))
        process = subprocess.Popen(child("average", tmp_path / "in.npy",
                                         tmp_path / ("out." + target), "--element", "box:12",
                                         "--memory", "3M", "--workers", "1"),
                                   env=subprocess_env(), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        assert "blocks of" in process.stderr.readline().decode()
        line = ""
        while " compute: " not in line:
            line = process.stderr.readline().decode()
            assert line, "the run ended before its first progress line"
        done, total = map(int, re.search(r" (\d+)/(\d+) blocks", line).groups())
        assert done < total, "the run finished before the signal: " + line
        process.send_signal(signal_number)
        _, err = process.communicate(timeout=120)
        if process.returncode == 0:
            assert volumeops("verify", tmp_path / ("out." + target))[0] == 0, err.decode()
            continue
        assert process.returncode == status, err.decode()
        assert "interrupted by {}; no output was written".format(name) in err.decode()
        assert os.listdir(str(tmp_path)) == ["in.npy"]
        return
    pytest.fail("every run finished before the signal reached it")


def test_an_interrupt_caught_inside_exec_still_exits_with_the_interrupt_status(tmp_path):
    # Ctrl-C landing in code run by exec() (dataclasses do, during an import)
    # once made `python -m` end by SIGINT whatever status the command returned.
    (tmp_path / "interrupted_command.py").write_text(
        "from volumeChunks import cli\n"
        "from volumeChunks.cli import entry\n"
        "def main(argv, stdout, stderr):\n"
        "    try:\n"
        "        exec('raise KeyboardInterrupt')\n"
        "    except KeyboardInterrupt:\n"
        "        return 130\n"
        "entry.main = main\n"
        "cli.run()\n")
    process = subprocess.run([sys.executable, "-m", "interrupted_command"], cwd=str(tmp_path),
                             env=subprocess_env())
    assert process.returncode == 130


@pytest.mark.parametrize("memory", ["1M", "256M"])
def test_a_compressed_nifti_is_read_from_one_decompressed_copy_whatever_the_budget(tmp_path, rng,
                                                                                   memory):
    volume = rng.uniform(-2.0, 3.0, (40, 64, 128)).astype(np.float32)  # 1.25 MiB
    path_in = write_volume(tmp_path / "in.nii.gz", volume)
    path_out = str(tmp_path / "out.npy")
    status, _, err = volumeops("average", path_in, path_out, "--element", "box:1",
                               "--memory", memory)
    assert status == 0 and "decompressing" in err
    assert same_bits(np.load(path_out), in_memory("average", volume, np.ones((3, 3, 3), np.float32)))
    assert sorted(os.listdir(tmp_path)) == ["in.nii.gz", "out.npy", "out.npy.manifest.json"]


def test_a_distributed_cluster_reads_and_writes_the_files_in_its_worker_processes(tmp_path,
                                                                                  volume):
    distributed = pytest.importorskip("distributed", reason="--scheduler needs dask.distributed")
    path_in = write_volume(tmp_path / "in.tif", volume)
    expected = in_memory("average", volume, np.ones((3, 3, 3), np.float32))
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=True,
                                  dashboard_address=None) as cluster:
        for target in ("out.nii", "out.zarr"):
            status, _, err = volumeops("average", path_in, tmp_path / target, "--element", "box:1",
                                       "--memory", "1M", "--scheduler", cluster.scheduler_address,
                                       "--quiet")
            assert (status, err) == (0, "")
            assert same_bits(read_volume(tmp_path / target), expected)


WITHOUT = """
import sys
for name in {names!r}:
    sys.modules[name] = None  # import name raises ImportError
from volumeChunks.cli import entry
sys.exit(entry.main(sys.argv[1:]))
"""


@pytest.mark.parametrize("target, missing, status", [
    ("out.npy", ("dask", "distributed", "zarr", "tifffile", "nibabel"), 0),
    ("out.zarr", ("zarr",), 1), ("out.nii", ("nibabel",), 1), ("out.tif", ("tifffile",), 1)])
def test_numpy_files_need_no_optional_package_and_a_missing_one_is_one_line(tmp_path, volume,
                                                                            target, missing,
                                                                            status):
    np.save(str(tmp_path / "in.npy"), volume)
    process = subprocess.run([sys.executable, "-c", WITHOUT.format(names=missing), "average",
                              str(tmp_path / "in.npy"), str(tmp_path / target), "--element",
                              "box:1", "--memory", "1M", "--quiet"], env=subprocess_env(),
                             stderr=subprocess.PIPE)
    err = process.stderr.decode()
    assert process.returncode == status, err
    if status:
        assert err.count("\n") == 1 and "is not installed; pip install " + missing[0] in err
        assert os.listdir(str(tmp_path)) == ["in.npy"]
    else:
        assert same_bits(np.load(str(tmp_path / "out.npy")),
                         in_memory("average", volume, np.ones((3, 3, 3), np.float32)))


def test_blocks_split_across_planes_write_whole_zarr_chunks(tmp_path, rng):
    # 160 KB planes and a 1M budget: blocks of a few rows, split along y too.
    volume = rng.uniform(-2.0, 3.0, (12, 200, 200)).astype(np.float32)
    path_in = write_volume(tmp_path / "in.npy", volume)
    path_out = str(tmp_path / "out.zarr")
    assert volumeops("variance", path_in, path_out, "--element", "box:3", "--memory", "1M",
                     "--quiet")[0] == 0
    assert manifest_of(path_out)["blocks"]["shape"][1] < 200
    assert same_bits(read_volume(path_out),
                     in_memory("variance", volume, np.ones((7, 7, 7), np.float32)))


@pytest.mark.parametrize("memory, shape, advised", [
    ("1M", (40, 48, 56), True),     # the budget cuts each plane into a few rows
    ("4M", (40, 48, 56), False),    # the halos of a small volume split it, not the budget
    ("64M", (40, 48, 56), False),   # computed whole in memory
])
def test_the_advice_of_a_larger_budget_comes_only_where_the_budget_cuts_planes(
        tmp_path, memory, shape, advised):
    np.save(str(tmp_path / "in.npy"), np.ones(shape, np.float32))
    status, _, err = volumeops("vesselness", tmp_path / "in.npy", tmp_path / "out.npy",
                               "--sigmas", "1", "2", "--memory", memory)
    assert status == 0, err
    assert ("a larger --memory will be much faster" in err) == advised, err
