"""Shared test set-up: the freshly built module is found through PYTHONPATH (see the Makefile),
and a test that outlives the per-test limit (pyproject.toml) ends the run under its own name."""
import os
import signal
import sys
import threading

import pytest

_build = os.environ.get("QUORB_BUILD_DIR")
if _build:
    sys.path.insert(0, os.path.join(_build, "python"))


@pytest.fixture
def ctrl_c():
    """Ctrl-C raises KeyboardInterrupt for the test's duration, whatever the run inherited: a
    suite started from a script's background job begins with SIGINT ignored, and then neither a
    signal nor _thread.interrupt_main reaches Python (nor the children it starts)."""
    found = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, found)


@pytest.hookimpl(tryfirst=True)
def pytest_timeout_set_timer(item, settings):
    """The plugin's thread method, with the stuck test named before the stacks are dumped: the
    thread method also ends a test stuck in native code, which a signal would not reach."""
    if settings.method != "thread":
        return None
    import pytest_timeout

    def expire():
        sys.__stderr__.write(f"\nFAILED {item.nodeid}: still running after {settings.timeout:g} s "
                             f"(the per-test limit); the stacks follow and the run ends\n")
        sys.__stderr__.flush()
        pytest_timeout.timeout_timer(item, settings)

    timer = threading.Timer(settings.timeout, expire)
    timer.name = f"pytest-timeout {item.nodeid}"
    timer.daemon = True

    def cancel():
        timer.cancel()
        timer.join()

    item.cancel_timeout = cancel
    timer.start()
    return True
