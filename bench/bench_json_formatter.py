"""JsonFormatter.format beside a pure-Python twin, on a plain process and on an
app host with a request context.

Run: python bench/bench_json_formatter.py [N]
"""
import datetime
import json
import logging
import sys
import time

from korvantacore import trace_hub
from korvantacore.trace_hub import JsonFormatter, RequestContext


class PyJsonFormatter(logging.Formatter):
    """The same rules written in plain Python."""

    def format(self, record):
        line = {
            "time": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ"),
            "level": record.levelname,
            "name": record.name,
            "message": record.getMessage(),
        }
        if record.exc_info:
            line["message"] = line["message"] + "\n" + self.formatException(record.exc_info)
        if trace_hub.running_on_apphost_or_modelhost:
            try:
                username = RequestContext.current_username.get()
                if username:
                    line["username"] = username
                request_id = RequestContext.request_id.get()
                if request_id:
                    line["request_id"] = request_id
            except Exception as e:
                print("ERROR: Could not add username, request id to logs. " + str(e))
        return json.dumps(line)


def run(fmt, record, n):
    start = time.perf_counter()
    for _ in range(n):
        fmt.format(record)
    return time.perf_counter() - start


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    record = logging.LogRecord("korvanta.core", logging.INFO, __file__, 1, "loaded %d rows from %s",
                               (1234, "s3://bucket/ключ.csv"), None)
    for label, app in (("plain", False), ("app host", True)):
        trace_hub.running_on_apphost_or_modelhost = app
        RequestContext.current_username.set("ann")
        RequestContext.request_id.set("req-1")
        native = run(JsonFormatter(), record, n)
        python = run(PyJsonFormatter(), record, n)
        print(f"{label:9s} JsonFormatter {native:.3f} s, Python twin {python:.3f} s, ratio {python / native:.2f}x")


if __name__ == "__main__":
    main()
