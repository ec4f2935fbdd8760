"""The metadata client's cache and cached lookups beside Python twins.

1. `_MetadataCache` set+get at max_size 1,000 over 2,000 rotating keys (so
   every other set evicts), for 10^4, 10^5 and 10^6 operations, beside the same
   cache written in Python over a dict and over an OrderedDict.
2. 100,000 awaited `metadata.get_table_async` calls answered from the cache,
   beside a Python coroutine doing the same steps (debug lines, name check,
   fqn, cache read).

Time per operation (best of 3); ratios printed (ours / twin).

    python bench/bench_lineage_kit.py
"""
import asyncio
import logging
import time
from collections import OrderedDict
from time import monotonic


class DictCache:
    def __init__(self, ttl_seconds, max_size):
        self.ttl, self.max_size, self._cache = ttl_seconds, max_size, {}

    def get(self, key):
        if self.ttl <= 0 or self.max_size <= 0:
            return None
        entry = self._cache.get(key)
        if entry is None:
            return None
        if monotonic() < entry[1]:
            return entry[0]
        del self._cache[key]
        return None

    def set(self, key, value):
        if self.ttl <= 0 or self.max_size <= 0:
            return
        if len(self._cache) >= self.max_size and key not in self._cache:
            del self._cache[next(iter(self._cache))]
        self._cache[key] = (value, monotonic() + self.ttl)


class OrderedCache(DictCache):
    def __init__(self, ttl_seconds, max_size):
        super().__init__(ttl_seconds, max_size)
        self._cache = OrderedDict()

    def set(self, key, value):
        if self.ttl <= 0 or self.max_size <= 0:
            return
        if len(self._cache) >= self.max_size and key not in self._cache:
            self._cache.popitem(last=False)
        self._cache[key] = (value, monotonic() + self.ttl)


def cache_run(cls, n, keys):
    c = cls(60, 1000)
    nk = len(keys)
    t0 = time.perf_counter()
    for i in range(n // 2):
        k = keys[i % nk]
        c.set(k, i)
        c.get(k)
    return time.perf_counter() - t0


def best(fn, repeat=3):
    return min(fn() for _ in range(repeat))


class PyHelper:
    logger = logging.getLogger("korvanta.core.metadata")
    catalog_service_map = {"sales": "pg"}
    _table_cache = DictCache(60, 1000)

    @classmethod
    async def get_table_async(cls, table_name, get_column_meta=True):
        if type(table_name) is not str:
            raise TypeError("table_name")
        cls.logger.debug("Getting table metadata of '" + table_name + "'. " + ("" if get_column_meta else
                                                                               "Not loading columns"))
        if table_name.count(".") < 2:
            raise ValueError("Invalid table name format")
        fqn = table_name
        if table_name.count(".") == 2:
            service = cls.catalog_service_map.get(table_name.split(".", 1)[0])
            if not service:
                raise LookupError(table_name)
            fqn = str(service) + "." + table_name
        cached = cls._table_cache.get(fqn)
        if cached is not None:
            cls.logger.debug("Using cached table meta for '" + fqn + "'")
            return cached


def lookups(fn, n):
    async def main():
        t0 = time.perf_counter()
        for _ in range(n):
            await fn("sales.public.orders")
        return time.perf_counter() - t0

    return asyncio.run(main())


def main():
    import korvantacore.lineage_kit as lk

    keys = [f"svc.cat.schema.table_{i}" for i in range(2000)]
    print("1. cache set+get, max_size 1000, 2000 rotating keys (ns per operation)")
    print(f"{'ops':>9} {'ours':>8} {'dict':>8} {'odict':>8} {'ours/dict':>10} {'ours/odict':>11}")
    for n in (10**4, 10**5, 10**6):
        ours = best(lambda: cache_run(lk._MetadataCache, n, keys)) / n * 1e9
        d = best(lambda: cache_run(DictCache, n, keys)) / n * 1e9
        o = best(lambda: cache_run(OrderedCache, n, keys)) / n * 1e9
        print(f"{n:>9} {ours:>8.0f} {d:>8.0f} {o:>8.0f} {ours / d:>10.2f} {ours / o:>11.2f}")

    n = 100_000
    lk.metadata.initialize(catalog_service_map={"sales": "pg"})
    lk._MetadataHelper._table_cache.set("pg.sales.public.orders", lk.TableMeta(name="orders"))
    PyHelper._table_cache.set("pg.sales.public.orders", object())
    ours = best(lambda: lookups(lk.metadata.get_table_async, n)) / n * 1e9
    twin = best(lambda: lookups(PyHelper.get_table_async, n)) / n * 1e9
    print(f"\n2. {n:,} awaited cached get_table_async: ours {ours:.0f} ns, Python twin {twin:.0f} ns, "
          f"ratio {ours / twin:.2f}")


if __name__ == "__main__":
    main()
