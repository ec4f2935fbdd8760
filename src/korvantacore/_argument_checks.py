"""The check of a tool call's arguments against the tool's input schema, in a
process of its own. jsonschema's keyword checks run as long as their data
asks (a pattern that backtracks, a pairwise comparison of many items), and
one Python call can hold the interpreter for all of it; the tool server's
event loop must go on answering (a ping, the other calls). So the server
hands each check to a worker process with a time bound: the worker stops a
check that passes it, and a worker that does not answer within the bound (a
single keyword check still running) is ended, and another one started for
the next call. Its memory goes with it. At a tool's first call, the check
of its schema against the dialect's metaschema (whose refusal fails every
call) has a bound of its own; a schema too large to be checked so within it
fails every call too: it is never used unchecked. What a check keeps between
calls (the values of an "enum", the pattern sets of a "patternProperties")
belongs to the tool's schema and goes with it; a worker that runs out of
memory is replaced.

The worker reads jsonschema's `pattern` and `patternProperties` with RE2,
whose time is linear in the text, wherever RE2 reads the pattern as Python's
`re` (which jsonschema uses) does for that text (never a pattern `re` cannot
compile: that fails the check, as with `re`); Python's `re` elsewhere,
under the time bound. Nothing a schema names by URI is retrieved: the
registry of a call's check holds nothing, that of the schema's own check the
dialects' metaschemas only.

Run as a module, this file is the worker: frames of a length and a pickle
over standard input and output, between two processes of the same program;
its one argument is the server's process id, and it ends with the server."""
import asyncio
import os
import pickle
import re
import signal
import struct
import sys
import warnings

_LENGTH = struct.Struct(">Q")
# How long a new worker may take to load the check (a busy machine included).
_START_SECONDS = 60.0
# The address space a worker may take; a check that wants more fails.
_MOST_WORKER_BYTES = 4 << 30


def _writable(text):
    """The text as JSON can carry it: a lone surrogate as its escape."""
    return text.encode("utf-8", "backslashreplace").decode("utf-8")


_OUT_OF_MEMORY_TEXT = ("Input validation error: checking these arguments against the tool's input schema takes more "
                       "memory than a check may have; the call is not made")


def too_long_text(seconds):
    return ("Input validation error: checking these arguments against the tool's input schema takes too long "
            f"(more than {seconds:g} seconds); the call is not made")


# ---------------------------------------------------------------- the server's side

class _Worker:
    """A worker process and the tools whose schemas it holds."""

    def __init__(self, process):
        self.process, self.sent = process, set()

    def end(self):
        """Ends the process (reaped as the event loop learns of it); returns it."""
        if self.process.returncode is None:
            try:
                self.process.kill()
            except ProcessLookupError:
                pass
        self.process.stdin.close()
        return self.process


class ArgumentChecks:
    """The checks of one server's tools, each made by a worker process of
    its own at the time: up to `most_workers` calls are checked at once."""

    def __init__(self, seconds, most_workers=4):
        self.seconds = seconds
        self._schemas = {}   # tool -> its listed schema
        self._admitted = {}  # tool -> None (not asked yet), True, or why every call fails
        self._most_workers = most_workers
        self._slots = None   # one for each worker a call may hold
        self._idle = []      # the workers no call holds
        self._all = set()    # the workers started and not ended

    def add(self, name, schema, refusal=None):
        """`refusal`: why every call of the tool fails, known already."""
        self._schemas[name] = schema
        self._admitted[name] = refusal
        for worker in self._all:
            worker.sent.discard(name)

    async def check(self, name, arguments):
        """Raises an Exception "Input validation error: ..." for arguments the
        tool's schema refuses, or whose check fails or passes the bound."""
        if self._slots is None:
            self._slots = asyncio.Semaphore(self._most_workers)
        async with self._slots:
            worker = self._idle.pop() if self._idle else None
            if worker is None or worker.process.returncode is not None:  # ended since
                if worker is not None:
                    await self._end(worker)
                worker = await self._start()
            refusal, kept = await self._check(worker, name, arguments)
            if kept:
                self._idle.append(worker)
        if refusal is not None:
            raise Exception(_writable(refusal))

    async def close(self):
        for worker in list(self._all):
            await self._end(worker)
        self._idle.clear()

    async def _check(self, worker, name, arguments):
        """(why the arguments are refused, else None; whether the worker is kept)."""
        schema = None if name in worker.sent else self._schemas[name]
        try:
            message = pickle.dumps((name, schema, self._admitted[name], arguments, self.seconds),
                                   protocol=pickle.HIGHEST_PROTOCOL)
        except RecursionError:
            return "Input validation error: the arguments nest too deeply to be checked", True
        process = worker.process
        try:
            process.stdin.write(_LENGTH.pack(len(message)) + message)
            await process.stdin.drain()
            # The worker answers at the bound itself (at the first call, the schema's own check has
            # one too); past it, and a moment more, it is busy in one step.
            steps = 2 if self._admitted[name] is None else 1
            refusal, admitted, kept, retired = await asyncio.wait_for(_read_frame(process.stdout),
                                                                      steps * self.seconds * 1.1 + 0.5)
        except asyncio.TimeoutError:
            await self._end(worker)
            return too_long_text(self.seconds), False
        except (ConnectionError, asyncio.IncompleteReadError):
            await self._end(worker)
            return ("Input validation error: checking these arguments against the tool's input schema ended "
                    "the process that checks them; the call is not made"), False
        except asyncio.CancelledError:  # the call given up (the server ends): what the worker says is unknown
            self._end_later(worker)
            raise
        if kept:
            worker.sent.add(name)
        else:
            worker.sent.discard(name)
        if admitted is not None:
            self._admitted[name] = admitted
        if retired:  # out of memory: what it holds may not be whole, and is not used again
            await self._end(worker)
            return refusal, False
        return refusal, True

    async def _start(self):
        process = await asyncio.create_subprocess_exec(
            sys.executable, "-P", "-m", "korvantacore._argument_checks", str(os.getpid()),
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.DEVNULL)
        worker = _Worker(process)
        self._all.add(worker)
        try:
            await asyncio.wait_for(_read_frame(process.stdout), _START_SECONDS)
        except (asyncio.TimeoutError, ConnectionError, asyncio.IncompleteReadError) as exc:
            await self._end(worker)
            raise Exception("Input validation error: the process that checks a call's arguments did not "
                            f"start: {type(exc).__name__}") from None
        except asyncio.CancelledError:
            self._end_later(worker)
            raise
        return worker

    async def _end(self, worker):
        self._all.discard(worker)
        process = worker.end()
        await process.wait()
        await process.stdout.read()  # to its end: its pipe is closed then

    def _end_later(self, worker):
        self._all.discard(worker)
        worker.end()
        asyncio.ensure_future(self._end(worker))


async def _read_frame(reader):
    size = _LENGTH.unpack(await reader.readexactly(_LENGTH.size))[0]
    return pickle.loads(await reader.readexactly(size))


# ---------------------------------------------------------------- the worker's side

class _TooLong(Exception):
    """Raised in the check, wherever it is, once the call's time is up."""


class _OutOfMemory(Exception):
    """The worker ran out of memory: it answers, and ends."""


# What the keyword checks keep between the calls of the schema being
# checked (keyed by the id of a list or mapping of that schema, which keeps
# it alive): the current `_Check`'s own, so that it goes with the schema.
_held = {}


def _time_is_up(signum, frame):
    raise _TooLong()


def _key(value):
    """A hashable stand-in for a JSON value, equal for the values jsonschema
    holds equal: booleans apart from numbers, 1 equal to 1.0, a mapping's
    order ignored, NaN equal only to itself."""
    if isinstance(value, str):
        return "s", value
    if value is True or value is False:
        return "b", value
    if isinstance(value, float) and value != value:
        return "nan", id(value)
    if isinstance(value, (int, float)) or value is None:
        return "n", value
    if isinstance(value, (list, tuple)):
        return "l", tuple(_key(item) for item in value)
    if isinstance(value, dict):
        return "d", frozenset((name, _key(item)) for name, item in value.items())
    hash(value)
    return "o", value


def _linear_equality():
    """uniqueItems and enum of every dialect in time linear in their items
    (jsonschema compares pairwise), with the same errors. Set on the classes
    themselves: a check takes the class of a subschema's "$schema" as it goes."""
    from jsonschema import _keywords
    from jsonschema.exceptions import ValidationError

    def unique_items(validator, unique, instance, schema):
        if not (unique and validator.is_type(instance, "array")):
            return
        try:
            keys = set()
            for item in instance:
                key = _key(item)
                if key in keys:
                    yield ValidationError(f"{instance!r} has non-unique elements")
                    return
                keys.add(key)
        except TypeError:  # a value JSON does not have: as jsonschema does
            yield from _keywords.uniqueItems(validator, unique, instance, schema)

    def enum(validator, enums, instance, schema):
        try:
            held = _held.get(("enum", id(enums)))
            if held is None or held[0] is not enums:
                held = (enums, {_key(each) for each in enums})
                _held["enum", id(enums)] = held
            found = _key(instance) in held[1]
        except TypeError:
            yield from _keywords.enum(validator, enums, instance, schema)
            return
        if not found:
            yield ValidationError(f"{instance!r} is not one of {enums!r}")

    for cls in _dialects():
        for keyword, own, fast in [("uniqueItems", _keywords.uniqueItems, unique_items), ("enum", _keywords.enum, enum)]:
            if cls.VALIDATORS.get(keyword) is own:
                cls.VALIDATORS[keyword] = fast


class _Check:
    def __init__(self, schema, admitted, seconds):
        import referencing
        from jsonschema import validators

        self.schema, self.admitted, self.seconds = schema, admitted, seconds
        self.held = {}  # what its keyword checks keep between calls
        self.cls = validators.validator_for(schema, default=validators.Draft202012Validator)
        self.validator = self.cls(schema, registry=referencing.Registry())

    def schema_refusal(self):
        """Why the schema's own dialect refuses it, else None: its check
        against the metaschema (as jsonschema's check_schema), over the
        dialects' metaschemas only."""
        import jsonschema_specifications
        from jsonschema import validators
        from jsonschema.exceptions import SchemaError

        meta_cls = validators.validator_for(self.cls.META_SCHEMA, default=self.cls)
        meta = meta_cls(self.cls.META_SCHEMA, format_checker=meta_cls.FORMAT_CHECKER,
                        registry=jsonschema_specifications.REGISTRY)
        for error in meta.iter_errors(self.schema):
            return f"Input validation error: {SchemaError.create_from(error)}"
        return None

    def run(self, arguments, bounded):
        """(why the arguments are refused, else None; what is now known of
        the schema's admission, else None). The schema's check, at the first
        call, and that of the arguments each run as `bounded` runs them."""
        import referencing.exceptions
        from jsonschema.exceptions import best_match

        global _held
        told = None
        _held = self.held
        try:
            if self.admitted is None:
                try:
                    refusal = bounded(self.schema_refusal)
                except _TooLong:  # never used unchecked
                    refusal = ("Input validation error: the tool's input schema could not be checked against its "
                               f"dialect within {self.seconds:g} seconds; the tool's calls are not made")
                self.admitted = told = True if refusal is None else refusal
            if self.admitted is not True:
                return self.admitted, told
            error = bounded(lambda: best_match(self.validator.iter_errors(arguments)))
        except _TooLong:
            return _TooLong, told
        except RecursionError:
            return "Input validation error: the arguments nest too deeply to be checked", told
        except referencing.exceptions.Unresolvable as exc:
            return f"Input validation error: {exc}", told
        except MemoryError:
            return _OutOfMemory, told
        except Exception as exc:  # a keyword check that fails on a value (a number past a float's range)
            return (f"Input validation error: these arguments could not be checked against the tool's input "
                    f"schema: {type(exc).__name__}: {exc}"), told
        finally:
            _held = {}
        return (None if error is None else f"Input validation error: {error.message}"), told


# RE2 reads a pattern as Python's re does when it holds none of the
# constructs the two read apart: classes of their own ("[[:alpha:]]"), "{,n}",
# an escaped digit (a back reference or an octal), "\b" in a class (here:
# "\b" or "\B" in a pattern with a class at all). The
# class escapes ("\d", "\w", "\s", "\b" and their opposites) and "(?i)" agree
# on ASCII texts without the control characters Python's "\s" adds, and "$"
# on a text that does not end with a newline (Python's also matches before it).
_RE2_APART = re.compile(r"\[[:=.]|\{,|\\[0-9]")
_CLASS_ESCAPE = re.compile(r"\\[dDwWsSbB]|\(\?[a-zA-Z]*i")
_PYTHON_SPACES = re.compile("[\x0b\x1c-\x1f]")


class _Pattern:
    __slots__ = ("compiled", "by_text", "dollar")

    def __init__(self, compiled, by_text, dollar):
        self.compiled, self.by_text, self.dollar = compiled, by_text, dollar


# The patterns whose reading by RE2 is kept: at most so many, and holding so
# much in all. What a compiled pattern holds grows as it searches (RE2's
# automata cache the states they meet) up to the memory RE2 is given for it,
# so each kept pattern counts as that budget, beside its text: short
# patterns that meet many states would otherwise keep gigabytes in a worker.
_MOST_KEPT_PATTERNS = 10000
_PATTERN_MEMORY = 2 << 20
_MOST_KEPT_PATTERN_BYTES = 256 << 20
_kept_pattern_bytes = 0


def _re2_pattern(pattern, cache={}):
    """`pattern` as RE2 reads it with its conditions on the text, else None
    (also for a pattern Python's re cannot compile: re's search tells why)."""
    global _kept_pattern_bytes
    found = cache.get(pattern, False)
    if found is not False:
        return found
    found = None
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            re.compile(pattern)
    except (re.error, RecursionError, OverflowError):
        return None
    try:
        import re2
    except ImportError:
        re2 = None
    boundary_in_class = ("\\b" in pattern or "\\B" in pattern) and "[" in pattern
    if re2 is not None and pattern.isascii() and not boundary_in_class and not _RE2_APART.search(pattern):
        options = re2.Options()
        options.log_errors = False
        options.max_mem = _PATTERN_MEMORY
        try:
            found = _Pattern(re2.compile(pattern, options), bool(_CLASS_ESCAPE.search(pattern)), "$" in pattern)
        except Exception:  # a construct RE2 does not have (back references, look-around), or too large for it
            found = None
    held = len(pattern) + (_PATTERN_MEMORY if found is not None else 0)
    if held <= _MOST_KEPT_PATTERN_BYTES:
        if len(cache) >= _MOST_KEPT_PATTERNS or _kept_pattern_bytes + held > _MOST_KEPT_PATTERN_BYTES:
            cache.clear()
            _kept_pattern_bytes = 0
        cache[pattern] = found
        _kept_pattern_bytes += held
    return found


def _agrees(by_text, dollar, text):
    """Whether RE2 finds what re finds in `text`, for a pattern RE2 reads
    as re does, with (`by_text`) class escapes or "(?i)" and (`dollar`) a "$"."""
    # Python's "\B" finds nothing in an empty text, RE2's finds its one place.
    return bool(text) and not (dollar and text.endswith("\n")) and (
        text.isascii() and not (by_text and _PYTHON_SPACES.search(text))
        or not by_text and not _has_surrogate(text))


def _search(pattern, text, flags=0):
    if not flags and type(pattern) is str and type(text) is str:
        found = _re2_pattern(pattern)
        if found is not None and _agrees(found.by_text, found.dollar, text):
            return found.compiled.search(text)
    return re.search(pattern, text, flags)


class _PatternSet:
    """The patterns of a "patternProperties", searched in a text at once:
    one RE2 set for those it reads alike with the same conditions on the
    text, re for the others."""

    def __init__(self, patterns):
        import re2

        options = re2.Options()
        options.log_errors = False
        self.patterns = patterns
        self.alone = []   # the indexes of the patterns searched one by one
        self.groups = {}  # (by_text, dollar) -> (an RE2 set, the indexes of its patterns)
        for i, pattern in enumerate(patterns):
            found = _re2_pattern(pattern) if type(pattern) is str else None
            if found is None:
                self.alone.append(i)
                continue
            group = self.groups.get((found.by_text, found.dollar))
            if group is None:
                group = self.groups[found.by_text, found.dollar] = (re2.Set.SearchSet(options), [])
            try:
                group[0].Add(pattern)
                group[1].append(i)
            except Exception:
                self.alone.append(i)
        for key, (patterns_set, indexes) in list(self.groups.items()):
            try:
                patterns_set.Compile()
            except Exception:  # past RE2's memory for a set
                del self.groups[key]
                self.alone.extend(indexes)
        self.alone.sort()

    def names_by_pattern(self, names):
        """For each pattern, the names it is found in, in their order."""
        found = [[] for _ in self.patterns]
        for name in names:
            if type(name) is not str:
                for i, pattern in enumerate(self.patterns):
                    if re.search(pattern, name):
                        found[i].append(name)
                continue
            for (by_text, dollar), (patterns_set, indexes) in self.groups.items():
                if _agrees(by_text, dollar, name):
                    for n in patterns_set.Match(name) or ():
                        found[indexes[n]].append(name)
                else:
                    for i in indexes:
                        if re.search(self.patterns[i], name):
                            found[i].append(name)
            for i in self.alone:
                if re.search(self.patterns[i], name):
                    found[i].append(name)
        return found


def _has_surrogate(text):
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return True
    return False


class _Patterns:
    """re for jsonschema's keyword checks, whose searches go to RE2 where it agrees."""
    search = staticmethod(_search)

    def __getattr__(self, name):
        return getattr(re, name)


def _use_re2():
    from jsonschema import _keywords, _legacy_keywords, _utils

    for module in (_keywords, _legacy_keywords, _utils):
        if getattr(module, "re", None) is re:
            module.re = _Patterns()
    try:
        import re2  # noqa: F401
    except ImportError:
        return
    def pattern_properties(validator, patterns, instance, schema):
        """jsonschema's own, each name searched for all patterns at once."""
        if not validator.is_type(instance, "object"):
            return
        held = _held.get(("patterns", id(patterns)))
        if held is None or held[0] is not patterns:
            held = (patterns, _PatternSet(list(patterns)))
            _held["patterns", id(patterns)] = held
        for (pattern, subschema), names in zip(patterns.items(), held[1].names_by_pattern(instance)):
            for name in names:
                yield from validator.descend(instance[name], subschema, path=name, schema_path=pattern)

    for cls in _dialects():
        if cls.VALIDATORS.get("patternProperties") is _keywords.patternProperties:
            cls.VALIDATORS["patternProperties"] = pattern_properties


def _dialects():
    from jsonschema import validators

    return [getattr(validators, name) for name in dir(validators)
            if name.startswith("Draft") and name.endswith("Validator")]


def _end_with(server):
    """Ends this worker when the server process ends, however it ends: the end of its pipe is not seen while
    one step of a check holds the interpreter, a parent-death signal (where the system has one) is."""
    if sys.platform.startswith("linux"):
        try:
            import ctypes

            ctypes.CDLL(None).prctl(1, int(signal.SIGKILL))  # PR_SET_PDEATHSIG
        except (OSError, AttributeError):
            pass
    if server is not None and os.getppid() != server:
        os._exit(1)  # the server ended before the signal was set


def _serve(server=None):
    import faulthandler

    _end_with(server)
    feed = sys.stdin.buffer
    answers = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)  # whatever else writes to standard output goes where standard error does
    try:
        import resource

        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        most = _MOST_WORKER_BYTES if hard == resource.RLIM_INFINITY else min(hard, _MOST_WORKER_BYTES)
        if soft == resource.RLIM_INFINITY or soft > most:
            resource.setrlimit(resource.RLIMIT_AS, (most, hard))
    except (ImportError, ValueError, OSError):
        pass
    _use_re2()
    _linear_equality()
    checks = {}

    def answer(value):
        data = pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL)
        answers.write(_LENGTH.pack(len(data)) + data)
        answers.flush()

    timer = getattr(signal, "setitimer", None)
    if timer is not None:
        signal.signal(signal.SIGALRM, _time_is_up)
    answer("ready")
    while True:
        head = feed.read(_LENGTH.size)
        if len(head) < _LENGTH.size:
            return  # the server has ended
        name, schema, admitted, arguments, seconds = pickle.loads(feed.read(_LENGTH.unpack(head)[0]))
        # A step of the check in C (a pattern that backtracks) runs on past the bound: the server
        # ends this process then, and should the server be gone, this watch ends it all the same.
        faulthandler.dump_traceback_later(seconds * 4 + 5, exit=True)

        def bounded(step):
            try:
                if timer is not None:
                    timer(signal.ITIMER_REAL, seconds)
                return step()
            finally:
                if timer is not None:
                    timer(signal.ITIMER_REAL, 0)

        try:
            if schema is not None:
                checks[name] = _Check(schema, admitted, seconds)
            reply = checks[name].run(arguments, bounded)
        except _TooLong:  # up between a step's end and the timer's
            reply = _TooLong, None
        except MemoryError:
            reply = _OutOfMemory, None
        except Exception as exc:
            reply = f"Input validation error: the tool's input schema cannot be used: {exc}", None
        finally:
            faulthandler.cancel_dump_traceback_later()
        if reply[0] is _TooLong:
            # What the check left half made (a cache) goes with it.
            checks.pop(name, None)
            reply = too_long_text(seconds), reply[1]
        if reply[0] is _OutOfMemory:
            checks.clear()
            answer((_OUT_OF_MEMORY_TEXT, reply[1], False, True))
            return  # ended: the server starts another worker
        answer((*reply, name in checks, False))


if __name__ == "__main__":
    _serve(int(sys.argv[1]) if len(sys.argv) > 1 else None)
