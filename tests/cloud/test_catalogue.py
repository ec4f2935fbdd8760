import pytest

from korvantacore.fleet_model import CloudInstanceFamily, CloudInstances, CloudInstanceTypeDef

F = CloudInstanceFamily
ROWS = CloudInstances.instance_type_def_list


def rows_with(family):
    return [i + 1 for i, row in enumerate(ROWS) if family in row[8]]


@pytest.fixture
def restore_instance_list():
    rows, records = CloudInstances.instance_type_def_list, CloudInstances.instance_type_list
    yield
    CloudInstances.instance_type_def_list, CloudInstances.instance_type_list = rows, records


# ---------------------------------------------------------------- families


def test_families():
    assert [(m.name, m.value) for m in F] == [
        ("POPULAR", "Popular"), ("GENERAL_PURPOSE", "General Purpose"),
        ("MEMORY_OPTIMIZED", "Memory Optimized"), ("ACCELERATED_COMPUTING", "Accelerated Computing")]
    assert F("Memory Optimized") is F.MEMORY_OPTIMIZED and F.MEMORY_OPTIMIZED == "Memory Optimized"
    with pytest.raises(ValueError):
        F("memory optimized")
    listed = F.to_list()
    assert listed == list(F) and listed is not F.to_list()


# ---------------------------------------------------------------- catalogue rows


def test_catalogue_shape():
    assert len(ROWS) == 69 and all(type(row) is list and len(row) == 11 for row in ROWS)
    assert ROWS[0][:2] == ["AWS", "t3.micro"] and ROWS[68][:2] == ["AWS", "t3.large"]
    assert ROWS[65][:2] == ["local", "local.container"]
    assert ROWS[0] == ["AWS", "t3.micro", 0.1, 2, 1, 0, None, "~5", [F.POPULAR, F.GENERAL_PURPOSE], [], 0]
    assert ROWS[64] == ["AWS", "p4d.24xlarge", 341.3, 96, 1152, 8, "8x1000", "400", [F.ACCELERATED_COMPUTING],
                        ["us-east-1", "us-east-2", "us-west-2", "ap-northeast-2", "ap-northeast-1", "eu-central-1",
                         "eu-west-1"], 87.92]
    assert len({(row[0], row[1]) for row in ROWS}) == 69
    assert sum(row[6] is None for row in ROWS) == 30 and all(row[7] is not None for row in ROWS)
    lists = [id(row[i]) for row in ROWS for i in (8, 9)]
    assert len(set(lists)) == len(lists)
    assert all(len(set(row[9])) == len(row[9]) for row in ROWS)


def test_catalogue_families_and_regions():
    assert rows_with(F.MEMORY_OPTIMIZED) == list(range(39, 46))
    assert rows_with(F.ACCELERATED_COMPUTING) == list(range(46, 66))
    assert rows_with(F.ACCELERATED_COMPUTING) == [i + 1 for i, row in enumerate(ROWS) if row[5] >= 1]
    assert rows_with(F.POPULAR) == [1, 2, 11, *range(30, 35), *range(46, 50), *range(53, 58), *range(66, 70)]
    assert rows_with(F.GENERAL_PURPOSE) == [*range(1, 39), *range(66, 70)]
    assert all(row[8][0] is F.POPULAR and len(row[8]) == 2 for row in ROWS if F.POPULAR in row[8])
    assert all(len(row[8]) == 1 for row in ROWS if F.POPULAR not in row[8])
    empty = [i + 1 for i, row in enumerate(ROWS) if row[9] == []]
    assert empty == [*range(1, 11), *range(21, 30), *range(66, 70)]
    assert len(ROWS[10][9]) == 18 and ROWS[10][9][-1] == "ap-east-1"


def test_catalogue_neighbours():
    by_type = {row[1]: row for row in ROWS}
    names = [row[1] for row in ROWS]
    assert names.index("r6i.metal") < names.index("r6i.32xlarge") and by_type["r6i.metal"][2:] == by_type[
        "r6i.32xlarge"][2:]
    diff = [i for i in range(2, 11) if by_type["m5.metal"][i] != by_type["m5.24xlarge"][i]]
    assert diff == [7]


# ---------------------------------------------------------------- records


def test_records_built_at_load():
    records = CloudInstances.instance_type_list
    assert len(records) == 69
    assert [(r.cloud, r.instance_type) for r in records] == [(row[0], row[1]) for row in ROWS]
    assert [r.instance_type for r in records if r.development_instance] == [
        "local.container", "t3.small", "t3.medium", "t3.large"]
    assert not any(r.default or r.distributed for r in records)
    assert all(r.instance_family_list is row[8] and r.available_regions is row[9] for r, row in zip(records, ROWS))
    first = records[0]
    assert (first.power, first.cpu_cores, first.memory_gb, first.gpu_cores, first.discount) == (0.1, 2.0, 1.0, 0.0, 0.0)
    assert all(type(getattr(first, f)) is float for f in ("power", "cpu_cores", "memory_gb", "gpu_cores", "discount"))


def test_records_keep_the_fourteen_fields_in_order():
    record = CloudInstanceTypeDef("k8s", "Small", 1, 2, 3, True, "75", None, [F.POPULAR], ["r"], 4.5)
    assert list(vars(record)) == [
        "cloud", "instance_type", "power", "cpu_cores", "memory_gb", "gpu_cores", "local_ssd", "network",
        "instance_family_list", "available_regions", "discount", "development_instance", "default", "distributed"]
    assert (record.cpu_cores, record.gpu_cores) == (2.0, 1.0)
    assert (record.development_instance, record.default, record.distributed) == (False, False, False)
    assert CloudInstanceTypeDef("k8s", "S", 0, 0, 0, 0, None, None, [], [], 0, default=1).default == 1


def test_record_shares_the_callers_lists():
    families, regions = [F.POPULAR], []
    record = CloudInstanceTypeDef("AWS", "x", 0, 0, 0, 0, None, None, families, regions, 0)
    regions.append("eu")
    assert record.instance_family_list is families and record.available_regions == ["eu"]


class SubStr(str):
    pass


class SubList(list):
    pass


GOOD = dict(cloud="AWS", instance_type="x", power=1.0, cpu_cores=1, memory_gb=1, gpu_cores=0, local_ssd=None,
            network=None, instance_family_list=[], available_regions=[], discount=0)


@pytest.mark.parametrize(
    "changes, error",
    [
        ({"power": "1.5"}, "real number"),
        ({"discount": None}, "real number"),
        ({"gpu_cores": [1]}, "real number"),
        ({"cloud": None}, "'cloud' must be str"),
        ({"instance_type": SubStr("x")}, "'instance_type' must be str"),
        ({"local_ssd": 75}, "'local_ssd' must be str or None"),
        ({"instance_family_list": (F.POPULAR,)}, "'instance_family_list' must be list"),
        ({"available_regions": SubList()}, "'available_regions' must be list"),
        ({"power": "x", "cloud": None}, "real number"),
    ],
)
def test_record_refusals(changes, error):
    with pytest.raises(TypeError, match=error):
        CloudInstanceTypeDef(**{**GOOD, **changes})


def test_record_binding_errors():
    with pytest.raises(TypeError):
        CloudInstanceTypeDef(*list(GOOD.values())[:10])
    with pytest.raises(TypeError):
        CloudInstanceTypeDef(**GOOD, colour="red")


def test_power_of_a_boolean_is_a_float():
    assert CloudInstanceTypeDef(**{**GOOD, "power": True}).power == 1.0


def test_placeholders():
    a, b = CloudInstanceTypeDef.get_empty_aws(), CloudInstanceTypeDef.get_empty_aws()
    assert a is not b and a.instance_family_list is not b.instance_family_list
    a.instance_family_list.append(F.POPULAR)
    assert b.instance_family_list == [F.GENERAL_PURPOSE] and b.available_regions == []
    assert (b.cloud, b.instance_type, b.power, b.cpu_cores, b.memory_gb, b.gpu_cores, b.discount) == (
        "AWS", "m5.large", 0.0, 0.0, 0.0, 0.0, 0.0)
    assert (b.local_ssd, b.network, b.development_instance, b.default, b.distributed) == (None, None, False,
                                                                                          False, False)
    k8s = CloudInstanceTypeDef.get_empty_k8s()
    assert (k8s.cloud, k8s.instance_type, str(k8s)) == ("k8s", "Medium", "Medium")


@pytest.mark.parametrize("cloud, instance_type, free", [("AWS", "t3.micro", True), ("aws", "t3.micro", False),
                                                         ("AWS", "t3.small", False)])
def test_free_tier(cloud, instance_type, free):
    assert CloudInstanceTypeDef(**{**GOOD, "cloud": cloud, "instance_type": instance_type}).is_free_tier is free


# ---------------------------------------------------------------- look-ups


def test_find_ignores_case():
    assert CloudInstances.find("aws", "T3.MICRO") is CloudInstances.instance_type_list[0]
    assert CloudInstances.get_default_local_instance_type().instance_type == "local.container"
    with pytest.raises(SystemError) as err:
        CloudInstances.find("AWS", "t3.nano")
    assert str(err.value) == "Could not find AWS t3.nano"
    with pytest.raises(TypeError, match="'cloud'"):
        CloudInstances.find(None, "t3.micro")
    with pytest.raises(TypeError, match="'instance_type'"):
        CloudInstances.find("AWS", 3)


@pytest.mark.parametrize("is_gpu, expected", [(True, "g4dn.xlarge"), ("yes", "g4dn.xlarge"), (False, "t3.micro"),
                                              (None, "t3.micro"), (0, "t3.micro")])
def test_default_instance_type(is_gpu, expected):
    assert CloudInstances.get_default_instance_type_def("AWS", is_gpu).instance_type == expected


def test_default_instance_type_of_an_unknown_cloud():
    with pytest.raises(SystemError, match="^Could not find k8s g4dn.xlarge$"):
        CloudInstances.get_default_instance_type_def("k8s", True)
    with pytest.raises(TypeError, match="'cloud'"):
        CloudInstances.get_default_instance_type_def(None, True)


def names(records):
    return [r.instance_type for r in records]


def test_filter_by_family_and_development_flag():
    popular = CloudInstances.filter(F.POPULAR)
    assert names(popular) == [ROWS[i - 1][1] for i in rows_with(F.POPULAR) if i < 66]
    with_dev = CloudInstances.filter(family=F.POPULAR, include_development_instances=True)
    assert names(with_dev) == [ROWS[i - 1][1] for i in rows_with(F.POPULAR)]
    assert names(CloudInstances.filter("Popular")) == names(popular)
    held = {id(r) for r in CloudInstances.instance_type_list}
    assert all(id(r) in held for r in popular)
    assert CloudInstances.filter(None) == []


def test_filter_by_region():
    assert names(CloudInstances.filter(F.POPULAR, "nowhere")) == ["t3.micro", "m5.large"]
    every_region = [ROWS[i][1] for i in range(69) if ROWS[i][9] == []]
    all_families = {n for f in F for n in names(CloudInstances.filter(f, "nowhere", True))}
    assert all_families == set(every_region)
    in_eu = names(CloudInstances.filter(F.MEMORY_OPTIMIZED, "eu-central-1"))
    assert in_eu == ["r5dn.24xlarge", "r5dn.metal", "x2idn.32xlarge", "x2iedn.32xlarge"]
    assert names(CloudInstances.filter(F.MEMORY_OPTIMIZED, "EU-CENTRAL-1")) == []
    with pytest.raises(TypeError, match="'region_name'"):
        CloudInstances.filter(F.POPULAR, 1)


def test_static_init_marks_development_types_by_name(restore_instance_list):
    CloudInstances.instance_type_def_list = [
        ["LOCAL", "box", 1, 1, 1, 0, None, None, [F.POPULAR], [], 0],
        ["AWS", "T3.Small", "0.2", 2, 2, 0, None, None, [F.POPULAR], [], 0],
        ["AWS", "t3.micro", 0.1, 2, 1, 0, None, None, [F.POPULAR], [], 0],
        [7, 8, 1, 1, 1, 0, None, None, [F.POPULAR], [], 0],
    ]
    CloudInstances.static_init()
    records = CloudInstances.instance_type_list
    assert [r.development_instance for r in records] == [True, True, False, False]
    assert records[1].power == 0.2 and (records[3].cloud, records[3].instance_type) == ("7", "8")


@pytest.mark.parametrize(
    "bad_row, error",
    [
        (["AWS", "x", 1, 1, 1, 0, 75, None, [], [], 0], TypeError),
        (["AWS", "x", 1, 1, 1, 0, None, None, (), [], 0], TypeError),
        (["AWS", "x", 1, 1, 1, 0, None, None, None, [], 0], TypeError),
        (["AWS", "x", "many", 1, 1, 0, None, None, [], [], 0], ValueError),
        (["AWS", "x", 1, 1, 1, 0, None, None, []], IndexError),
    ],
)
def test_failing_row_leaves_the_previous_list(bad_row, error, restore_instance_list):
    before = CloudInstances.instance_type_list
    CloudInstances.instance_type_def_list = [ROWS[0], bad_row]
    with pytest.raises(error):
        CloudInstances.static_init()
    assert CloudInstances.instance_type_list is before and len(before) == 69


def test_add_dev_instances_swaps_in_a_new_list(restore_instance_list):
    before = CloudInstances.instance_type_list
    CloudInstances.add_dev_instances()
    after = CloudInstances.instance_type_list
    assert after is not before and len(after) == len(before) == 69
    assert names(after) == names(before)
