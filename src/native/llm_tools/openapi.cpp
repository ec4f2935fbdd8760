// OpenAPISpecHelper: from an app API address and its OpenAPI document to
// agent tool records. This unit holds the class itself, the document loader
// with its process-wide cache, the address operations, the reference
// expansion and the tool records; openapi_meta.cpp holds the endpoint
// metadata and the "x-kvt-" extensions.
//
// The cache is a dict on the class, keyed by the document's address and a
// digest of the token it was fetched with. Each lookup and each store runs
// under the GIL as one step; the request between them does not hold it.
#include "native/llm_tools/llm_tools.h"

#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

namespace kvt::llm_tools {

namespace {

// Values one reference expansion may produce before it fails: a document
// whose references fan out cannot make a schema without end.
constexpr size_t kMaxExpandedValues = 100000;
// Values the expansions of one tool listing may produce together: paths that
// share a wide schema each stay under the limit above, their sum must too.
constexpr size_t kMaxDocumentValues = 1000000;
// The same two bounds for the text the expansions copy (keys and texts,
// counted in characters): one long text shared by many references makes
// few values but a great deal of text.
constexpr size_t kMaxExpandedText = 10000000;
constexpr size_t kMaxDocumentText = 50000000;
// Levels an expanded schema may nest, whatever the interpreter's recursion limit.
constexpr int kMaxDepth = 500;
// Characters of a response schema's display form a description may embed.
constexpr size_t kMaxSchemaText = 1000000;

const char *const kExampleApiUrl = "https://region.korvanta.ai/apps/my-app/api/my-endpoint/";
const char *const kExampleHost = "https://region.korvanta.ai";

// ---------------------------------------------------------------- addresses

// A version segment: "v" or "V" followed by a decimal digit.
bool is_version(nb::handle segment) {
    if (PyUnicode_GET_LENGTH(segment.ptr()) < 2) return false;
    Py_UCS4 first = PyUnicode_READ_CHAR(segment.ptr(), 0);
    return (first == 'v' || first == 'V') && Py_UNICODE_ISDECIMAL(PyUnicode_READ_CHAR(segment.ptr(), 1));
}

struct Address {
    nb::object parts;    // the urlsplit result
    nb::list segments = new_list();  // the path's non-empty segments
    Py_ssize_t api = -1; // index of the first "api" segment
};

Address split_address(nb::handle api_url) {
    Address a;
    a.parts = kit::import("urllib.parse").attr("urlsplit")(api_url);
    for (nb::handle piece : a.parts.attr("path").attr("split")("/"))
        if (PyUnicode_GET_LENGTH(piece.ptr()) > 0) a.segments.append(piece);
    for (size_t i = 0; i < a.segments.size(); ++i)
        if (kit::equals(a.segments[i], KIT_NAME("api"))) {
            a.api = (Py_ssize_t)i;
            break;
        }
    return a;
}

nb::object joined(const nb::list &segments, size_t from, size_t to) {
    nb::list part = new_list();
    for (size_t i = from; i < to; ++i) part.append(segments[i]);
    return nb::str("/").attr("join")(part);
}

nb::object endpoint_of(const Address &a) {
    size_t from = 0;
    if (a.api >= 0) {
        from = (size_t)a.api + 1;
        if (from < a.segments.size() && is_version(a.segments[from])) ++from;
    }
    return kit::concat({KIT_NAME("/"), joined(a.segments, from, a.segments.size()), KIT_NAME("/")});
}

nb::object parse_api_structure(nb::handle api_url) {
    kit::require_str(api_url, "api_url");
    Address a = split_address(api_url);
    nb::object scheme = a.parts.attr("scheme"), netloc = a.parts.attr("netloc");
    nb::object base = kit::truthy(scheme) && kit::truthy(netloc) ? kit::concat({scheme, KIT_NAME("://"), netloc})
                                                                  : nb::str("");
    if (a.api < 0)
        kit::raise(PyExc_ValueError,
                   kit::concat({KIT_NAME("The provided URL '"), api_url,
                                nb::str("' does not contain an 'api' segment. E.g. "), nb::str(kExampleApiUrl)}));
    if (a.api < 2)
        kit::raise(PyExc_ValueError,
                   kit::concat({KIT_NAME("Could not detect app prefix for App URL '"), api_url, KIT_NAME("'")}));
    size_t api = (size_t)a.api;
    nb::object version = nb::str(""), name = nb::str("");
    if (api + 1 < a.segments.size()) {
        nb::object next = a.segments[api + 1];
        if (is_version(next)) {
            version = next;
            if (api + 2 < a.segments.size()) name = a.segments[api + 2];
        } else {
            name = next;
        }
    }
    nb::dict s = new_dict();
    s[KIT_NAME("base_url")] = base;
    s[KIT_NAME("prefix")] = joined(a.segments, 0, api - 1);
    s[KIT_NAME("app")] = a.segments[api - 1];
    s[KIT_NAME("api_version")] = version;
    s[KIT_NAME("api_name")] = name;
    return s;
}

nb::object get_endpoint_from_url(nb::handle api_url) {
    kit::require_str(api_url, "api_url");
    return endpoint_of(split_address(api_url));
}

nb::object parse_spec(nb::handle spec_str) {
    kit::require_str(spec_str, "spec_str");
    nb::object value;
    try {
        value = LT_GLOBAL("json").attr("loads")(spec_str);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return new_dict();
    }
    if (value.is_none() || PyDict_Check(value.ptr())) return value;
    return new_dict();
}

// ---------------------------------------------------------------- documents

// The cache key's token part: a digest, so the cache never holds a token.
nb::object token_digest(nb::handle token) {
    if (token.is_none() || PyUnicode_GET_LENGTH(token.ptr()) == 0) return nb::str("");
    nb::object data = token.attr("encode")("utf-8");
    return kit::import("hashlib").attr("sha256")(data).attr("hexdigest")();
}

// The document's GET, with httpx on an event loop of its own: cancelled at the
// deadline, the whole exchange ends then, however slowly the server trickles
// its reply (a time-out per read lets one byte every few seconds hold the
// caller without end). The loop runs on a daemon thread of its own, since the
// caller's thread may be running one; the caller waits for that thread only
// until the deadline too, as a name lookup in progress cannot be cancelled.
// The loop makes its name lookups on that same thread instead of in asyncio's
// default executor, whose worker (and the thread that waits for it when the
// loop closes) would outlive an abandoned call and hold the interpreter open
// until the lookup ends: an abandoned call leaves this one thread alone,
// which ends with its lookup and never keeps the process from exiting.

// socket.getaddrinfo, looked up at each call, as the loop's own getaddrinfo.
kit::Coro lookup_here(nb::args args, nb::kwargs kwargs) {
    co_return kit::import("socket").attr("getaddrinfo")(*args, **kwargs);
}

kit::Coro fetch_document(nb::object url, nb::object headers) {
    nb::object client, response, error;
    try {
        nb::setattr(kit::import("asyncio").attr("get_running_loop")(), KIT_NAME("getaddrinfo"),
                    nb::cpp_function([](nb::args args, nb::kwargs kwargs) {
                        return kit::coroutine(lookup_here(std::move(args), std::move(kwargs)), "getaddrinfo");
                    }, nb::name("getaddrinfo")));
        client = kit::import("httpx").attr("AsyncClient")("follow_redirects"_a = true, "timeout"_a = nb::none());
        nb::object getting = client.attr("get")(url, "headers"_a = headers);
        response = co_await kit::await(getting);
    } catch (...) {
        error = kit::exception_in_flight();
    }
    if (client.is_valid()) {
        try {
            nb::object closing = client.attr("aclose")();
            co_await kit::await(closing);
        } catch (...) {
            if (!error.is_valid()) error = kit::exception_in_flight();
        }
    }
    if (error.is_valid()) kit::raise_exception(error);
    co_return response;
}

// Runs `bounded` on a new event loop of the calling thread; its outcome, a
// value or an error, is set on the future `done`.
void run_to(nb::handle done, nb::handle bounded) {
    nb::object outcome;
    try {
        outcome = kit::import("asyncio").attr("run")(bounded);
    } catch (...) {
        done.attr("set_exception")(kit::exception_in_flight());
        return;
    }
    done.attr("set_result")(outcome);
}

nb::object fetch_within(nb::handle url, nb::handle headers, nb::handle seconds) {
    nb::object asyncio = kit::import("asyncio");
    nb::object bounded = asyncio.attr("wait_for")(
        kit::coroutine(fetch_document(nb::borrow(url), nb::borrow(headers)), "fetch_document"), seconds);
    nb::object futures = kit::import("concurrent.futures");
    nb::object done = futures.attr("Future")();
    nb::object run = nb::cpp_function([done, bounded]() { run_to(done, bounded); }, nb::name("fetch_document"));
    kit::import("threading")
        .attr("Thread")("target"_a = run, "name"_a = "openapi-document", "daemon"_a = true)
        .attr("start")();
    nb::object outcome;
    try {
        outcome = done.attr("result")(seconds);
    } catch (...) {
        outcome = kit::exception_in_flight();
    }
    if (!kit::is_instance(outcome, nb::handle(PyExc_BaseException))) return outcome;
    if (kit::is_instance(outcome, asyncio.attr("TimeoutError")) ||
        kit::is_instance(outcome, futures.attr("TimeoutError")))
        kit::raise_from(PyExc_TimeoutError,
                        kit::concat_str({nb::str("The OpenAPI document at '"), url,
                                         nb::str("' did not arrive within "), seconds, nb::str(" seconds")}),
                        outcome);
    kit::raise_exception(outcome);
}

nb::object load_spec_online(nb::handle cls, nb::handle api_url, nb::handle api_token) {
    kit::require_str(api_url, "api_url");
    kit::require_str(api_token, "api_token", true);
    nb::object structure = cls.attr("parse_api_structure")(api_url);
    nb::object version = structure[KIT_NAME("api_version")];
    nb::object path = kit::concat({structure[KIT_NAME("prefix")], KIT_NAME("/"), structure[KIT_NAME("app")],
                                   KIT_NAME("/api/")});
    if (kit::truthy(version)) path = kit::concat({path, version, KIT_NAME("/")});
    path = kit::concat({path, KIT_NAME("openapi.json")});
    nb::object spec_url = kit::import("urllib.parse")
                              .attr("urljoin")(kit::concat({structure[KIT_NAME("base_url")], KIT_NAME("/")}), path);
    nb::object now = LT_GLOBAL("time").attr("time")();
    nb::object cache = nb::getattr(cls, KIT_NAME("_cache"));
    nb::object key = nb::make_tuple(spec_url, token_digest(api_token));
    PyObject *entry = PyDict_GetItemWithError(cache.ptr(), key.ptr());
    if (!entry && PyErr_Occurred()) throw nb::python_error();
    if (entry) {
        nb::object held = nb::borrow(entry);
        nb::object age = now - held[0];
        if (PyObject_RichCompareBool(age.ptr(), nb::getattr(cls, KIT_NAME("CACHE_EXPIRATION")).ptr(), Py_LT) == 1)
            return nb::make_tuple(structure, held[1]);
    }
    nb::dict headers = new_dict();
    if (!api_token.is_none() && PyUnicode_GET_LENGTH(api_token.ptr()) > 0)
        headers[KIT_NAME("Authorization")] = kit::concat({KIT_NAME("Bearer "), api_token});
    nb::object response = fetch_within(spec_url, headers, LT_GLOBAL("_SPEC_TIMEOUT_SEC"));
    // httpx's check also refuses a redirect left unfollowed; only 400 to 599 fail here.
    long status = nb::cast<long>(response.attr("status_code"));
    if (status >= 400 && status <= 599) response.attr("raise_for_status")();
    nb::object doc = response.attr("json")();
    if (!doc.is_none() && !PyDict_Check(doc.ptr()))
        kit::raise(PyExc_TypeError,
                   kit::concat_str({nb::str("The OpenAPI document at '"), spec_url, nb::str("' is a JSON "),
                                    nb::str(Py_TYPE(doc.ptr())->tp_name), nb::str(", not an object")}));
    if (PyDict_SetItem(cache.ptr(), key.ptr(), nb::make_tuple(now, doc).ptr()) < 0) throw nb::python_error();
    return nb::make_tuple(structure, doc);
}

// ---------------------------------------------------------------- tool listings

void set_item(nb::handle d, nb::handle key, nb::handle value) {
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}


// The paths of a document as the endpoint lookup scans them, indexed once for
// a listing, which asks for every path: a scan for each would take time in the
// square of their number. A key's normal form ends with an endpoint's exactly
// when its "/"-separated segments end with the endpoint's, so the ends are a
// trie of segments taken from the last.
struct PathIndex {
    PyObject *paths;                     // borrowed: the document holds it
    std::vector<PyObject *> items;       // the text keys' values, in order
    nb::dict equal = new_dict();         // normal form -> first position of that form with a non-empty item
    nb::dict children = new_dict();      // (node, segment) -> node; node 0 is the root
    std::vector<size_t> first{SIZE_MAX}; // by node: the first position whose form ends there

    static constexpr size_t kNone = SIZE_MAX;

    // A normal form's segments between its first and its last "/".
    static nb::object segments(nb::handle norm) {
        if (PyUnicode_GET_LENGTH(norm.ptr()) <= 1) return new_list();
        return slice_of(norm, 1, PyUnicode_GET_LENGTH(norm.ptr()) - 1).attr("split")(KIT_NAME("/"));
    }

    explicit PathIndex(nb::handle mapping) : paths(mapping.ptr()) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(paths, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) continue;
            size_t at = items.size();
            items.push_back(value);
            nb::object norm = normalize_endpoint(key);
            nb::object position = nb::steal(PyLong_FromSize_t(at));
            if (!position.is_valid()) throw nb::python_error();
            if (kit::truthy(value) && !PyDict_SetDefault(equal.ptr(), norm.ptr(), position.ptr()))
                throw nb::python_error();
            size_t node = 0;
            if (first[0] == kNone) first[0] = at;
            nb::list parts = nb::borrow<nb::list>(segments(norm));
            for (Py_ssize_t i = (Py_ssize_t)parts.size() - 1; i >= 0; --i) {
                nb::object edge = nb::make_tuple(node, parts[(size_t)i]);
                PyObject *child = PyDict_GetItemWithError(children.ptr(), edge.ptr());
                if (!child && PyErr_Occurred()) throw nb::python_error();
                if (child) {
                    node = PyLong_AsSize_t(child);
                } else {
                    node = first.size();
                    first.push_back(at);
                    nb::object made = nb::steal(PyLong_FromSize_t(node));
                    if (!made.is_valid()) throw nb::python_error();
                    set_item(children, edge, made);
                }
            }
        }
    }

    // The value of the first key of normal form `norm` with a non-empty item,
    // else of the first key whose normal form ends with `norm`; or nullptr.
    PyObject *find(nb::handle norm) {
        PyObject *at = PyDict_GetItemWithError(equal.ptr(), norm.ptr());
        if (!at && PyErr_Occurred()) throw nb::python_error();
        if (at) return items[PyLong_AsSize_t(at)];
        size_t node = 0;
        nb::list parts = nb::borrow<nb::list>(segments(norm));
        for (Py_ssize_t i = (Py_ssize_t)parts.size() - 1; i >= 0; --i) {
            nb::object edge = nb::make_tuple(node, parts[(size_t)i]);
            PyObject *child = PyDict_GetItemWithError(children.ptr(), edge.ptr());
            if (!child && PyErr_Occurred()) throw nb::python_error();
            if (!child) return nullptr;
            node = PyLong_AsSize_t(child);
        }
        return first[node] == kNone ? nullptr : items[first[node]];
    }
};

// What one listing of a document's tools may spend, summed over every path,
// with its path index and app metadata made once; active on its thread for
// the listing's length.
struct DocumentBudget {
    PyObject *root;
    size_t values = 0, text = 0, records = 0;
    std::unique_ptr<PathIndex> index;
    nb::object app_meta;
    DocumentBudget *outer;
    static thread_local DocumentBudget *active;

    explicit DocumentBudget(nb::handle doc) : root(doc.ptr()), outer(active) { active = this; }
    ~DocumentBudget() { active = outer; }
    DocumentBudget(const DocumentBudget &) = delete;
    DocumentBudget &operator=(const DocumentBudget &) = delete;

    static DocumentBudget *of(nb::handle doc) {
        return active && active->root == doc.ptr() ? active : nullptr;
    }

    void charge(size_t more_values, size_t more_text) {
        values += more_values;
        text += more_text;
        if (values > kMaxDocumentValues)
            kit::raise(PyExc_ValueError,
                       kit::concat_str({nb::str("The document's references expand to more than "),
                                        nb::int_(kMaxDocumentValues), nb::str(" values over all its paths")}));
        if (text > kMaxDocumentText)
            kit::raise(PyExc_ValueError,
                       kit::concat_str({nb::str("The document's references expand to more than "),
                                        nb::int_(kMaxDocumentText), nb::str(" characters over all its paths")}));
    }

    // Values the records copy from one operation or the app's information:
    // paths that find one operation each copy it.
    void charge_records(size_t more) {
        records += more;
        if (records > kMaxDocumentValues)
            kit::raise(PyExc_ValueError,
                       kit::concat_str({nb::str("The document's tool records copy more than "),
                                        nb::int_(kMaxDocumentValues), nb::str(" values over all its paths")}));
    }
};
thread_local DocumentBudget *DocumentBudget::active = nullptr;

// ---------------------------------------------------------------- references

// A reference as the expansion's own messages show it: a long one cut short,
// so that a message stays small whatever the document holds.
nb::object shown_ref(nb::handle ref) {
    constexpr Py_ssize_t kShown = 200;
    if (!PyUnicode_Check(ref.ptr()) || PyUnicode_GET_LENGTH(ref.ptr()) <= kShown) return nb::borrow(ref);
    return kit::concat({slice_of(ref, 0, kShown), KIT_NAME("...")});
}

// The mapping `ref` names inside `root`, or nullptr (borrowed) when it names
// none; with `raise_errors` the reason is raised instead (and only then made).
// `steps`, when given, receives the number of keys walked.
PyObject *lookup_ref(nb::handle ref, nb::handle root, bool raise_errors, size_t *steps = nullptr) {
    auto fail = [&](PyObject *type, auto &&message) -> PyObject * {
        if (raise_errors) kit::raise(type, message());
        return nullptr;
    };
    if (!PyUnicode_Check(ref.ptr())) return fail(PyExc_TypeError, [] { return nb::str("A reference must be a str"); });
    if (!has_prefix(ref, KIT_NAME("#/")))
        return fail(PyExc_ValueError, [] { return nb::str("Only local refs are supported"); });
    nb::object keys = ref.attr("lstrip")(KIT_NAME("#/")).attr("split")(KIT_NAME("/"));
    if (steps) *steps = nb::len(keys);
    PyObject *current = root.ptr();
    for (nb::handle key : keys) {
        if (!PyDict_Check(current))
            return fail(PyExc_TypeError, [&] {
                return kit::concat_str({nb::str("Reference "), ref, nb::str(" passes through a "),
                                        nb::str(Py_TYPE(current)->tp_name), nb::str(", not an object")});
            });
        PyObject *next = PyDict_GetItemWithError(current, key.ptr());
        if (!next && PyErr_Occurred()) throw nb::python_error();
        if (!next || next == Py_None)
            return fail(PyExc_ValueError,
                        [&] { return kit::concat({KIT_NAME("Reference "), ref, nb::str(" could not be resolved")}); });
        current = next;
    }
    if (!PyDict_Check(current))
        return fail(PyExc_TypeError, [&] {
            return kit::concat_str({nb::str("Reference "), ref, nb::str(" names a "),
                                    nb::str(Py_TYPE(current)->tp_name), nb::str(", not an object")});
        });
    return current;
}

bool is_ref_key(PyObject *key) {
    return PyUnicode_Check(key) && PyUnicode_Compare(key, KIT_NAME("$ref").ptr()) == 0;
}

size_t text_len(PyObject *value) { return PyUnicode_Check(value) ? (size_t)PyUnicode_GET_LENGTH(value) : 0; }

[[noreturn]] void too_deep() {
    kit::raise(PyExc_ValueError,
               kit::concat_str({nb::str("The schema nests deeper than "), nb::int_(kMaxDepth), nb::str(" levels")}));
}

// A reference on the way from the schema's top to a value. The values a
// target brings in are walked with its reference on their way, the
// reference object's siblings with the way of the object itself: a
// reference met again on its own way is a real cycle.
struct RefHop {
    nb::object ref;
    size_t id;  // equal reference texts share one
    const RefHop *up;
};

// One entry of a mapping being expanded, with the way it was reached by.
struct Entry {
    nb::object key, value;
    const RefHop *way;
};

// One expansion: the values and the characters of text made inside
// references so far, and the document's budget when a listing is under way.
// The walk's depth has a bound of its own, whatever the interpreter's
// recursion limit: the C stack is the walk's.
struct Expansion {
    static constexpr size_t kNoId = SIZE_MAX;

    nb::handle root;
    size_t made = 0, text = 0;
    int depth = 0;
    DocumentBudget *budget = nullptr;
    // Each reference text is looked up once: known by its object, then by its value.
    std::unordered_map<PyObject *, size_t> by_object;
    std::vector<nb::object> held;  // the objects by_object is keyed by
    nb::dict by_value = new_dict();
    std::vector<PyObject *> targets;  // by id: borrowed from the root, nullptr when unresolvable

    Expansion(nb::handle schema, nb::handle given_root) : root(given_root.is_none() ? schema : given_root) {
        budget = DocumentBudget::of(root);
    }

    // `values` more units of work and `chars` more characters of text reached by `way`.
    void count(const RefHop *way, size_t values, size_t chars = 0) {
        if (way) {
            made += values;
            text += chars;
            if (made > kMaxExpandedValues || text > kMaxExpandedText)
                kit::raise(PyExc_ValueError,
                           kit::concat_str({nb::str("Reference "), shown_ref(way->ref), nb::str(" expands to more than "),
                                            made > kMaxExpandedValues ? nb::int_(kMaxExpandedValues)
                                                                      : nb::int_(kMaxExpandedText),
                                            nb::str(made > kMaxExpandedValues ? " values" : " characters")}));
        }
        if (budget) budget->charge(values, chars);
    }

    // The target of `ref` (nullptr when it names none) and its id.
    PyObject *resolve(nb::handle ref, const RefHop *way, size_t &id) {
        auto seen = by_object.find(ref.ptr());
        if (seen != by_object.end()) {
            id = seen->second;
            return targets[id];
        }
        if (!PyUnicode_Check(ref.ptr())) {
            id = kNoId;
            return nullptr;
        }
        PyObject *known = PyDict_GetItemWithError(by_value.ptr(), ref.ptr());
        if (!known && PyErr_Occurred()) throw nb::python_error();
        if (known) {
            id = PyLong_AsSize_t(known);
        } else {
            size_t steps = 0;
            PyObject *target = lookup_ref(ref, root, false, &steps);
            count(way, steps, text_len(ref.ptr()));
            id = targets.size();
            targets.push_back(target);
            nb::object index = nb::steal(PyLong_FromSize_t(id));
            if (!index.is_valid()) throw nb::python_error();
            set_item(by_value, ref, index);
        }
        held.push_back(nb::borrow(ref));
        by_object.emplace(ref.ptr(), id);
        return targets[id];
    }

    bool on_way(size_t id, const RefHop *way) {
        if (id == kNoId) return false;
        size_t steps = 0;
        bool found = false;
        for (const RefHop *h = way; h && !found; h = h->up, ++steps) found = h->id == id;
        count(way, steps);
        return found;
    }

    // The entries as a mapping, each value expanded by its own way; a
    // "$ref" among them stays as it is.
    nb::object build(const std::vector<Entry> &entries) {
        nb::object out = new_dict();
        for (const Entry &e : entries) {
            bool ref = is_ref_key(e.key.ptr());
            count(e.way, ref ? 1 : 0, text_len(e.key.ptr()) + (ref ? text_len(e.value.ptr()) : 0));
            set_item(out, e.key, ref ? e.value : walk(e.value.ptr(), e.way));
        }
        return out;
    }

    // A reference object: its target's entries with the siblings in their
    // place or after them, followed along a chain of references, then each
    // value expanded.
    nb::object expand_ref(PyObject *schema, const RefHop *way) {
        std::vector<Entry> entries;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(schema, &pos, &key, &value))
            entries.push_back({nb::borrow(key), nb::borrow(value), way});
        std::deque<RefHop> hops;
        for (;;) {
            nb::object ref;
            const RefHop *ref_way = nullptr;
            for (const Entry &e : entries)
                if (is_ref_key(e.key.ptr())) {
                    ref = e.value;
                    ref_way = e.way;
                    break;
                }
            if (!ref.is_valid()) return build(entries);
            size_t id = kNoId;
            PyObject *target = resolve(ref, ref_way, id);
            // A reference met again on its own way stays as it is.
            if (on_way(id, ref_way)) return build(entries);
            hops.push_back({ref, id, ref_way});
            const RefHop *inside = &hops.back();
            nb::object at = new_dict();  // key -> index in merged
            std::vector<Entry> merged;
            if (target) {
                pos = 0;
                while (PyDict_Next(target, &pos, &key, &value)) {
                    nb::object index = nb::steal(PyLong_FromSize_t(merged.size()));
                    if (!index.is_valid()) throw nb::python_error();
                    set_item(at, key, index);
                    merged.push_back({nb::borrow(key), nb::borrow(value), inside});
                }
            }
            size_t steps = entries.size();
            for (Entry &e : entries) {
                if (is_ref_key(e.key.ptr())) continue;
                PyObject *index = PyDict_GetItemWithError(at.ptr(), e.key.ptr());
                if (!index && PyErr_Occurred()) throw nb::python_error();
                if (index) {
                    merged[PyLong_AsSize_t(index)] = std::move(e);
                } else {
                    nb::object next = nb::steal(PyLong_FromSize_t(merged.size()));
                    if (!next.is_valid()) throw nb::python_error();
                    set_item(at, e.key, next);
                    merged.push_back(std::move(e));
                }
            }
            count(inside, steps + merged.size());
            entries = std::move(merged);
        }
    }

    nb::object walk(PyObject *schema, const RefHop *way) {
        if (depth >= kMaxDepth) too_deep();
        ++depth;
        struct Leave {
            int &depth;
            ~Leave() { --depth; }
        } leave{depth};
        count(way, 1, text_len(schema));
        if (PyDict_Check(schema)) {
            PyObject *ref = PyDict_GetItemWithError(schema, KIT_NAME("$ref").ptr());
            if (!ref && PyErr_Occurred()) throw nb::python_error();
            if (ref) return expand_ref(schema, way);
            nb::object out = new_dict();
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(schema, &pos, &key, &value)) {
                count(way, 0, text_len(key));
                set_item(out, key, walk(value, way));
            }
            return out;
        }
        if (PyList_Check(schema)) {
            Py_ssize_t n = PyList_GET_SIZE(schema);
            nb::object out = nb::steal(PyList_New(n));
            if (!out.is_valid()) throw nb::python_error();
            for (Py_ssize_t i = 0; i < n; ++i)
                PyList_SET_ITEM(out.ptr(), i, walk(PyList_GET_ITEM(schema, i), way).release().ptr());
            return out;
        }
        return nb::borrow(schema);
    }
};

// The display form of a schema a description embeds, within kMaxSchemaText
// characters: its size is bounded from below before it is made, since a
// schema whose parts are shared would make a text far larger than itself,
// and its depth first, since str() recurses through it.
nb::object schema_text(nb::handle schema) {
    auto too_long = [] {
        kit::raise(PyExc_ValueError, kit::concat_str({nb::str("The response schema's text is longer than "),
                                                      nb::int_(kMaxSchemaText), nb::str(" characters")}));
    };
    size_t least = 0;
    std::vector<std::pair<PyObject *, int>> todo{{schema.ptr(), 0}};
    while (!todo.empty()) {
        auto [value, depth] = todo.back();
        todo.pop_back();
        if (depth >= kMaxDepth) too_deep();
        if (PyDict_Check(value)) {
            PyObject *k, *v;
            Py_ssize_t pos = 0;
            least += 2;
            while (PyDict_Next(value, &pos, &k, &v)) least += 6 + text_len(k);  // 'k': v,
            if (least > kMaxSchemaText) too_long();
            pos = 0;
            while (PyDict_Next(value, &pos, &k, &v)) todo.push_back({v, depth + 1});
        } else if (PyList_Check(value) || PyTuple_Check(value)) {
            Py_ssize_t n = PySequence_Fast_GET_SIZE(value);
            least += 2 + 2 * (size_t)n;
            if (least > kMaxSchemaText) too_long();
            for (Py_ssize_t i = 0; i < n; ++i) todo.push_back({PySequence_Fast_GET_ITEM(value, i), depth + 1});
        } else {
            least += text_len(value) + 1;
            if (least > kMaxSchemaText) too_long();
        }
    }
    nb::object text = kit::str(schema);
    if ((size_t)PyUnicode_GET_LENGTH(text.ptr()) > kMaxSchemaText) too_long();
    return text;
}

// ---------------------------------------------------------------- tool records

// A partial address completed with the default region's address.
nb::object complete_address(nb::handle cls, nb::handle address, const char *kind) {
    if (has_prefix(address, KIT_NAME("http"))) return nb::borrow(address);
    nb::object partial = has_prefix(address, KIT_NAME("/")) ? nb::borrow(address)
                                                             : kit::concat({KIT_NAME("/"), address});
    nb::object region;
    try {
        region = kit::import("korvantacore").attr("get_default_region")();
    } catch (...) {
        nb::object cause = kit::ordinary_exception_in_flight();
        kit::raise_from(
            PyExc_ConnectionError,
            kit::concat({nb::str("A partial "), nb::str(kind), nb::str(" URL '"), partial,
                         nb::str("' is provided, but the current Korvanta AI service base URL could not be located. "
                                 "Are you running this code on a Korvanta AI system such as a Worker or App? If not, "
                                 "please provide the full API url, E.g. "),
                         nb::str(kExampleHost), partial}),
            cause);
    }
    nb::object base = region.attr("url");
    if (kit::truthy(base.attr("endswith")(KIT_NAME("/"))))
        kit::raise(PyExc_AssertionError,
                   kit::concat_str({nb::str("Korvanta AI region base URL '"), base, nb::str("' cannot end with /")}));
    nb::object full = kit::concat_str({base, partial});
    cls.attr("logger").attr("debug")(kit::concat({nb::str("Partial API tool URL '"), partial,
                                                  nb::str("' is provided, and converted into '"), full,
                                                  KIT_NAME("'")}));
    return full;
}

nb::object format_tool_description(nb::handle, nb::handle api_desc, nb::handle resp_schema,
                                   nb::handle include_resp, nb::handle instructions) {
    kit::require_str(api_desc, "api_desc");
    if (!resp_schema.is_none() && !PyDict_Check(resp_schema.ptr()) && !PyList_Check(resp_schema.ptr()))
        kit::raise_type("resp_schema", "dict, list or None", resp_schema);
    kit::require_str(instructions, "additional_instructions", true);
    nb::object text = api_desc.attr("strip")().attr("replace")(LT_GLOBAL("CoreDef").attr("API_SPEC_NOTES_HEADER"),
                                                               KIT_NAME("API Spec Notes:"));
    if (!resp_schema.is_none() && kit::truthy(resp_schema) && kit::truthy(include_resp))
        text = kit::concat({text, nb::str("\n\nResponse JSON Schema:\n"), schema_text(resp_schema)});
    if (non_empty_str(instructions))
        text = kit::concat({text, nb::str("\n\nAdditional Instructions:\n"), instructions});
    return text;
}

// The tool record of one endpoint of a loaded document.
nb::object tool_record(nb::handle cls, nb::handle structure, nb::handle doc, nb::handle endpoint, nb::handle method,
                       nb::handle instructions, nb::handle include_resp) {
    nb::tuple quad = kit::unpack(cls.attr("generate_agent_tool_metadata")(
                                     "structure"_a = structure, "open_api_spec"_a = doc, "endpoint"_a = endpoint,
                                     "method"_a = method),
                                 4);
    nb::object spec = cls.attr("extract_kvt_api_spec_from_open_api_spec")(doc, endpoint, method);
    nb::object description = cls.attr("format_tool_description")(
        "api_desc"_a = quad[1], "resp_schema"_a = quad[3], "include_resp_schema_in_description"_a = include_resp,
        "additional_instructions"_a = instructions);
    nb::object app_meta = cls.attr("extract_kvt_app_meta")(doc);
    nb::dict record = new_dict();
    record[KIT_NAME("api_name")] = quad[0].attr("lower")();
    record[KIT_NAME("api_desc")] = quad[1];
    record[KIT_NAME("req_schema")] = quad[2];
    record[KIT_NAME("resp_schema")] = quad[3];
    record[KIT_NAME("kvt_api_spec")] = spec;
    record[KIT_NAME("description")] = description;
    record[KIT_NAME("app_meta_dict")] = app_meta;
    return record;
}

nb::object generate_agent_tool_metadata_from_url(nb::handle cls, nb::handle api_url, nb::handle api_token,
                                                 nb::handle method, nb::handle instructions,
                                                 nb::handle include_resp) {
    kit::require_str(api_url, "api_url");
    kit::require_str(api_token, "api_token", true);
    kit::require_str(method, "method");
    kit::require_str(instructions, "additional_instructions", true);
    nb::object url = complete_address(cls, api_url, "API");
    nb::tuple loaded = kit::unpack(cls.attr("load_spec_online")("api_url"_a = url, "api_token"_a = api_token), 2);
    nb::object endpoint = cls.attr("get_endpoint_from_url")(url);
    return tool_record(cls, loaded[0], loaded[1], endpoint, method, instructions, include_resp);
}

nb::object generate_tools_meta_from_app_url(nb::handle cls, nb::handle app_url, nb::handle api_token,
                                            nb::handle method) {
    kit::require_str(app_url, "app_url");
    kit::require_str(api_token, "api_token", true);
    kit::require_str(method, "method");
    nb::object url = complete_address(cls, app_url, "App");
    if (!has_suffix(url, KIT_NAME("/"))) url = kit::concat({url, KIT_NAME("/")});
    url = kit::concat({url, KIT_NAME("api/")});
    nb::tuple loaded = kit::unpack(cls.attr("load_spec_online")("api_url"_a = url, "api_token"_a = api_token), 2);
    nb::object structure = loaded[0], doc = loaded[1];
    nb::dict tools = new_dict();
    nb::object paths = doc.is_none() ? new_dict() : nb::object(doc.attr("get")(KIT_NAME("paths"), new_dict()));
    DocumentBudget budget(doc);
    for (nb::handle key : paths) {
        nb::object record = tool_record(cls, structure, doc, key, method, nb::none(), nb::bool_(false));
        tools[key.attr("replace")(KIT_NAME("/"), KIT_NAME(""))] = record;
    }
    return tools;
}

}  // namespace

nb::object normalize_endpoint(nb::handle endpoint) {
    kit::require_str(endpoint, "endpoint");
    nb::object text = endpoint.attr("strip")();
    if (!has_prefix(text, KIT_NAME("/"))) text = kit::concat({KIT_NAME("/"), text});
    if (!has_suffix(text, KIT_NAME("/"))) text = kit::concat({text, KIT_NAME("/")});
    return text;
}

nb::object resolve_ref(nb::handle ref, nb::handle root) {
    kit::require_str(ref, "ref");
    require_mapping(root, "root");
    return nb::borrow(lookup_ref(ref, root, true));
}

PyObject *find_ref_target(nb::handle ref, nb::handle root) {
    try {
        return lookup_ref(ref, root, false);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nullptr;
    }
}

bool listed_path_item(nb::handle spec, nb::handle paths, nb::handle norm, PyObject **item) {
    DocumentBudget *b = DocumentBudget::of(spec);
    if (!b) return false;
    if (!b->index || b->index->paths != paths.ptr()) b->index = std::make_unique<PathIndex>(paths);
    *item = b->index->find(norm);
    return true;
}

void charge_listed_records(nb::handle doc, size_t values) {
    if (DocumentBudget *b = DocumentBudget::of(doc)) b->charge_records(values);
}

nb::object listed_app_meta(nb::handle doc) {
    DocumentBudget *b = DocumentBudget::of(doc);
    if (!b || !b->app_meta.is_valid()) return nb::object();
    b->charge_records((size_t)PyDict_GET_SIZE(b->app_meta.ptr()));
    PyObject *copy = PyDict_Copy(b->app_meta.ptr());
    if (!copy) throw nb::python_error();
    return nb::steal(copy);
}

void keep_listed_app_meta(nb::handle doc, nb::handle meta) {
    DocumentBudget *b = DocumentBudget::of(doc);
    if (!b) return;
    PyObject *copy = PyDict_Copy(meta.ptr());
    if (!copy) throw nb::python_error();
    b->app_meta = nb::steal(copy);
}

nb::object resolve_all_refs(nb::handle schema, nb::handle root) {
    return Expansion(schema, root).walk(schema.ptr(), nullptr);
}

void define_openapi_spec_helper(nb::module_ &m) {
    kit::ClassBuilder c(m, "OpenAPISpecHelper");
    c.attr("__doc__", nb::str("Turns an app's OpenAPI document into tool descriptions for agents: the document with "
                              "a 60-second cache, the parts of app API addresses, expanded schema references, "
                              "request and response metadata, the operations' \"x-kvt-\" metadata and tool "
                              "records."));
    // Seconds the whole document GET may take; a module attribute, so a test can shorten it.
    nb::setattr(m, "_SPEC_TIMEOUT_SEC", nb::float_(10.0));
    c.attr("logger", LT_GLOBAL("get_logger")(LT_GLOBAL("Log").attr("LLM_TOOLS")));
    // (document address, token digest) -> (fetch time, document); one per process.
    c.attr("_cache", new_dict());
    // Seconds a fetched document is served from the cache.
    c.attr("CACHE_EXPIRATION", nb::int_(60));

    c.def_static("parse_spec", &parse_spec, "spec_str"_a.none(),
                 "The decoded document text: the object, None for null, {} for anything else.");
    c.def_class("load_spec_online", &load_spec_online, "cls"_a, "api_url"_a.none(), "api_token"_a.none() = nb::none(),
                "(address structure, the app's OpenAPI document), fetched or from the 60-second cache.");
    c.def_static("parse_api_structure", &parse_api_structure, "api_url"_a.none(),
                 "The app API address's base_url, prefix, app, api_version and api_name.");
    c.def_static("get_endpoint_from_url", &get_endpoint_from_url, "api_url"_a.none(),
                 "The endpoint path of an app API address, with a leading and a trailing '/'.");
    c.def_static("normalize_endpoint", &normalize_endpoint, "endpoint"_a.none(),
                 "The endpoint trimmed, with a leading and a trailing '/'.");
    c.def_static("resolve_ref", &resolve_ref, "ref"_a.none(), "root"_a.none(),
                 "The mapping a local '#/...' reference names inside root.");
    c.def_static("resolve_all_refs", &resolve_all_refs, "schema"_a.none(), "root"_a.none() = nb::none(),
                 "A new schema with every reference object expanded against root (the schema itself when None).");
    add_endpoint_metadata(c);
    c.def_class("format_tool_description", &format_tool_description, "cls"_a, "api_desc"_a.none(),
                "resp_schema"_a.none(), "include_resp_schema_in_description"_a.none() = false,
                "additional_instructions"_a.none() = nb::none(),
                "The tool description for an agent: the operation's description, then the response schema and "
                "extra instructions when asked for.");
    add_app_meta(c);
    c.def_class("generate_agent_tool_metadata_from_url", &generate_agent_tool_metadata_from_url, "cls"_a,
                "api_url"_a.none(), "api_token"_a.none() = nb::none(), "method"_a.none() = "post",
                "additional_instructions"_a.none() = nb::none(),
                "include_resp_schema_in_description"_a.none() = false,
                "The tool record of one endpoint address (a partial address is completed from the default region).");
    c.def_class("generate_tools_meta_from_app_url", &generate_tools_meta_from_app_url, "cls"_a, "app_url"_a.none(),
                "api_token"_a.none() = nb::none(), "method"_a.none() = "post",
                "The tool records of every path of the app at that address, by tool key.");
    c.types("parse_spec", {{"spec_str", "str"}});
    c.types("load_spec_online", {{"api_url", "str"}, {"api_token", "str | None"}});
    c.types("parse_api_structure", {{"api_url", "str"}, {"return", "dict[str, str]"}});
    c.types("get_endpoint_from_url", {{"api_url", "str"}, {"return", "str"}});
    c.types("normalize_endpoint", {{"endpoint", "str"}, {"return", "str"}});
    c.types("resolve_ref", {{"ref", "str"}, {"root", "dict"}, {"return", "dict"}});
    c.types("resolve_all_refs", {{"schema", "dict | list"}, {"root", "dict | list | None"}, {"return", "dict | list"}});
    c.types("extract_additional_metadata", {{"schema", "dict"}, {"root", "dict | None"}, {"return", "dict"}});
    c.types("metadata_summary_to_str", {{"metadata", "dict"}, {"return", "str"}});
    for (const char *name : {"generate_tool_args_metadata", "generate_api_return_meta"})
        c.types(name, {{"spec", "dict"}, {"endpoint", "str"}, {"method", "str"}, {"return", "dict"}});
    c.types("generate_full_api_metadata",
            {{"open_api_spec", "dict"}, {"endpoint", "str"}, {"method", "str"}, {"return", "dict"}});
    c.types("generate_agent_tool_metadata", {{"structure", "dict"},
                                             {"open_api_spec", "dict"},
                                             {"endpoint", "str"},
                                             {"method", "str"},
                                             {"return", "tuple[str, str, dict, dict]"}});
    c.types("extract_kvt_api_spec_from_open_api_spec",
            {{"open_api_spec", "dict"}, {"endpoint", "str"}, {"method", "str"}, {"return", "APISpec | None"}});
    c.types("format_tool_description", {{"api_desc", "str"},
                                        {"resp_schema", "dict | list | None"},
                                        {"include_resp_schema_in_description", "bool"},
                                        {"additional_instructions", "str | None"},
                                        {"return", "str"}});
    c.types("extract_kvt_app_meta", {{"open_api_spec", "dict"}, {"return", "dict"}});
    c.types("generate_agent_tool_metadata_from_url", {{"api_url", "str"},
                                                      {"api_token", "str | None"},
                                                      {"method", "str"},
                                                      {"additional_instructions", "str | None"},
                                                      {"include_resp_schema_in_description", "bool"}});
    c.types("generate_tools_meta_from_app_url",
            {{"app_url", "str"}, {"api_token", "str | None"}, {"method", "str"}, {"return", "dict"}});
    c.finish();
}

}  // namespace kvt::llm_tools
