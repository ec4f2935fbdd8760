"""Files cut short while the load looks at their bytes (read through a mapping
of the file), and the bus errors of anything else, which keep their own fate."""
import signal
import subprocess
import sys
import textwrap

import pytest

# Cuts a file of short numerals while the look reads it, with delays spread
# over the look's time, until some cuts met the look under way (it then tells
# the file as not read whole: long_run True, which this file never holds).
CUT_WHILE_LOOKED_AT = textwrap.dedent(
    r"""
    import os, random, sys, time
    from korvantacore import host_file
    path = sys.argv[1]
    body = ("x,y\n" + "".join(f"{i},{i % 97}\n" for i in range(4_000_000))).encode()
    random.seed(5)
    landed = tried = 0
    deadline = time.monotonic() + 60
    while landed < 3 and time.monotonic() < deadline:
        with open(path, "wb") as f:
            f.write(body)
        look = host_file._LongNumerals(path)
        time.sleep(random.uniform(0, 0.02))
        os.truncate(path, random.choice([0, 4096, len(body) // 3]))
        marks, long_run = look.finish()
        tried += 1
        landed += long_run
    # the file whole again: told as before
    with open(path, "wb") as f:
        f.write(body)
    assert host_file._LongNumerals(path).finish() == ([False, False], False)
    print(landed, tried)
    """
)


def test_a_file_cut_short_during_the_look_is_told_unread_and_the_process_goes_on(tmp_path):
    done = subprocess.run(
        [sys.executable, "-c", CUT_WHILE_LOOKED_AT, str(tmp_path / "cut.csv")],
        capture_output=True, text=True, timeout=240,
    )
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    landed, tried = map(int, done.stdout.split())
    assert landed >= 1, f"no cut of {tried} met the look under way"


# Cuts a saved worksheet file while its reopen inflates the data entry's
# blocks (read through a mapping of the archive): the reopen fails as zipfile
# fails on a file cut short, or gives the data whole, and the process goes on.
CUT_WHILE_REOPENED = textwrap.dedent(
    r"""
    import io, os, random, sys, threading, time
    from korvantacore.host_file import FolioFile
    path = sys.argv[1]
    data = "".join(f"{i},{i * 7919 % 100003},{'abcdefgh'[i % 8] * (i % 5)}\n" for i in range(1_500_000))
    FolioFile.save_folio_file(path, '{"steps": []}', io.StringIO(data), io.StringIO(""))
    saved = open(path, "rb").read()
    random.seed(3)
    failed = tried = 0
    deadline = time.monotonic() + 60
    while failed < 3 and time.monotonic() < deadline:
        with open(path, "wb") as f:
            f.write(saved)
        size = random.choice([0, 4096, len(saved) // 2])
        cut = threading.Timer(random.uniform(0, 0.02), os.truncate, (path, size))
        cut.start()
        try:
            read = FolioFile._read_folio_file_to_files if tried % 2 else FolioFile.read_folio_file
            got = read(path).original_data_bytes_io.read()
            assert got == data.encode()
        except Exception as e:  # zipfile's error for the file cut short
            assert not isinstance(e, AssertionError)
            failed += 1
        cut.join()
        tried += 1
    print(failed, tried)
    """
)


def test_a_saved_file_cut_short_during_its_reopen_fails_the_reopen_and_the_process_goes_on(tmp_path):
    done = subprocess.run(
        [sys.executable, "-c", CUT_WHILE_REOPENED, str(tmp_path / "cut.kvt")],
        capture_output=True, text=True, timeout=240,
    )
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    failed, tried = map(int, done.stdout.split())
    assert failed >= 1, f"no cut of {tried} failed the reopen"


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
