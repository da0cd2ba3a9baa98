"""Timeouts and polling. Timeouts are generous because CI machines are slow;
nothing here measures speed."""

import time

DEFAULT_TIMEOUT = 30.0
# The program's watchdog gives a load 15 s; a stalled navigation may take that
# plus a reload.
LOAD_TIMEOUT = 60.0


def wait_until(predicate, timeout=DEFAULT_TIMEOUT, interval=0.05, message='condition'):
    """Calls predicate until it returns a truthy value, which is returned.
    Exceptions from predicate count as "not yet"; the last one is reported."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = predicate()
            if value:
                return value
        except Exception as e:  # noqa: BLE001 - retried until the deadline
            last_error = e
        if time.monotonic() >= deadline:
            detail = f' (last error: {last_error!r})' if last_error else ''
            raise TimeoutError(f'timed out after {timeout:.0f}s waiting for {message}{detail}')
        time.sleep(interval)
