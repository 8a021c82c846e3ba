"""Running workers side by side in threads for a while."""

import threading
import time


def run_together(seconds, *workers):
    """Runs each worker(stop) in its own thread for about `seconds`, then sets
    `stop`; checks that every thread ends and returns the exceptions the
    workers raised."""
    stop = threading.Event()
    errors = []

    def guard(worker):
        try:
            worker(stop)
        except BaseException as e:  # noqa: B036 - every failure is a finding
            errors.append(e)

    threads = [threading.Thread(target=guard, args=(w,), daemon=True) for w in workers]
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join(timeout=60)
        assert not t.is_alive(), "a thread never finished: a call waits forever"
    return errors
