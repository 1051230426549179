"""The binding layer: argument parsing, faults, borrows, callbacks, classes."""
import os
import signal
import sys
import threading
import time

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

import _quorb_selftest as t
import _tools
import quorb


def test_arguments_bind_by_position_and_keyword():
    assert t.probe(1, flag=True) == (1.0, 2.0, True, 0, None)
    assert t.probe(b=3, a=1.5, flag=False, count=7, name="x") == (1.5, 3.0, False, 7, "x")
    assert t.probe.__text_signature__ == "(a, b=2.0, *, flag, count=0, name=None)"


@pytest.mark.parametrize("call, exc, msg", [
    (lambda: t.probe("x", flag=True), TypeError, "argument 'a': must be real number, not str"),
    (lambda: t.probe(1, flag=1), TypeError, "argument 'flag': 'int' object cannot be converted to 'bool'"),
    (lambda: t.probe(1, flag=True, count=1.5), TypeError,
     "argument 'count': 'float' object cannot be interpreted as an integer"),
    (lambda: t.probe(1, flag=True, name=3), TypeError, "argument 'name': 'int' object cannot be converted to 'str'"),
    (lambda: t.probe(1, flag=True, count=-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda: t.probe(1, flag=True, count=2**32), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: t.probe(1), TypeError, "probe() missing 1 required keyword-only argument: 'flag'"),
    (lambda: t.probe(flag=True), TypeError, "probe() missing 1 required positional argument: 'a'"),
    (lambda: t.probe(1, 2, 3), TypeError, "probe() takes 2 positional arguments but 3 were given"),
    (lambda: t.probe(1, flag=True, other=1), TypeError, "probe() got an unexpected keyword argument 'other'"),
    (lambda: t.probe(1, a=1, flag=True), TypeError, "probe() got multiple values for argument 'a'"),
])
def test_argument_errors(call, exc, msg):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if msg is not None:
        assert str(info.value) == msg


def test_internal_fault_is_not_an_exception():
    with pytest.raises(BaseException) as info:
        try:
            t.fault()
        except Exception:  # noqa: BLE001 - the point: this handler must not catch it
            pytest.fail("an internal fault was caught as Exception")
    assert type(info.value) is t.InternalFault
    assert not issubclass(t.InternalFault, Exception)
    assert str(info.value) == "deliberate fault"


# (kind thrown inside the engine call, Python exception, its message). Out of memory and a size
# beyond any allocation are MemoryError (an ordinary Exception), everything else the fault.
FAULTS = [
    ("logic", t.InternalFault, "deliberate fault"),
    ("other", t.InternalFault, "internal fault"),
    ("bad_alloc", MemoryError, ""),
    ("length", MemoryError, "vector::reserve"),
]


@pytest.mark.parametrize("kind, exc, msg", FAULTS)
def test_cpp_exceptions_at_the_boundary(kind, exc, msg):
    with pytest.raises(BaseException) as info:
        t.fault(kind)
    assert type(info.value) is exc
    assert str(info.value) == msg
    assert issubclass(exc, Exception) == (exc is MemoryError)
    # The lock was taken back: other threads and later calls run normally.
    th, out = _in_thread(lambda: t.poll(None, 3))
    _tools.join(th)
    assert out == {"value": 3}


@pytest.mark.parametrize("worker", [False, True])
@pytest.mark.parametrize("kind, exc, msg", FAULTS)
def test_cpp_exception_while_building_callback_arguments(worker, kind, exc, msg):
    calls = []
    assert t.notify(calls.append, worker=worker) is True
    assert calls == [1]
    with pytest.raises(BaseException) as info:
        t.notify(calls.append, kind, worker=worker)
    assert type(info.value) is exc
    assert str(info.value) == msg
    assert calls == [1]  # the callable was not called


def test_out_of_memory_in_a_real_call_is_memory_error():
    # A zero-stride view claims 2**50 samples over one byte pair; copying it cannot be allocated.
    huge = as_strided(np.zeros(1, np.uint16), shape=(2**25, 2**25), strides=(0, 0))
    with pytest.raises(MemoryError) as info:
        quorb.detect_measured_stars(huge)
    assert str(info.value) == ""
    assert quorb.detect_measured_stars(np.zeros((8, 8), np.uint16)).stars == []


def test_classes_have_qualified_names_and_constructors():
    c = t.Counter(5)
    assert type(c).__module__ == "_quorb_selftest"
    if sys.version_info >= (3, 10):  # CPython 3.9 drops the signature of a heap type's docstring
        assert t.Counter.__text_signature__ == "(start=0)"
    assert c.hold(0) == 6
    with pytest.raises(TypeError, match="^No constructor defined for Sealed$"):
        t.Sealed()
    assert type(t.make_sealed()).__name__ == "Sealed"


def _in_thread(fn):
    out = {}

    def run():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001
            out["error"] = e

    th = threading.Thread(target=run)
    th.start()
    return th, out


def test_exclusive_borrow_blocks_other_calls_on_the_same_object_only():
    c = t.Counter()
    th, out = _in_thread(lambda: c.hold(0.5))
    time.sleep(0.15)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        c.hold(0)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        c.read(0)
    assert t.Counter().hold(0) == 1  # another object works in parallel
    _tools.join(th)
    assert out == {"value": 1}
    assert c.hold(0) == 2  # the borrow was released


def test_shared_borrows_coexist_but_exclude_mutation():
    c = t.Counter(3)
    th, out = _in_thread(lambda: c.read(0.5))
    time.sleep(0.15)
    assert c.read(0) == 3
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        c.hold(0)
    _tools.join(th)
    assert out == {"value": 3}


@pytest.mark.parametrize("worker", [False, True])
def test_cancel_callback(worker):
    assert t.poll(None, 5, worker=worker) == 5
    calls = []

    def cancel():
        calls.append(threading.get_ident())
        return len(calls) >= 3

    assert t.poll(cancel, 50, worker=worker) == 2

    def boom():
        raise ValueError("from the callback")

    with pytest.raises(ValueError, match="^from the callback$"):
        t.poll(boom, worker=worker)


@pytest.mark.usefixtures("ctrl_c")
def test_pending_signal_cancels_even_without_callback():
    timer = threading.Timer(0.05, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt, match="^$"):
            t.poll(None, 100000)
    finally:
        timer.cancel()
