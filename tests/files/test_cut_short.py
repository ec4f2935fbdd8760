"""Files cut short while the load looks at their bytes or a reopen inflates
them (read through mappings of the file), and the bus errors of anything
else, which keep their own fate."""
import signal
import subprocess
import sys
import textwrap

import pytest

# The child's loop: writes `body` at `path` and reads it with read(tried)
# while a timer cuts the file short, with delays spread over the read's time,
# until three cuts met the read under way (read tells whether it met one); the
# file whole again after, it prints those and the tries.
CUTS = r"""
import os, random, sys, threading, time


def cut_while(path, body, read):
    random.seed(5)
    met = tried = 0
    deadline = time.monotonic() + 60
    while met < 3 and time.monotonic() < deadline:
        with open(path, "wb") as f:
            f.write(body)
        size = random.choice([0, 4096, len(body) // 3])
        cut = threading.Timer(random.uniform(0, 0.02), os.truncate, (path, size))
        cut.start()
        met += read(tried)
        cut.join()
        tried += 1
    with open(path, "wb") as f:
        f.write(body)
    print(met, tried)
"""

# The look at a file of short numerals: one that met a cut tells the file as
# not read whole (long_run True, which this file never holds).
CUT_WHILE_LOOKED_AT = CUTS + textwrap.dedent(
    r"""
    from korvantacore import host_file
    path = sys.argv[1]
    cut_while(path, ("x,y\n" + "".join(f"{i},{i % 97}\n" for i in range(4_000_000))).encode(),
              lambda tried: host_file._LongNumerals(path).finish()[1])
    assert host_file._LongNumerals(path).finish() == ([False, False], False)
    """
)

# The reopen of a saved worksheet file, which inflates the data entry's blocks
# (read through a mapping of the archive): one that met a cut fails as
# zipfile fails on a file cut short, any other gives the data whole.
CUT_WHILE_REOPENED = CUTS + textwrap.dedent(
    r"""
    import io
    from korvantacore.host_file import FolioFile
    path = sys.argv[1]
    data = "".join(f"{i},{i * 7919 % 100003},{'abcdefgh'[i % 8] * (i % 5)}\n" for i in range(1_500_000))
    FolioFile.save_folio_file(path, '{"steps": []}', io.StringIO(data), io.StringIO(""))


    def reopen(tried):
        read = FolioFile._read_folio_file_to_files if tried % 2 else FolioFile.read_folio_file
        try:
            got = read(path).original_data_bytes_io.read()
        except Exception:  # zipfile's error for the file cut short
            return True
        assert got == data.encode()
        return False


    cut_while(path, open(path, "rb").read(), reopen)
    """
)


@pytest.mark.parametrize("script, name", [(CUT_WHILE_LOOKED_AT, "cut.csv"), (CUT_WHILE_REOPENED, "cut.kvt")],
                         ids=["the load's look", "the reopen"])
def test_a_file_cut_short_while_read_is_told_so_and_the_process_goes_on(tmp_path, script, name):
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path / name)], capture_output=True, text=True,
                          timeout=240)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    met, tried = map(int, done.stdout.split())
    assert met >= 1, f"no cut of {tried} met the read under way"


# Other bus errors, after a mapping of the look's: a signal sent, and a read of
# a mapping of the process's own past its file's end.
FOREIGN = textwrap.dedent(
    r"""
    import faulthandler, mmap, os, signal, sys
    from korvantacore import host_file
    how, handler, path = sys.argv[1], sys.argv[2], sys.argv[3]
    if handler == "faulthandler":
        faulthandler.enable()
    with open(path, "w") as f:
        f.write("x\n" + "1\n" * 300_000)
    assert host_file._LongNumerals(path).finish() == ([False], False)
    sys.stdout.write("looked\n")
    sys.stdout.flush()
    if how == "sent":
        os.kill(os.getpid(), signal.SIGBUS)
    else:
        f = open(path, "r+b")
        m = mmap.mmap(f.fileno(), 0)
        os.truncate(path, 0)
        m[200_000]
    sys.stdout.write("survived\n")
    """
)


@pytest.mark.parametrize("how", ["sent", "fault"])
@pytest.mark.parametrize("handler", ["none", "faulthandler"])
def test_other_bus_errors_end_the_process_as_without_the_look(tmp_path, how, handler):
    done = subprocess.run(
        [sys.executable, "-c", FOREIGN, how, handler, str(tmp_path / "f.csv")],
        capture_output=True, text=True, timeout=120,
    )
    assert done.stdout == "looked\n", done.stderr[-2000:]
    assert done.returncode == -signal.SIGBUS
    assert ("Fatal Python error: Bus error" in done.stderr) == (handler == "faulthandler")
