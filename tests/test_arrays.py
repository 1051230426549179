"""NumPy conversion rules shared by every image binding (exercised through the test module)."""
import gc

import numpy as np
import pytest

import _quorb_selftest as t
import quorb

SHAPE_MSG = "image arrays must have shape (height, width) or (height, width, 3)"
CONTIG_MSG = "image arrays must be C-contiguous"


@pytest.mark.parametrize("shape, want", [((4, 5), (5, 4, 1, 20)), ((4, 5, 3), (5, 4, 3, 60)),
                                         ((0, 5), (5, 0, 1, 0))])
def test_view_shapes(shape, want):
    a = np.arange(int(np.prod(shape)), dtype=np.float32).reshape(shape)
    info = t.view_info(a)
    assert info[:4] == want
    assert info[4] == float(a.sum())


@pytest.mark.parametrize("shape", [(5,), (4, 5, 4), (4, 5, 1), (1, 4, 5, 3), ()])
def test_view_refuses_other_shapes(shape):
    with pytest.raises(ValueError, match=r"^image arrays must have shape \(height, width\) or \(height, width, 3\)$"):
        t.view_info(np.zeros(shape, np.float32))


@pytest.mark.parametrize("make", [
    lambda: np.asfortranarray(np.zeros((4, 5), np.float32)),
    lambda: np.zeros((4, 10), np.float32)[:, ::2],
    lambda: np.zeros((5, 4), np.float32).T,
])
def test_view_refuses_non_contiguous(make):
    with pytest.raises(ValueError, match=f"^{CONTIG_MSG}$"):
        t.view_info(make())


@pytest.mark.parametrize("value", [np.zeros((4, 5), np.float64), np.zeros((4, 5), np.uint8),
                                   np.zeros((4, 5), ">f4"), [[1.0, 2.0]], 3.0])
def test_wrong_type_is_a_type_error_naming_the_argument(value):
    # The type check comes before any shape check: a float64 array of a bad shape is a TypeError.
    with pytest.raises(TypeError, match="^argument 'image': "):
        t.view_info(value)
    with pytest.raises(TypeError, match="^argument 'image': "):
        t.linear_image_roundtrip(value)


def test_linear_image_copies_and_checks_dimensions():
    a = np.random.default_rng(1).random((3, 4, 3), dtype=np.float32)
    out = t.linear_image_roundtrip(a)
    assert out.shape == (3, 4, 3) and out.dtype == np.float32
    assert np.array_equal(out, a)
    assert not np.shares_memory(out, a)
    with pytest.raises(ValueError, match="^invalid image: dimensions must be non-zero and channels must be 1 or 3$"):
        t.linear_image_roundtrip(np.zeros((0, 5), np.float32))
    with pytest.raises(ValueError, match=f"^{CONTIG_MSG}$"):
        t.linear_image_roundtrip(np.zeros((5, 4), np.float32).T)


@pytest.mark.parametrize("w, h, c, n, shape", [(5, 4, 1, 20, (4, 5)), (5, 4, 3, 60, (4, 5, 3)),
                                                (0, 4, 1, 0, (4, 0))])
def test_float_array_shapes(w, h, c, n, shape):
    a = t.make_float_array(w, h, c, n)
    assert a.shape == shape and a.dtype == np.float32
    assert a.flags.c_contiguous and a.flags.writeable
    if n:
        assert a.base is not None  # the engine buffer, adopted without a copy
    assert np.array_equal(a.ravel(), np.arange(n, dtype=np.float32))
    u = t.make_u32_array(w, h, c, n)
    assert u.shape == shape and u.dtype == np.uint32
    assert np.array_equal(u.ravel(), np.arange(n, dtype=np.uint32) * 7)


@pytest.mark.parametrize("make", [t.make_float_array, t.make_u32_array])
@pytest.mark.parametrize("w, h, c, n, msg", [
    (5, 4, 1, 19, "ShapeError/OutOfBounds: out of bounds indexing"),
    (5, 4, 1, 21, "ShapeError/IncompatibleShape: incompatible shapes"),
    (2**32, 2**32, 1, 0, "ShapeError/Overflow: arithmetic overflow"),
    (2**62, 3, 0, 0, "ShapeError/Overflow: arithmetic overflow"),
])
def test_output_shape_errors(make, w, h, c, n, msg):
    with pytest.raises(RuntimeError, match=f"^{msg}$"):
        make(w, h, c, n)


def test_returned_arrays_own_their_memory():
    a = t.make_float_array(5, 4, 1, 20)
    view = a[1:3]
    del a
    gc.collect()
    view[:] = 7.0
    assert np.all(view == 7.0)
    b = t.make_float_array(5, 4, 1, 20)
    assert b[1, 0] == 5.0  # a fresh buffer, untouched by writes into the first


# --- wrong dtypes: the message names what was passed and the conversion that fixes it -----------

def _fits_read_back(tmp_path, dtype):
    """An array as astropy hands it out from a FITS file: big-endian for multi-byte types."""
    from astropy.io import fits

    path = tmp_path / f"{np.dtype(dtype).name}.fits"
    fits.PrimaryHDU(np.arange(8, dtype=dtype).reshape(4, 2)).writeto(path)
    with fits.open(path, memmap=False) as hdul:
        return hdul[0].data.copy()


def _native(dtype):
    return lambda tmp_path: np.arange(8, dtype=dtype).reshape(4, 2)


def _fits(dtype):
    return lambda tmp_path: _fits_read_back(tmp_path, dtype)


def _big_endian(name, code):
    return f"big-endian {name} ('{code}', non-native byte order)"


# Every typed array acceptor of the bindings: (call, argument name, dtype it takes).
ACCEPTORS = [
    (t.view_info, "image", "float32"),
    (t.linear_image_roundtrip, "image", "float32"),
    (t.connected_components, "mask", "uint8"),
    (quorb.remove_structures, "image", "float64"),
    (quorb.contour_area, "contour", "int32"),
    (quorb.detect_measured_stars, "image", "uint16"),
]

# (array passed, dtype it has, how the message describes it)
PASSED = [
    (_fits(np.float32), ">f4", _big_endian("float32", ">f4")),
    (_fits(np.float64), ">f8", _big_endian("float64", ">f8")),
    (_fits(np.int16), ">i2", _big_endian("int16", ">i2")),
    (_fits(np.int32), ">i4", _big_endian("int32", ">i4")),
    (_fits(np.uint8), "|u1", "uint8"),
    (_native(np.float64), "=f8", "float64"),
    (_native(np.float32), "=f4", "float32"),
    (_native(np.int16), "=i2", "int16"),
    (_native(np.uint16), "=u2", "uint16"),
    (_native(np.int64), "=i8", "int64"),
    (lambda tmp_path: np.zeros((4, 2), "<f4").astype(">u2"), ">u2", _big_endian("uint16", ">u2")),
]


@pytest.mark.parametrize("call, arg, expected", ACCEPTORS, ids=lambda v: getattr(v, "__name__", v))
@pytest.mark.parametrize("make, code, described", PASSED, ids=[p[1] for p in PASSED])
def test_wrong_dtype_names_it_and_the_fix(tmp_path, call, arg, expected, make, code, described):
    arr = make(tmp_path)
    assert arr.dtype == np.dtype(code) and arr.dtype.byteorder == np.dtype(code).byteorder
    if arr.dtype.isnative and arr.dtype == np.dtype(expected):
        call(arr)  # the right dtype is accepted
        return
    with pytest.raises(TypeError) as info:
        call(arr)
    assert str(info.value) == (f"argument '{arg}': expected a numpy.ndarray of {expected}, got an "
                               f"array of {described}; convert it with arr.astype(np.{expected})")
    # The suggested conversion is accepted (whatever the call then says about the values).
    try:
        call(arr.astype(getattr(np, expected)))
    except TypeError as e:
        pytest.fail(f"the suggested conversion was refused: {e}")
    except ValueError:
        pass


def test_not_an_array_names_the_type_without_a_dtype_hint():
    with pytest.raises(TypeError) as info:
        t.view_info([[1.0, 2.0]])
    assert str(info.value) == "argument 'image': expected a numpy.ndarray of float32, got 'list'"


def test_fixed_messages_of_functions_that_take_several_dtypes_are_kept():
    big = np.zeros((8, 8), ">f4")
    with pytest.raises(ValueError) as info:
        quorb.detect(big)
    assert str(info.value) == "image must be a 2D numpy array of float32 or uint8"
    with pytest.raises(ValueError) as info:
        quorb.gaussian_blur(big, 1.0)
    assert str(info.value) == "image must be a uint8 or float32 array of shape (height, width)"
