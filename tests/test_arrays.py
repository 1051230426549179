"""NumPy conversion rules shared by every image binding (exercised through the test module)."""
import gc

import numpy as np
import pytest

import _quorb_selftest as t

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
