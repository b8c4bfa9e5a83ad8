"""volumeChunks.elements: the balls and boxes shared by the functions, the
command line and the demo."""
import numpy as np
import pytest

from volumeChunks import elements


@pytest.mark.parametrize("radius", [0, 1, 2, 3, 5])
def test_ball_is_the_peer_ball(radius):
    morphology = pytest.importorskip("skimage.morphology", reason="scikit-image is the peer")
    expected = morphology.ball(radius).astype(np.float32)
    got = elements.ball(radius)
    assert got.dtype == np.float32 and got.flags.c_contiguous
    assert np.array_equal(got, expected)


@pytest.mark.parametrize("radius", [0.5, 1.5, 2.0, 2.9])
def test_ball_of_fractional_radius_holds_offsets_within_it(radius):
    got = elements.ball(radius)
    reach = int(np.floor(radius))
    assert got.shape == (2 * reach + 1,) * 3
    z, y, x = np.indices(got.shape) - reach
    assert np.array_equal(got.astype(bool), z * z + y * y + x * x <= radius * radius)


def test_gaussian_ball_weights_the_uniform_ball():
    got = elements.ball(3, weights="gaussian")
    uniform = elements.ball(3)
    z, y, x = np.indices(got.shape) - 3
    expected = np.exp(-(z * z + y * y + x * x) / (2 * 1.5 ** 2)) * uniform
    np.testing.assert_allclose(got, expected, rtol=1e-6)
    assert got[3, 3, 3] == 1 and np.all(got[uniform == 0] == 0)
    np.testing.assert_allclose(elements.ball(2, "gaussian", sigma=4.0)[2, 2, 0], np.exp(-4 / 32),
                               rtol=1e-6)


@pytest.mark.parametrize("text,shape,total", [
    ("ball:2", (5, 5, 5), 33), ("ball:0", (1, 1, 1), 1), ("box:1", (3, 3, 3), 27),
    ("box:0,1,2", (1, 3, 5), 15),
])
def test_text_names_the_element(text, shape, total):
    got = elements.parse(text)
    assert got.shape == shape and got.sum() == total


@pytest.mark.parametrize("text", ["ball", "ball:-1", "ball:x", "ball:nan", "box:1,2",
                                  "box:1.5", "cube:2", "box:-1", "ball:1000"])
def test_bad_text_names_the_forms(text):
    with pytest.raises(ValueError, match=r"expected ball:R \(R >= 0\), box:R or box:RZ,RY,RX"):
        elements.parse(text)


@pytest.mark.parametrize("call,error", [
    (lambda: elements.ball(-1), ValueError), (lambda: elements.ball("2"), TypeError),
    (lambda: elements.ball(2, weights="cone"), ValueError),
    (lambda: elements.box((1, 2)), ValueError), (lambda: elements.box(1.5), ValueError),
])
def test_bad_arguments_raise(call, error):
    with pytest.raises(error):
        call()
