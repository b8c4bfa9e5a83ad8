"""volumeops with users' files: hostile inputs refused in one line, the input
never an output, verify confined to its manifest's directory, and a commit
that loses nothing: under signals at any moment, at the commit itself, a
kill, a full disk and a second run on the same output."""
import glob
import gzip
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

nibabel = pytest.importorskip("nibabel", reason="NIfTI files need nibabel")
tifffile = pytest.importorskip("tifffile", reason="TIFF files need tifffile")
zarr = pytest.importorskip("zarr", reason="zarr stores need zarr")

from reference import tree_sha256  # noqa: E402
from test_cli import child, manifest_of, subprocess_env, volumeops  # noqa: E402

SHAPE = (24, 20, 16)


def listing(directory):
    return sorted(os.listdir(str(directory)))


def values_sha256(array):
    return hashlib.sha256(np.ascontiguousarray(array, "<f4").tobytes()).hexdigest()


# --- hostile files ----------------------------------------------------------------

def nifti_claiming(path, shape, packed=False):
    """A small NIfTI file whose header claims shape."""
    header = nibabel.Nifti1Header()
    header.set_data_dtype(np.float32)
    header.set_data_shape(shape)
    header.set_data_offset(352)
    opener = gzip.open if packed else open
    with opener(str(path), "wb") as handle:
        header.write_to(handle)
        handle.write(bytes(20000))


def make_hostile(directory, kind):
    """(input path, extra arguments) of one hostile case, made in directory."""
    d = str(directory)
    rng = np.random.default_rng(7)
    if kind == "nifti header claiming 30000^3":
        nifti_claiming(os.path.join(d, "in.nii"), (30000, 30000, 30000))
        return "in.nii", []
    if kind == "nifti.gz header claiming 30000^3":
        nifti_claiming(os.path.join(d, "in.nii.gz"), (30000, 30000, 30000), packed=True)
        return "in.nii.gz", []
    if kind == "zarr claiming 100000^3":
        zarr.open_array(os.path.join(d, "in.zarr"), mode="w", shape=(100000,) * 3,
                        chunks=(64, 64, 64), dtype="f4")
        return "in.zarr", []
    if kind == "zarr of one chunk larger than the budget":
        array = zarr.open_array(os.path.join(d, "in.zarr"), mode="w", shape=(96, 96, 96),
                                chunks=(96, 96, 96), dtype="f4")
        array[...] = rng.random((96, 96, 96), dtype=np.float32)
        return "in.zarr", []
    if kind == "tiff with two series":
        tifffile.imwrite(os.path.join(d, "in.tif"), np.zeros((2, 4, 4), np.float32),
                         photometric="minisblack")
        tifffile.imwrite(os.path.join(d, "in.tif"), np.zeros((3, 8, 8), np.float32),
                         photometric="minisblack", append=True)
        return "in.tif", []
    if kind == "rgb tiff":
        tifffile.imwrite(os.path.join(d, "in.tif"), np.zeros((13, 14, 3), np.uint8),
                         photometric="rgb")
        return "in.tif", []
    if kind == "2-D tiff":
        tifffile.imwrite(os.path.join(d, "in.tif"), np.zeros((13, 14), np.float32))
        return "in.tif", []
    if kind == "zero y extent":
        np.save(os.path.join(d, "in.npy"), np.zeros((4, 0, 5), np.float32))
        return "in.npy", []
    if kind == "truncated npy":
        np.save(os.path.join(d, "in.npy"), np.zeros((32, 32, 32), np.float32))
        os.truncate(os.path.join(d, "in.npy"), 5000)
        return "in.npy", []
    if kind == "npz named .npy":
        np.savez(os.path.join(d, "in.npz"), a=np.zeros(3))
        os.rename(os.path.join(d, "in.npz"), os.path.join(d, "in.npy"))
        return "in.npy", []
    if kind == "empty file":
        open(os.path.join(d, "in.npy"), "w").close()
        return "in.npy", []
    if kind == "ball wider than the volume":
        np.save(os.path.join(d, "in.npy"), np.zeros((16, 16, 16), np.float32))
        return "in.npy", ["--element", "ball:300"]
    raise AssertionError(kind)


HOSTILE = ["nifti header claiming 30000^3", "nifti.gz header claiming 30000^3",
           "zarr claiming 100000^3", "zarr of one chunk larger than the budget",
           "tiff with two series", "rgb tiff", "2-D tiff", "zero y extent", "truncated npy",
           "npz named .npy", "empty file", "ball wider than the volume"]


@pytest.mark.parametrize("kind", HOSTILE)
def test_a_hostile_input_is_refused_in_one_line_naming_it(tmp_path, kind):
    name, extra = make_hostile(tmp_path, kind)
    before = listing(tmp_path)
    argv = ["average", tmp_path / name, tmp_path / "out.npy", "--memory", "1M", "--quiet"]
    argv += extra or ["--element", "box:1"]
    status, _, err = volumeops(*argv)
    assert status in (1, 2) and err.count("\n") == 1, err
    assert err.startswith("volumeops: ") and ("--element" in err or name in err), err
    assert listing(tmp_path) == before


def test_vesselness_sigma_reaching_past_the_volume_is_refused(tmp_path):
    np.save(str(tmp_path / "in.npy"), np.zeros((16, 16, 16), np.float32))
    status, _, err = volumeops("vesselness", tmp_path / "in.npy", tmp_path / "out.npy",
                               "--sigmas", "1", "100")
    assert status == 2 and "--sigmas: reaches" in err and err.count("\n") == 1


def test_the_chosen_series_of_a_multi_series_tiff_is_computed(tmp_path, rng):
    second = rng.random((5, 8, 8), dtype=np.float32)
    tifffile.imwrite(str(tmp_path / "in.tif"), np.zeros((2, 4, 4), np.float32),
                     photometric="minisblack")
    tifffile.imwrite(str(tmp_path / "in.tif"), second, photometric="minisblack", append=True)
    assert volumeops("average", tmp_path / "in.tif", tmp_path / "out.npy", "--element", "box:1",
                     "--series", "1", "--quiet")[0] == 0
    assert np.load(str(tmp_path / "out.npy")).shape == (5, 8, 8)


@pytest.mark.parametrize("case", ["symlinked directory", "a name of a multi-file output",
                                  "the zarr group holding it", "a hard link"])
def test_the_input_is_never_an_output(tmp_path, case):
    volume = np.arange(np.prod(SHAPE), dtype=np.float32).reshape(SHAPE)
    (tmp_path / "d").mkdir()
    command = ["average", "--element", "box:1"]
    if case == "symlinked directory":
        np.save(str(tmp_path / "d" / "in.npy"), volume)
        os.symlink("d", str(tmp_path / "dl"))
        source, target = tmp_path / "d" / "in.npy", tmp_path / "dl" / "in.npy"
    elif case == "a name of a multi-file output":
        np.save(str(tmp_path / "d" / "eigen_valA.npy"), volume)
        source, target = tmp_path / "d" / "eigen_valA.npy", tmp_path / "d" / "eigen.npy"
        command = ["hessian", "--sigma", "1"]
    elif case == "the zarr group holding it":
        group = zarr.open_group(str(tmp_path / "d" / "g.zarr"), mode="w")
        group.create_array("raw", shape=SHAPE, chunks=SHAPE, dtype="f4")[...] = volume
        source, target = tmp_path / "d" / "g.zarr" / "raw", tmp_path / "d" / "g.zarr"
    else:
        np.save(str(tmp_path / "d" / "in.npy"), volume)
        os.link(str(tmp_path / "d" / "in.npy"), str(tmp_path / "d" / "other.npy"))
        source, target = tmp_path / "d" / "in.npy", tmp_path / "d" / "other.npy"
    status, _, err = volumeops(command[0], source, target, *command[1:], "--overwrite")
    assert status == 2 and "would replace the input" in err, err
    reread = zarr.open_array(str(source), mode="r")[...] if case.startswith("the zarr") \
        else np.load(str(source))
    assert np.array_equal(reread, volume)


def test_planted_symlinks_at_old_temporary_names_are_not_followed(tmp_path):
    np.save(str(tmp_path / "in.npy"), np.ones(SHAPE, np.float32))
    victim = tmp_path / "victim"
    victim.write_bytes(b"precious")
    (tmp_path / "out").mkdir()
    for pid in range(os.getpid(), os.getpid() + 300):
        os.symlink(str(victim), str(tmp_path / "out" / ".out.partial-{}.npy".format(pid)))
    assert volumeops("average", tmp_path / "in.npy", tmp_path / "out" / "out.npy",
                     "--element", "box:1", "--quiet")[0] == 0
    assert victim.read_bytes() == b"precious"
    assert not os.path.islink(str(tmp_path / "out" / "out.npy"))


def test_a_long_output_name_the_filesystem_accepts_works_and_a_longer_one_is_refused(tmp_path):
    np.save(str(tmp_path / "in.npy"), np.ones(SHAPE, np.float32))
    fits = "o" * (255 - len(".npy.manifest.json")) + ".npy"
    assert volumeops("average", tmp_path / "in.npy", tmp_path / fits, "--element", "box:1",
                     "--quiet")[0] == 0
    longer = "o" * 246 + ".npy"
    status, _, err = volumeops("average", tmp_path / "in.npy", tmp_path / longer, "--element",
                               "box:1")
    assert status == 2 and "longer than the 255 bytes" in err


def test_quiet_silences_overflow_warnings(tmp_path):
    np.save(str(tmp_path / "in.npy"), np.full(SHAPE, 1e300))
    status, _, err = volumeops("variance", tmp_path / "in.npy", tmp_path / "out.npy",
                               "--element", "box:1", "--quiet")
    assert (status, err) == (0, "")


# --- verify ---------------------------------------------------------------------------

@pytest.fixture
def verified(tmp_path):
    """A result with its manifest, and a good copy of it outside the output's directory."""
    (tmp_path / "out").mkdir()
    np.save(str(tmp_path / "in.npy"), np.random.default_rng(1).random(SHAPE, dtype=np.float32))
    assert volumeops("average", tmp_path / "in.npy", tmp_path / "out" / "out.npy", "--element",
                     "box:1", "--quiet")[0] == 0
    shutil.copy(str(tmp_path / "out" / "out.npy"), str(tmp_path / "good_copy.npy"))
    with open(str(tmp_path / "out" / "out.npy"), "r+b") as handle:
        handle.seek(200)
        byte = handle.read(1)
        handle.seek(200)
        handle.write(bytes([byte[0] ^ 1]))
    return tmp_path / "out" / "out.npy"


@pytest.mark.parametrize("entry", ["../good_copy.npy", "{root}/good_copy.npy", "link.npy",
                                   None])
def test_verify_refuses_entries_outside_its_directory_and_empty_lists(verified, entry):
    manifest = manifest_of(verified)
    os.symlink("../good_copy.npy", str(verified.parent / "link.npy"))
    if entry is None:
        manifest["outputs"] = []
    else:
        manifest["outputs"][0]["file"] = entry.format(root=verified.parent.parent)
    with open(str(verified) + ".manifest.json", "w") as handle:
        json.dump(manifest, handle)
    status, out, err = volumeops("verify", verified)
    assert status == 1 and "all outputs match" not in out


def test_verify_checks_a_chunk_bomb_before_reading_it(tmp_path):
    array = zarr.open_array(str(tmp_path / "out.zarr"), mode="w", shape=(2000, 2000, 2000),
                            chunks=(2000, 2000, 2000), dtype="f4")
    del array
    manifest = {"volumeops_manifest": 1, "outputs": [
        {"name": "average", "file": "out.zarr", "array": None, "shape": [2000, 2000, 2000],
         "sha256": "0" * 64}]}
    with open(str(tmp_path / "out.zarr.manifest.json"), "w") as handle:
        json.dump(manifest, handle)
    status, out, _ = volumeops("verify", tmp_path / "out.zarr")
    assert status == 1 and "claims" in out


# (command options, output, what sits at which name in the way)
OBSTACLES = [
    (["average", "--element", "box:1"], "out.npy", "out.npy", "directory"),
    (["hessian", "--sigma", "1", "--no-vectors"], "out.npy", "out_valB.npy", "directory"),
    (["hessian", "--sigma", "1", "--no-vectors"], "out.nii.gz", "out_valC.nii.gz", "directory"),
    (["average", "--element", "box:1"], "out.zarr", "out.zarr", "file"),
    (["hessian", "--sigma", "1", "--no-vectors"], "out.ome.zarr", "out.ome.zarr", "file"),
    (["average", "--element", "box:1"], "out.tif", "out.tif.manifest.json", "directory"),
]


@pytest.mark.parametrize("options, output, blocked, kind", OBSTACLES)
def test_a_destination_of_the_wrong_type_is_refused_before_the_compute(tmp_path, options, output,
                                                                       blocked, kind):
    np.save(str(tmp_path / "in.npy"), np.random.default_rng(2).random(SHAPE, np.float32))
    (tmp_path / "out").mkdir()
    if kind == "directory":
        (tmp_path / "out" / blocked).mkdir()
        (tmp_path / "out" / blocked / "keep").write_text("x")
    else:
        (tmp_path / "out" / blocked).write_text("x")
    argv = [options[0], tmp_path / "in.npy", tmp_path / "out" / output] + options[1:]
    status, _, err = volumeops(*(argv + ["--overwrite"]))
    # One line, before the run's plan (the line naming its blocks) is printed.
    assert status == 2 and err.count("\n") == 1 and "is a " + kind in err, err
    assert blocked in err and listing(tmp_path / "out") == [blocked]
    remove_tree(str(tmp_path / "out" / blocked))
    assert volumeops(*(argv + ["--quiet"]))[0] == 0


def remove_tree(path):
    shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)


def float64_npy(path):
    np.save(path, np.load(path).astype(np.float64))


def transposed_npy(path):
    np.save(path, np.ascontiguousarray(np.load(path).transpose(2, 1, 0)))


def float64_nifti(path):
    image = nibabel.load(path, mmap=False)
    header = image.header.copy()
    header.set_data_dtype(np.float64)
    nibabel.save(nibabel.Nifti1Image(np.asarray(image.dataobj, np.float64), image.affine,
                                     header), path)


def scaled_int16_nifti(path):
    image = nibabel.load(path, mmap=False)
    header = image.header.copy()
    header.set_data_dtype(np.int16)
    header["scl_slope"], header["scl_inter"] = 1.0, 0.0
    values = np.asarray(image.dataobj)
    with open(path, "wb") as handle:
        header.write_to(handle)
        handle.write(bytes(int(header.get_data_offset()) - handle.tell()))
        handle.write(np.round(values).astype("<i2").tobytes(order="F"))


@pytest.mark.parametrize("output, tamper, found", [
    ("out.npy", float64_npy, "float64"),
    ("out.npy", transposed_npy, "shape"),
    ("out.nii", float64_nifti, "float64"),
    ("out.nii.gz", float64_nifti, "float64"),
    ("out.nii", scaled_int16_nifti, "int16"),
])
def test_verify_refuses_values_that_round_to_the_recorded_ones_in_another_type(
        tmp_path, output, tamper, found):
    """Values equal to the recorded float32 once rounded, in another type or
    shape: the hash alone would pass them."""
    np.save(str(tmp_path / "in.npy"), np.round(np.random.default_rng(4).random(SHAPE) * 10)
            .astype(np.float32))
    out = str(tmp_path / output)
    assert volumeops("average", tmp_path / "in.npy", out, "--element", "box:0", "--quiet")[0] == 0
    tamper(out)
    status, text, _ = volumeops("verify", out)
    assert status == 1 and "MISMATCH" in text and found in text, text


# --- the commit ----------------------------------------------------------------------

def results_dir(tmp_path, target):
    """in.npy, and an old result at out.<target> made with box:1; returns the
    old and new values' hashes (box:1 and box:2)."""
    volume = np.random.default_rng(3).random((96, 64, 64), dtype=np.float32)
    np.save(str(tmp_path / "in.npy"), volume)
    old = tmp_path / ("out." + target)
    assert volumeops("hessian", tmp_path / "in.npy", old, "--sigma", "1", "--no-vectors",
                     "--overwrite", "--quiet")[0] == 0
    return old


def result_state(path):
    """'old', 'new' or the reason neither verifies: verify must pass and the
    manifest's sigma says which run made it."""
    status, out, _ = volumeops("verify", path)
    if status != 0:
        return "verify failed: " + out.strip().splitlines()[-1]
    return {"1.0": "old", "2.0": "new"}[str(manifest_of(path)["arguments"]["sigma"])]


def overwrite_argv(tmp_path, old):
    return child("hessian", tmp_path / "in.npy", old, "--sigma", "2", "--no-vectors",
                 "--overwrite", "--memory", "8M", "--workers", "1", "--quiet")


def wait_for_handlers(process):
    """Waits until process catches SIGTERM: its handlers are installed. Signals
    before that meet the interpreter's start-up."""
    while process.poll() is None:
        try:
            with open("/proc/{}/status".format(process.pid)) as status:
                caught = [line for line in status if line.startswith("SigCgt:")]
            if caught and int(caught[0].split()[1], 16) & (1 << (signal.SIGTERM - 1)):
                return
        except OSError:
            return
        time.sleep(0.01)


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads /proc")
@pytest.mark.parametrize("target", ["npy", "zarr"])
def test_signals_at_random_moments_leave_the_old_or_the_new_result_and_nothing_else(tmp_path,
                                                                                    target):
    old = results_dir(tmp_path, target)
    expected = listing(tmp_path)
    chance = random.Random(target)
    seen = set()
    for trial in range(6):
        process = subprocess.Popen(overwrite_argv(tmp_path, old), env=subprocess_env(),
                                   stderr=subprocess.PIPE)
        wait_for_handlers(process)
        time.sleep(chance.uniform(0.0, 3.0))
        process.send_signal(chance.choice([signal.SIGINT, signal.SIGTERM, signal.SIGHUP]))
        _, err = process.communicate(timeout=120)
        assert process.returncode in (0, 129, 130, 143), err.decode()
        assert "Traceback" not in err.decode()
        state = result_state(old)
        assert state in ("old", "new"), state
        seen.add(state)
        assert listing(tmp_path) == expected
        if state == "new":
            old = results_dir(tmp_path, target)


COMMIT_CHILD = """
import errno, os, signal, sys
from volumeChunks.cli import entry, storage
if {no_exchange}:
    storage._renameat2[:] = [None]
def stop(moved):
    if moved == {after}:
        if "{signal}" == "EIO":
            raise OSError(errno.EIO, "injected")
        os.kill(os.getpid(), signal.{signal})
storage.AFTER_MOVE = stop
sys.exit(entry.main(sys.argv[1:]))
"""


def commit_child(argv, after, signal_name, no_exchange=False):
    """Runs argv, stopped by signal_name (or a failed move, EIO) after the
    commit's after-th move to the output's names."""
    script = COMMIT_CHILD.format(after=after, signal=signal_name, no_exchange=no_exchange)
    return subprocess.run([sys.executable, "-c", script] + [str(arg) for arg in argv],
                          env=subprocess_env(), stderr=subprocess.PIPE)


@pytest.mark.parametrize("after", [1, 2, 3])
def test_a_signal_inside_the_commit_is_held_until_it_is_finished(tmp_path, after):
    old = results_dir(tmp_path, "npy")
    expected = listing(tmp_path)
    process = commit_child(overwrite_argv(tmp_path, old)[3:], after, "SIGTERM")
    assert process.returncode == 143 and b"which was finished" in process.stderr
    assert result_state(old) == "new" and listing(tmp_path) == expected


EIGEN = [value + axis for value in ("valA", "valB", "valC") for axis in ("", "z", "y", "x")]


@pytest.fixture(scope="module")
def twelve(tmp_path_factory):
    """in.npy and the 12-array hessian results of sigma 1 (old) and 2 (new), as
    .npy files and as a zarr group: {target: (directory of the old result,
    {name: values' sha256} of the new)}."""
    root = tmp_path_factory.mktemp("twelve")
    np.save(str(root / "in.npy"), np.random.default_rng(5).random((24, 20, 16), np.float32))
    made = {}
    for target in ("npy", "zarr", "ome.zarr"):
        for sigma in ("1", "2"):
            where = root / "{}-{}".format(target, sigma)
            where.mkdir()
            assert volumeops("hessian", root / "in.npy", where / ("out." + target), "--sigma",
                             sigma, "--quiet")[0] == 0
        made[target] = (root / (target + "-1"), visible_hashes(root / (target + "-2"), target))
    return root, made


def visible_hashes(directory, target):
    """{name: sha256 of the values} of the arrays at the output's names, read directly."""
    if target == "zarr":
        # A zarr output's manifest holds the root of a hash tree over its chunks.
        group = zarr.open_group(str(directory / "out.zarr"), mode="r")
        return {name: tree_sha256(group[name][...], group[name].chunks) for name in EIGEN}
    if target == "ome.zarr":
        group = zarr.open_group(str(directory / "out.ome.zarr"), mode="r")
        return {name: tree_sha256(group[name]["0"][...], group[name]["0"].chunks)
                for name in EIGEN}
    return {name: values_sha256(np.load(str(directory / "out_{}.npy".format(name))))
            for name in EIGEN}


def read_through(how, root, out):
    """Reads the output through one of the package's entry points."""
    if how == "verify":
        status, text, _ = volumeops("verify", out)
        assert status == 0, text
    elif how == "input of a run":
        name = "out_valA.npy" if str(out).endswith(".npy") else "out.zarr/valA"
        assert volumeops("average", str(out.parent / name), root / "again.npy", "--element",
                         "box:1", "--overwrite", "--quiet")[0] == 0
    else:
        from volumeChunks.napari_plugin._reader import read_manifest
        assert len(read_manifest(str(out) + ".manifest.json")) == 12


KILLS = [("npy", k, False, "verify") for k in range(14)] + \
    [("zarr", k, no_exchange, "verify") for k in range(3) for no_exchange in (False, True)] + \
    [("npy", 6, False, "input of a run"), ("npy", 6, False, "napari reader"),
     ("zarr", 1, False, "napari reader"), ("ome.zarr", 1, False, "verify"),
     ("ome.zarr", 1, True, "napari reader")]


@pytest.mark.parametrize("target, after, no_exchange, how", KILLS)
def test_a_commit_killed_after_any_move_is_seen_as_one_run(tmp_path, twelve, target, after,
                                                           no_exchange, how):
    """A 12-array result (12 moves and the manifest's as .npy files, one group
    and the manifest as zarr) replaced with --overwrite, the run killed after
    its k-th move: whatever reads it through the package first finishes the
    commit, and then every file at the output's names and the manifest at its
    name are the new run's."""
    root, made = twelve
    old_directory, new_hashes = made[target]
    shutil.copytree(str(old_directory), str(tmp_path / "out"))
    out = tmp_path / "out" / ("out." + target)
    expected = listing(tmp_path / "out")
    process = commit_child(["hessian", root / "in.npy", out, "--sigma", "2", "--overwrite",
                            "--quiet"], after, "SIGKILL", no_exchange)
    assert process.returncode == -signal.SIGKILL
    read_through(how, root, out)
    assert visible_hashes(tmp_path / "out", target) == new_hashes
    manifest = manifest_of(out)
    assert manifest["arguments"]["sigma"] == 2.0
    assert {entry["name"]: entry["sha256"] for entry in manifest["outputs"]} == new_hashes
    assert listing(tmp_path / "out") == expected


@pytest.mark.parametrize("target, after", [("npy", 0), ("npy", 1), ("npy", 7), ("npy", 13),
                                           ("zarr", 1), ("zarr", 2)])
def test_a_commit_whose_move_fails_is_undone_and_blocks_nothing(tmp_path, twelve, target, after):
    root, made = twelve
    old_directory, new_hashes = made[target]
    shutil.copytree(str(old_directory), str(tmp_path / "out"))
    out = tmp_path / "out" / ("out." + target)
    expected, old_hashes = listing(tmp_path / "out"), visible_hashes(tmp_path / "out", target)
    argv = ["hessian", root / "in.npy", out, "--sigma", "2", "--overwrite", "--quiet"]
    process = commit_child(argv, after, "EIO")
    err = process.stderr.decode()
    assert process.returncode == 1 and err.count("\n") == 1 and "old result is kept" in err, err
    assert listing(tmp_path / "out") == expected
    assert visible_hashes(tmp_path / "out", target) == old_hashes
    assert volumeops("verify", out)[0] == 0 and manifest_of(out)["arguments"]["sigma"] == 1.0
    assert volumeops(*argv)[0] == 0
    assert visible_hashes(tmp_path / "out", target) == new_hashes


def test_verify_names_a_live_runs_commit_it_cannot_finish(tmp_path, twelve, monkeypatch):
    from volumeChunks.cli import storage
    from volumeChunks.cli.lock import Lock
    root, made = twelve
    shutil.copytree(str(made["npy"][0]), str(tmp_path / "out"))
    out = tmp_path / "out" / "out.npy"
    commit_child(["hessian", root / "in.npy", out, "--sigma", "2", "--overwrite"], 5, "SIGKILL")
    lock = Lock(glob.glob(str(tmp_path / "out" / ".vo-*.lock"))[0], str(out))
    lock.acquire()
    monkeypatch.setattr(storage, "SETTLE_WAIT", 0.2)
    try:
        status, text, err = volumeops("verify", out)
    finally:
        lock.release()
    assert status == 1 and err.count("\n") == 1 and "an unfinished commit" in err, err
    assert "commit.json" in err and "ok " not in text


def test_a_second_run_on_the_same_output_is_refused_while_the_first_runs(tmp_path):
    np.save(str(tmp_path / "in.npy"), np.ones((128, 128, 128), np.float32))
    first = subprocess.Popen(child("average", tmp_path / "in.npy", tmp_path / "out.npy",
                                   "--element", "box:12", "--memory", "3M", "--workers", "1"),
                             env=subprocess_env(), stderr=subprocess.PIPE)
    assert b"blocks of" in first.stderr.readline()
    # The first run holds its lock, stopped, while the second tries: on any
    # machine, however fast, it is still running then.
    first.send_signal(signal.SIGSTOP)
    try:
        status, _, err = volumeops("average", tmp_path / "in.npy", tmp_path / "out.npy",
                                   "--element", "box:1", "--overwrite")
    finally:
        first.send_signal(signal.SIGTERM)
        first.send_signal(signal.SIGCONT)
    first.communicate(timeout=120)
    assert status == 1 and "another volumeops run (pid {})".format(first.pid) in err
    assert listing(tmp_path) == ["in.npy"]


@pytest.mark.skipif(not sys.platform.startswith("linux") or os.geteuid() != 0,
                    reason="mounting a small tmpfs needs root on Linux")
@pytest.mark.parametrize("check_space", [True, False])
def test_a_full_disk_is_one_line_and_leaves_the_filesystem_empty(tmp_path, check_space):
    small = tmp_path / "small"
    small.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(small)]).returncode:
        pytest.skip("mount -t tmpfs failed here")
    try:
        np.save(str(tmp_path / "in.npy"), np.ones((64, 64, 64), np.float32))  # 1 MiB
        script = ("import sys\nfrom volumeChunks.cli import entry, memory\n" +
                  ("" if check_space else "entry.check_space = lambda *a: None\n") +
                  "sys.exit(entry.main(sys.argv[1:]))\n")
        process = subprocess.run(
            [sys.executable, "-c", script, "hessian", str(tmp_path / "in.npy"),
             str(small / "out.npy"), "--sigma", "1", "--quiet"], env=subprocess_env(),
            stderr=subprocess.PIPE)
        err = process.stderr.decode()
        # Refused before the compute (2), or failing as the disk fills (1).
        assert process.returncode == (2 if check_space else 1) and err.count("\n") == 1, err
        assert str(small / "out.npy") in err and ("free" in err or "space" in err), err
        assert os.listdir(str(small)) == []
    finally:
        subprocess.run(["umount", str(small)])
