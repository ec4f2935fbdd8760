"""Stand-ins and helpers of the compute-engine tests."""
import socket

INSTANCE_ID = "wn-test"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FakeConf:
    """SparkConf as the session code uses it: text keys and values, a later set replaces."""

    def __init__(self):
        self.entries = {}

    def set(self, key, value):
        assert isinstance(key, str) and isinstance(value, str), (key, value)
        self.entries[key] = value
        return self

    def getAll(self):
        return list(self.entries.items())


class FakeSession:
    def __init__(self, conf=None, fail_stop=False):
        self.conf = conf or {}
        self.stopped = 0
        self.fail_stop = fail_stop
        self.sparkContext = self

    def getConf(self):
        return self

    def getAll(self):
        return list(self.conf.items())

    def stop(self):
        self.stopped += 1
        if self.fail_stop:
            raise RuntimeError("stop failed")


class FakeSpark:
    """Replaces pyspark's SparkSession and SparkConf; records what the builder gets."""

    def __init__(self):
        self.active = None
        self.built = []  # (app name, master or None, {conf})
        self.options = []
        outer = self

        class Builder:
            def __init__(self):
                self.app, self.master_url = None, None

            def appName(self, name):
                self.app = name
                return self

            def master(self, url):
                self.master_url = url
                return self

            def config(self, conf=None):
                self.conf = conf
                return self

            def getOrCreate(self):
                outer.built.append((self.app, self.master_url, dict(self.conf.getAll())))
                return FakeSession(dict(self.conf.getAll()))

        # `builder` is read on the class: each access gives a new builder.
        class Meta(type):
            @property
            def builder(cls):
                return Builder()

        self.session_type = Meta("SparkSession", (), {"getActiveSession": staticmethod(lambda: outer.active)})

    @property
    def conf(self):
        return self.built[-1][2]
