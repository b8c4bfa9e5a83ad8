"""Independent NumPy references for the moving filters, the Hessian of a
Gaussian-smoothed volume and Frangi's vesselness measure.

They loop over the window offsets in window order and update all interior
voxels at once with float32 operations (float64 for the companion's centred
variance), which gives every voxel the same rounding sequence as a sequential
loop over that voxel's window. variance_float64 is the plain float64 two-pass
variance that the centred one is measured against.

smoothed and second_differences are the float32 steps whose bits the kernels'
fused tile owes; frangi_scale is Frangi's response in float64, which the
kernels' float32 response must approach.
"""
import numpy as np


def spread_floats(rng, shape, low=-12, high=12):
    """float32 values +-m * 2**e with m uniform in [1, 2) and e in [low, high]: sums of
    their products round differently in every order."""
    mantissa = rng.uniform(1.0, 2.0, shape)
    sign = rng.choice([-1.0, 1.0], shape)
    return (sign * mantissa * 2.0 ** rng.integers(low, high + 1, shape)).astype(np.float32)


def interior_slices(volume_shape, element_shape):
    """The interior region: voxels around which the whole element fits."""
    slices = []
    for n, m in zip(volume_shape[:3], element_shape[:3]):
        half = m // 2
        slices.append(slice(half, max(half, n - half)))
    return tuple(slices)


def element_sum(element):
    total = np.float32(0.0)
    for weight in element.reshape(-1):
        total = np.float32(total + weight)
    return total


def _weighted_windows(volume, element):
    """(weight, input values under that weight for every interior voxel), in window order."""
    counts = [max(0, n - m + 1) for n, m in zip(volume.shape[:3], element.shape[:3])]
    ez, ey, ex = element.shape[:3]
    for k in range(ez):
        for j in range(ey):
            for i in range(ex):
                window = volume[k:k + counts[0], j:j + counts[1], i:i + counts[2]]
                yield element[k, j, i], window[:counts[0], :counts[1], :counts[2]]


def _apply(volume, element, out, finish):
    volume = np.asarray(volume, np.float32)
    element = np.asarray(element, np.float32)
    result = np.zeros(volume.shape, np.float32) if out is None else np.array(out, np.float32)
    interior = interior_slices(volume.shape, element.shape)
    if all(s.stop > s.start for s in interior):
        with np.errstate(all="ignore"):
            result[interior] = finish(volume, element, element_sum(element))
    return result


def average_reference(volume, element, out=None):
    """The moving weighted mean; voxels outside the interior are copied from out."""
    def finish(volume, element, total):
        im_sum = None
        for weight, window in _weighted_windows(volume, element):
            product = window * weight
            im_sum = product + np.float32(0.0) if im_sum is None else im_sum + product
        return im_sum / total
    return _apply(volume, element, out, finish)


def variance_reference(volume, element, out=None):
    """The moving weighted variance; voxels outside the interior are copied from out."""
    def finish(volume, element, total):
        im_sum = im_sum2 = None
        for weight, window in _weighted_windows(volume, element):
            c = window * weight
            if im_sum is None:
                im_sum, im_sum2 = c + np.float32(0.0), c * c + np.float32(0.0)
            else:
                im_sum, im_sum2 = im_sum + c, im_sum2 + c * c
        return (im_sum2 - (im_sum * im_sum) / total) / total
    return _apply(volume, element, out, finish)


def shift_tap(element):
    """The centred variance's shift tap (a storage index): the centre when its
    weight is the largest, else the first largest weight."""
    flat = np.asarray(element, np.float32).reshape(-1)
    centre = flat.size // 2
    return centre if flat[centre] >= flat.max() else int(np.argmax(flat))


def _box_sums(volume, element):
    """The separable sums of a box element, in float64: each row's sums around
    its value at the element's centre column, joined into each plane's around
    its centre row's, then into each window's around its centre voxel."""
    counts = [n - m + 1 for n, m in zip(volume.shape, element.shape)]
    nz, ny, nx = element.shape
    hx = nx // 2
    shift = volume[:, :, hx:hx + counts[2]]
    a1 = np.zeros(shift.shape)
    a2 = np.zeros(shift.shape)
    for i in range(nx):
        d = volume[:, :, i:i + counts[2]] - shift
        a1, a2 = a1 + d, a2 + d * d

    def join(a1, a2, shifts, axis, extent, count):
        def part(array, start):
            index = [slice(None)] * 3
            index[axis] = slice(start, start + array.shape[axis] - extent + 1)
            return array[tuple(index)]
        shift = part(shifts, extent // 2)
        b1 = np.zeros(shift.shape)
        b2 = np.zeros(shift.shape)
        for j in range(extent):
            e = part(shifts, j) - shift
            f = e * float(count)
            b1 = b1 + (part(a1, j) + f)
            b2 = b2 + (part(a2, j) + e * ((part(a1, j) + part(a1, j)) + f))
        return b1, b2, shift

    b1, b2, shift = join(a1, a2, shift, 1, ny, nx)
    s1, s2, _ = join(b1, b2, shift, 0, nz, nx * ny)
    return s1, s2, float(nx * ny * nz)


def centred_variance_reference(volume, element, out=None):
    """The companion's variance bit for bit: each window shifted by its value at
    the shift tap, sums of d * w and (d * w) * d over the positive weights in
    window order, in float64; a box element (every weight the same positive
    value) takes the separable sums of _box_sums instead. Voxels outside the
    interior are copied from out."""
    def finish(volume, element, _):
        flat = element.reshape(-1)
        if flat[0] > 0 and np.all(flat == flat[0]):
            s1, s2, total = _box_sums(volume.astype(np.float64), element)
            spread = (s2 - (s1 / total) * s1) / total
            spread[spread < 0] = 0.0
            return spread.astype(np.float32)
        volume = volume.astype(np.float64)
        total = 0.0
        for weight in element.reshape(-1):
            total += float(weight)
        windows = list(_weighted_windows(volume, element))
        shift = windows[shift_tap(element)][1]
        s1 = np.zeros(shift.shape)
        s2 = np.zeros(shift.shape)
        for weight, window in windows:
            if weight != 0:
                d = window - shift
                t = d * float(weight)
                s1, s2 = s1 + t, s2 + t * d
        mean = s1 / total
        spread = (s2 - mean * s1) / total
        spread[spread < 0] = 0.0
        return spread.astype(np.float32)
    return _apply(volume, element, out, finish)


def variance_float64(volume, element):
    """sum(w (v - m)^2) / sum(w), m = sum(w v) / sum(w), over the interior
    windows and the positive weights, in float64 by two passes."""
    volume = np.asarray(volume, np.float64)
    element = np.asarray(element, np.float64)
    pairs = [(w, window) for w, window in _weighted_windows(volume, element) if w > 0]
    total = sum(w for w, _ in pairs)
    mean = sum(w * window for w, window in pairs) / total
    return sum(w * (window - mean) ** 2 for w, window in pairs) / total


def sequential_filter(kind, volume, element, out):
    """The moving filter ("mean" or "variance") as plain scalar loops over flat
    float32 storage, storing each voxel before reading the next window.

    Passing one array as volume and out gives the result of an in-place call.
    Slow: for tiny volumes only. Returns out.
    """
    src, dst, weights = volume.reshape(-1), out.reshape(-1), element.reshape(-1)
    nz, ny, nx = volume.shape[:3]
    ez, ey, ex = element.shape[:3]
    total = element_sum(element)
    with np.errstate(all="ignore"):
        for z in range(ez // 2, nz - ez // 2):
            for y in range(ey // 2, ny - ey // 2):
                for x in range(ex // 2, nx - ex // 2):
                    im_sum = im_sum2 = np.float32(0.0)
                    id_st = 0
                    for k in range(ez):
                        for j in range(ey):
                            for i in range(ex):
                                id_in = (((z - ez // 2 + k) * ny + y - ey // 2 + j) * nx
                                         + x - ex // 2 + i)
                                c = src[id_in] * weights[id_st]
                                im_sum, im_sum2 = im_sum + c, im_sum2 + c * c
                                id_st += 1
                    if kind == "mean":
                        value = im_sum / total
                    else:
                        value = (im_sum2 - (im_sum * im_sum) / total) / total
                    dst[(z * ny + y) * nx + x] = value
    return out


def smoothed(source, weights):
    """source (float32) smoothed along z, y and x in turn by the 1-D weights,
    each pass average_reference with the weights as a line element, cut to
    where all three passes are defined."""
    out = np.asarray(source, np.float32)
    for axis, line in enumerate(weights):
        shape = [1, 1, 1]
        shape[axis] = line.size
        reach = line.size // 2
        full = average_reference(out, np.asarray(line, np.float32).reshape(shape))
        inside = [slice(None)] * 3
        inside[axis] = slice(reach, out.shape[axis] - reach)
        out = full[tuple(inside)]
    return out


def second_differences(f, divisors):
    """hzz, hyz, hyy, hxz, hxy, hxx of f (float32) less one voxel on each side:
    ((f[+1] - f[0]) - (f[0] - f[-1])) / d and
    ((f[+a+b] - f[+a-b]) - (f[-a+b] - f[-a-b])) / d in float32, divisors d
    of hzz, hyy, hxx, then of hyz, hxz, hxy."""
    nz, ny, nx = f.shape

    def at(dz, dy, dx):
        return f[1 + dz:nz - 1 + dz, 1 + dy:ny - 1 + dy, 1 + dx:nx - 1 + dx]
    dzz, dyy, dxx, dyz, dxz, dxy = (np.float32(d) for d in divisors)
    c = at(0, 0, 0)
    with np.errstate(invalid="ignore", over="ignore"):
        return [((at(1, 0, 0) - c) - (c - at(-1, 0, 0))) / dzz,
                ((at(1, 1, 0) - at(1, -1, 0)) - (at(-1, 1, 0) - at(-1, -1, 0))) / dyz,
                ((at(0, 1, 0) - c) - (c - at(0, -1, 0))) / dyy,
                ((at(1, 0, 1) - at(1, 0, -1)) - (at(-1, 0, 1) - at(-1, 0, -1))) / dxz,
                ((at(0, 1, 1) - at(0, 1, -1)) - (at(0, -1, 1) - at(0, -1, -1))) / dxy,
                ((at(0, 0, 1) - c) - (c - at(0, 0, -1))) / dxx]


def frangi_scale(eigen, scale, black, plate, blob, divisor):
    """Frangi's response at one scale in float64, with the index (0, 1, 2 for
    valA, valB, valC) of l1, from the eigen-results valA >= valB >= valC
    times scale: sorted by magnitude, |l1| <= |l2| <= |l3| (on a tie valB
    before valA before valC, so valB is l1 and valC is l3),
    (1 - exp(-Ra^2 / plate)) exp(-Rb^2 / blob) (1 - exp(-S^2 / divisor))
    where l2 and l3 have the ridges' sign, else 0."""
    order = np.array([1, 0, 2])                    # valB, valA, valC
    values = np.stack([np.asarray(eigen[i], np.float64) for i in order]) * float(scale)
    rank = np.argsort(np.abs(values), axis=0, kind="stable")
    l1, l2, l3 = (np.take_along_axis(values, rank[k:k + 1], 0)[0] for k in range(3))
    sign = 1.0 if black else -1.0
    sought = (sign * l2 > 0) & (sign * l3 > 0)
    with np.errstate(divide="ignore", invalid="ignore"):
        ra2 = (l2 / l3) ** 2
        rb2 = l1 ** 2 / np.abs(l2 * l3)
        s2 = l1 ** 2 + l2 ** 2 + l3 ** 2
        response = ((1 - np.exp(-ra2 / plate)) * np.exp(-rb2 / blob)
                    * (1 - np.exp(-s2 / divisor)))
    return np.where(sought, response, 0.0), order[rank[0]]


def same_bits(a, b):
    """True when two float32 arrays hold identical bit patterns."""
    a = np.ascontiguousarray(a, np.float32)
    b = np.ascontiguousarray(b, np.float32)
    return a.shape == b.shape and bool(np.array_equal(a.view(np.uint32), b.view(np.uint32)))


def same_values(a, b):
    """Identical bits, except that any NaN matches any NaN (payloads and signs of
    NaNs are the hardware's choice)."""
    a = np.ascontiguousarray(a, np.float32)
    b = np.ascontiguousarray(b, np.float32)
    if a.shape != b.shape or not np.array_equal(np.isnan(a), np.isnan(b)):
        return False
    keep = ~np.isnan(a)
    return bool(np.array_equal(a[keep].view(np.uint32), b[keep].view(np.uint32)))


def tree_sha256(values, block):
    """The root of a volume's hash tree over the grid of block: a leaf per
    block (its float32 values, little-endian, C order), the root over a
    header of shape and block and the leaves' digests in C order."""
    import hashlib
    import json
    values = np.asarray(values, "<f4")
    root = hashlib.sha256(("volumeops-tree" + json.dumps([list(values.shape), list(block)]))
                          .encode() + b"\0")
    for z in range(0, values.shape[0], block[0]):
        for y in range(0, values.shape[1], block[1]):
            for x in range(0, values.shape[2], block[2]):
                part = values[z:z + block[0], y:y + block[1], x:x + block[2]]
                root.update(hashlib.sha256(np.ascontiguousarray(part).tobytes()).digest())
    return root.hexdigest()
