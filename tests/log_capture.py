"""Collecting every log record a test produces, whatever logger writes it."""
import contextlib
import logging


class Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        # A record reaches us once per logger we listen on: keep it once.
        if not any(r is record for r in self.records):
            self.records.append(record)

    def messages(self, level=None):
        return [r.getMessage() for r in self.records if level is None or r.levelname == level]

    def texts(self, level=None):
        """Each record as a handler writes it: the message and any traceback."""
        fmt = logging.Formatter()
        return [fmt.format(r) for r in self.records if level is None or r.levelname == level]


@contextlib.contextmanager
def collect_logs(*names):
    """Listen at DEBUG on the root logger and the named ones (which may not propagate)."""
    handler = Collect()
    loggers = [logging.getLogger()] + [logging.getLogger(n) for n in names]
    saved = [(lg, lg.level) for lg in loggers]
    for lg in loggers:
        lg.addHandler(handler)
        lg.setLevel(logging.DEBUG)
    try:
        yield handler
    finally:
        for lg, level in saved:
            lg.removeHandler(handler)
            lg.setLevel(level)


@contextlib.contextmanager
def collect_logger(name):
    """Listen at DEBUG on one logger only: records of other loggers are left out."""
    handler = Collect()
    logger = logging.getLogger(name)
    level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    try:
        yield handler
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)
