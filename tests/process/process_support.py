"""Helpers of the worker-process tests."""
import logging
import threading

CSV_PATH = "/home/korvanta/data/orders.csv"


class ParentWorker:
    """What a process asks of its Worker: dropping it from the process list, and the region."""

    def __init__(self, region=None):
        self.region = region
        self.removed = []

    def remove_proc_from_cache(self, proc_id):
        self.removed.append(proc_id)


class Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def at(self, level):
        return [r for r in self.records if r.levelno == level]

    def messages(self, level=None):
        return [r.getMessage() for r in self.records if level is None or r.levelno == level]


def heartbeat_threads():
    return [t for t in threading.enumerate() if t.name == "Process heartbeat"]
