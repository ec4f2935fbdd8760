import pytest

from korvantacore.fleet_model import CloudInstanceTypeDef, CloudNode, LocalRegion


def node(stats=None, memory_gb=16.0, cpu=4, gpu=1):
    size = CloudInstanceTypeDef("k8s", "Large", 1, cpu, memory_gb, gpu, None, None, [], [], 0)
    n = CloudNode(LocalRegion(), "i-1", size, "u", "w", "d")
    n.system_stat = stats
    return n


def procs(*ids):
    return [{"process_id": i, "used_memory": 100 * i} for i in ids]


READERS = ["processes_count", "max_process_count", "free_process_count", "free_mem_bytes", "free_mem_gb",
           "free_mem_percentage", "disk_total", "disk_free", "disk_free_percentage"]


@pytest.mark.parametrize(
    "stats, expected",
    [
        (None, [None] * 9),
        ({}, [None] * 9),
        ({"OTHER": 1}, [None] * 9),
        (
            {"PROCESS_MEMORY_LIST": procs(1, 2, 3), "MAX_PROCESS_COUNT": 8, "FREE_MEMORY": 3435973837,
             "DISK_TOTAL": 100, "DISK_FREE": 25},
            [3, 8, 5, 3435973837, 3.2, 20.0, 100, 25, 25.0],
        ),
        ({"PROCESS_MEMORY_LIST": procs(1, 2, 3), "MAX_PROCESS_COUNT": " 8 "}, [3, 8, 5] + [None] * 6),
        ({"PROCESS_MEMORY_LIST": procs(1, 2), "MAX_PROCESS_COUNT": 0}, [2, 0, -2] + [None] * 6),
        ({"FREE_MEMORY": 268435456}, [None] * 3 + [268435456, 0.2, 1.0] + [None] * 3),
        ({"FREE_MEMORY": 2.9e9, "DISK_TOTAL": "3", "DISK_FREE": 1.5}, [None] * 3 + [2900000000, 2.7, 17.0, 3, 1,
                                                                                   33.333333333333336]),
        # A reported zero is a value: no free memory, a full disk, no running process.
        ({"FREE_MEMORY": 0, "DISK_TOTAL": 100, "DISK_FREE": 0, "PROCESS_MEMORY_LIST": [], "MAX_PROCESS_COUNT": 4},
         [0, 4, 4, 0, 0.0, 0.0, 100, 0, 0.0]),
        # An absent value is unknown, and a zero total is not divided by.
        ({"FREE_MEMORY": None, "DISK_TOTAL": 0, "DISK_FREE": 5, "MAX_PROCESS_COUNT": None, "PROCESS_MEMORY_LIST": None},
         [None] * 6 + [0, 5, None]),
        ({"DISK_TOTAL": "", "DISK_FREE": 5}, [None] * 6 + [None, 5, None]),
    ],
)
def test_statistics(stats, expected):
    n = node(stats)
    assert [getattr(n, r) for r in READERS] == expected
    assert [type(getattr(n, r)) for r in READERS] == [type(v) for v in expected]


def test_memory_percentage_rounds_half_to_even():
    n = node({"FREE_MEMORY": 536870912}, memory_gb=4.0)
    assert (n.free_mem_gb, n.free_mem_percentage) == (0.5, 12.0)


def test_size_figures():
    n = node(cpu=8, gpu=2, memory_gb=32)
    assert (n.cpu_cores, n.gpu_cores, n.total_mem_gb) == (8.0, 2.0, 32.0)
    assert type(n.gpu_cores) is float
    n.system_stat = {"FREE_MEMORY": 1073741824}
    n.instance_type_def = None
    assert (n.cpu_cores, n.gpu_cores, n.total_mem_gb, n.free_mem_percentage) == (None, None, None, None)
    assert n.free_mem_gb == 1.0
    placeholder = CloudNode(LocalRegion(), "i", None, "u", "w", "d")
    placeholder.system_stat = {"FREE_MEMORY": 1073741824}
    assert placeholder.free_mem_percentage is None


@pytest.mark.parametrize("stats, error", [({"FREE_MEMORY": "lots"}, ValueError), ({"DISK_FREE": [1]}, TypeError),
                                          ({"MAX_PROCESS_COUNT": {"a": 1}}, TypeError),
                                          ({"PROCESS_MEMORY_LIST": 3}, TypeError)])
def test_unconvertible_statistics_fail(stats, error):
    n = node(stats)
    with pytest.raises(error):
        for reader in READERS:
            getattr(n, reader)
    assert n.system_stat == stats


@pytest.mark.parametrize(
    "entries, process_id, expected",
    [
        ([{"process_id": 5, "used_memory": 10}, {"process_id": 5, "used_memory": 20}], 5, (5, 10)),
        ([{"process_id": 5.0, "used_memory": "7"}], 5, (5, 7)),
        ([{"process_id": 5}], 5, (5, None)),
        ([{"process_id": 5, "used_memory": None}], 5, (5, None)),
        ([{"used_memory": 3}, {"process_id": "5"}, {"process_id": 6, "used_memory": 1}], 5, (None, None)),
        ([], 5, (None, None)),
        (None, 5, (None, None)),
    ],
)
def test_process_stat(entries, process_id, expected):
    stats = None if entries is None else {"PROCESS_MEMORY_LIST": entries}
    assert node(stats).get_process_stat(process_id) == expected


@pytest.mark.parametrize("process_id", [None, "5", 5.0, True])
def test_process_stat_takes_an_integer(process_id):
    with pytest.raises(TypeError, match="'process_id'"):
        node({}).get_process_stat(process_id)
