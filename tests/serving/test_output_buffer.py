"""OutputBuffer: bounded, thread-safe, copies out."""
import threading

import pytest

from korvantacore.inference_daemon import OutputBuffer


@pytest.fixture
def abcd():
    buf = OutputBuffer(3)
    for line in "abcd":
        buf.add_line(line)
    return buf


@pytest.mark.parametrize("count, expected", [(None, ["b", "c", "d"]), (2, ["c", "d"]), (10, ["b", "c", "d"]),
                                             (0, []), (-1, [])])
def test_newest_lines(abcd, count, expected):
    assert abcd.get_lines(count) == expected


def test_new_buffer_and_clear(abcd):
    new = OutputBuffer()
    assert new.max_lines == 1000 and new.get_lines() == [] and new.get_lines(0) == [] and new.get_lines(5) == []
    abcd.clear()
    assert abcd.get_lines() == [] and abcd.max_lines == 3


def test_returned_lists_are_copies(abcd):
    got = abcd.get_lines()
    abcd.add_line("e")
    got.append("x")
    assert got == ["b", "c", "d", "x"] and abcd.get_lines() == ["c", "d", "e"]


def test_lowered_capacity_does_not_shrink():
    buf = OutputBuffer(5)
    for i in range(5):
        buf.add_line(str(i))
    buf.max_lines = 2
    buf.add_line("5")
    assert buf.get_lines() == ["1", "2", "3", "4", "5"]


def test_zero_capacity_keeps_the_newest_line():
    buf = OutputBuffer(0)
    buf.add_line("a")
    buf.add_line("b")
    assert buf.get_lines() == ["b"]


@pytest.mark.parametrize("call", [lambda: OutputBuffer(None), lambda: OutputBuffer(True), lambda: OutputBuffer(2.0),
                                  lambda: OutputBuffer().add_line(None), lambda: OutputBuffer().add_line(b"x"),
                                  lambda: OutputBuffer().get_lines("2")])
def test_argument_types(call):
    with pytest.raises(TypeError):
        call()


def test_concurrent_adds_and_a_held_lock():
    buf = OutputBuffer(100)
    seen = []

    def writer(n):
        for i in range(2000):
            buf.add_line(f"{n}:{i}")

    def reader():
        for _ in range(200):
            lines = buf.get_lines()
            seen.append(len(lines))

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(4)] + [threading.Thread(target=reader)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    lines = buf.get_lines()
    assert len(lines) == 100 and max(seen) <= 100
    # each writer's lines stay in its own order
    for n in range(4):
        mine = [int(line.split(":")[1]) for line in lines if line.startswith(f"{n}:")]
        assert mine == sorted(mine)
    with buf._lock:  # re-entrant: the holder may call in
        buf.add_line("held")
        assert buf.get_lines(1) == ["held"]
