// The input schema a tool is listed with. The protocol wants an object
// schema at the root, whose "type" is "object" (the current client refuses
// the whole list otherwise). A schema that describes an object is listed as
// it is; one with no "type" (an endpoint without a request body has {}) as a
// copy that says "object", as is none at all. Any other request body (an
// array, a text, a choice among kinds) is listed as the one required property
// "body" of an object, and a call posts that property's value.
//
// The SDK checks a call's arguments against the listed schema, so its
// references must resolve inside it: an app's schemas point into its OpenAPI
// document ("#/components/schemas/..."), and a wrapped body's own references
// ("#", "#/$defs/...") would point into the wrapper. A schema with references
// is listed as a copy in which each reference points where its target lies in
// the listing; a target from outside (a component, a subschema the listing
// changes) is carried once in the listing's "$defs". A recursive schema stays
// recursive: its reference points back to the one copy.
//
// Nothing a schema names by URI is ever retrieved, by the listing or by the
// check of a call's arguments: "$dynamicRef" and "$recursiveRef" are resolved
// inside the listing as "$ref" is (a "$dynamicRef" that a call's dynamic
// scope may take to another resource's anchor cannot be, and the tool's
// calls are refused), a plain name ("#foo") by the anchors of the schema's
// dialect (in drafts 3 to 7 an id that is only a fragment), a reference
// that leads outside it is left
// out (one that names the schema's own "$id", or that of one of its
// subschemas, leads inside it), and so are
// "$id", "$vocabulary" (and "id" in the drafts where it is "$id") and a
// "$schema" that names no dialect the check knows. The check itself runs over
// a registry that refuses every retrieval. A schema whose check would go
// round without end (references that lead back to where they started on the
// same value), nest too deep for the stack or apply a number of schemas to
// one value that only references meeting again make is refused; the check of
// a call is bounded in time (korvantacore._argument_checks). Draft 3's
// "extends", "disallow" and "type" hold subschemas, and are rewritten as the
// others.
#include "native/toolserver_kit/toolserver_kit.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kvt::toolserver_kit {

namespace {

PyObject *get(PyObject *d, nb::handle key) {
    PyObject *v = PyDict_GetItemWithError(d, key.ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v;
}

void put(nb::handle d, nb::handle key, nb::handle value) {
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

bool typed_object(PyObject *schema) {
    if (!PyDict_Check(schema)) return false;
    PyObject *type = get(schema, KIT_NAME("type"));
    return type && PyUnicode_Check(type) && PyUnicode_CompareWithASCIIString(type, "object") == 0;
}

bool is_schema(PyObject *v) { return PyDict_Check(v) || PyBool_Check(v); }

bool key_is(PyObject *key, const char *name) { return PyUnicode_CompareWithASCIIString(key, name) == 0; }

// The keywords that name a URI: the three references, "$schema", and those
// that only name where a schema lies or what it is made of.
enum class Uri { kNone, kRef, kDynamicRef, kRecursiveRef, kSchema, kOther };

// What of a schema's dialect changes where its keywords lie: `legacy_ids`,
// it names a schema with "id" (drafts 3 and 4); `draft3`, "extends",
// "disallow" and "type" hold subschemas too; `ref_alone`, a "$ref" makes its
// siblings nothing, an "$id" among them too, and an id that is only a
// fragment names no schema of its own (drafts 3 to 7). How a subschema is
// named by a plain name ("#foo"): by such an id in drafts 3 to 7, by
// "$anchor" in 2019-09, by "$anchor" and "$dynamicAnchor" from 2020-12 on.
enum class Anchors { kFragmentIds, kAnchor, kAnchorAndDynamic };

struct Dialect {
    bool legacy_ids = false, draft3 = false, ref_alone = false;
    Anchors anchors = Anchors::kAnchorAndDynamic;
};

Uri uri_keyword(PyObject *key, bool legacy_ids) {
    if (!PyUnicode_Check(key)) return Uri::kNone;
    if (key_is(key, "$ref")) return Uri::kRef;
    if (key_is(key, "$dynamicRef")) return Uri::kDynamicRef;
    if (key_is(key, "$recursiveRef")) return Uri::kRecursiveRef;
    if (key_is(key, "$schema")) return Uri::kSchema;
    if (key_is(key, "$id") || key_is(key, "$vocabulary") || (legacy_ids && key_is(key, "id"))) return Uri::kOther;
    return Uri::kNone;
}

// The dialect a "$schema" value names, as the argument check knows it; None
// for one it does not know (its metaschema would have to be retrieved).
nb::object dialect_of(nb::handle uri) {
    if (!PyUnicode_Check(uri.ptr())) return nb::none();
    try {
        return kit::import("referencing.jsonschema").attr("specification_with")(uri);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::none();
    }
}

Dialect dialect_flags(PyObject *schema) {
    if (!PyDict_Check(schema)) return {};
    PyObject *uri = get(schema, KIT_NAME("$schema"));
    if (!uri) return {};
    nb::object dialect = dialect_of(uri);
    if (dialect.is_none()) return {};
    nb::object known = kit::import("referencing.jsonschema");
    bool draft3 = dialect.is(known.attr("DRAFT3")), draft4 = dialect.is(known.attr("DRAFT4"));
    bool ref_alone = draft3 || draft4 || dialect.is(known.attr("DRAFT6")) || dialect.is(known.attr("DRAFT7"));
    Anchors anchors = ref_alone                               ? Anchors::kFragmentIds
                      : dialect.is(known.attr("DRAFT201909")) ? Anchors::kAnchor
                                                              : Anchors::kAnchorAndDynamic;
    return {draft3 || draft4, draft3, ref_alone, anchors};
}

// Keywords whose subschemas apply to the value the schema itself checks: a
// reference among them, or in them, is followed without going into the value.
bool in_place(PyObject *key, const Dialect &d) {
    for (const char *k : {"allOf", "anyOf", "oneOf", "not", "if", "then", "else", "dependentSchemas", "dependencies"})
        if (key_is(key, k)) return true;
    if (d.draft3)
        for (const char *k : {"extends", "disallow", "type"})
            if (key_is(key, k)) return true;
    return false;
}

// How a keyword holds subschemas: one, a list of them, or a mapping of names
// to them. Values under other keywords ("enum", "const", "default",
// "examples", an OpenAPI "discriminator") are data, never rewritten.
enum class Holds { kNothing, kOne, kList, kMap };

Holds holds(PyObject *key, PyObject *value, const Dialect &d) {
    if (!PyUnicode_Check(key)) return Holds::kNothing;
    if (d.draft3)
        for (const char *k : {"extends", "disallow", "type"})
            if (key_is(key, k)) {
                if (PyDict_Check(value)) return Holds::kOne;
                return PyList_Check(value) ? Holds::kList : Holds::kNothing;
            }
    static const char *const one[] = {"additionalProperties", "unevaluatedProperties", "items", "additionalItems",
                                      "unevaluatedItems", "contains", "propertyNames", "not", "if", "then", "else",
                                      "contentSchema"};
    static const char *const lists[] = {"allOf", "anyOf", "oneOf", "prefixItems", "items"};
    static const char *const maps[] = {"properties", "patternProperties", "$defs", "definitions",
                                       "dependentSchemas", "dependencies"};
    if (is_schema(value))
        for (const char *k : one)
            if (PyUnicode_CompareWithASCIIString(key, k) == 0) return Holds::kOne;
    if (PyList_Check(value))
        for (const char *k : lists)
            if (PyUnicode_CompareWithASCIIString(key, k) == 0) return Holds::kList;
    if (PyDict_Check(value))
        for (const char *k : maps)
            if (PyUnicode_CompareWithASCIIString(key, k) == 0) return Holds::kMap;
    return Holds::kNothing;
}

// The object schema whose one required property "body" is `body`.
nb::dict wrapper_of(nb::handle body) {
    nb::dict properties, wrapper;
    nb::list required;
    properties[KIT_NAME("body")] = body;
    required.append(KIT_NAME("body"));
    wrapper[KIT_NAME("type")] = KIT_NAME("object");
    wrapper[KIT_NAME("properties")] = properties;
    wrapper[KIT_NAME("required")] = required;
    return wrapper;
}

// Calls `visit(subschema, segment...)` for each subschema directly inside `schema`.
template <typename Visit>
void each_subschema(PyObject *schema, const Dialect &d, Visit &&visit) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(schema, &pos, &key, &value)) {
        switch (holds(key, value, d)) {
            case Holds::kOne:
                visit(value, key, nullptr);
                break;
            case Holds::kList:
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
                    PyObject *item = PyList_GET_ITEM(value, i);
                    if (!is_schema(item)) continue;
                    nb::object index = nb::str(nb::int_(i));
                    visit(item, key, index.ptr());
                }
                break;
            case Holds::kMap: {
                PyObject *name, *sub;
                Py_ssize_t at = 0;
                while (PyDict_Next(value, &at, &name, &sub))
                    if (is_schema(sub)) visit(sub, key, name);
                break;
            }
            case Holds::kNothing:
                break;
        }
    }
}

bool refers(PyObject *schema, const Dialect &d) {
    if (!PyDict_Check(schema)) return false;
    Nested guard;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(schema, &pos, &key, &value))
        if (uri_keyword(key, d.legacy_ids) != Uri::kNone) return true;
    bool found = false;
    each_subschema(schema, d, [&](PyObject *sub, PyObject *, PyObject *) { found = found || refers(sub, d); });
    return found;
}

// The list index a reference's segment names: ASCII digits without a leading
// zero; -1 for any other segment, and for one past every list's end.
Py_ssize_t list_index(nb::handle segment) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(segment.ptr());
    if (n == 0 || n > 18 || (n > 1 && PyUnicode_READ_CHAR(segment.ptr(), 0) == '0')) return -1;
    Py_ssize_t index = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(segment.ptr(), i);
        if (c < '0' || c > '9') return -1;
        index = index * 10 + (c - '0');
    }
    return index;
}

// Subschemas and references applied to one value, one inside the other, that
// a call's check may follow: each costs the check about two of the
// interpreter's 1000 frames, and the arguments' own nesting needs the rest.
constexpr size_t kMostInPlaceSteps = 100;
// Schemas applied to one value along all paths through the subschemas and
// references: references that meet again (two in each of 40 definitions, one
// inside the other) make a small schema apply 2^40 of them, a check that
// would never end. Short of meetings a schema applies no more than its own
// size, work a call's check does within its time bound; a million takes the
// check seconds for each value.
constexpr size_t kMostInPlacePaths = 1000000;

// A JSON pointer's segment as a reference writes it: "~" and "/" escaped, and
// "%", since a reference's fragment is read percent-decoded.
nb::object escaped(nb::handle segment) {
    nb::object text = kit::str(segment);
    return text.attr("replace")(KIT_NAME("~"), KIT_NAME("~0"))
        .attr("replace")(KIT_NAME("/"), KIT_NAME("~1"))
        .attr("replace")(KIT_NAME("%"), KIT_NAME("%25"));
}

// A name for a carried definition: the letters, digits, "_", "." and "-" of
// its hint, others as "_".
std::string def_name(nb::handle hint) {
    std::string out;
    if (PyUnicode_Check(hint.ptr()))
        for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(hint.ptr()); ++i) {
            Py_UCS4 c = PyUnicode_READ_CHAR(hint.ptr(), i);
            bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == '-';
            out.push_back(kept ? (char)c : '_');
        }
    return out.empty() ? std::string("schema") : out;
}

class Listing {
public:
    // `root`: what the references resolve against; `root_is_schema`: it is
    // the schema itself (an entry's own "req_schema"), not an OpenAPI document.
    Listing(nb::handle root, bool root_is_schema) : root_(root), root_is_schema_(root_is_schema) {}

    nb::object list(nb::handle schema) {
        top_ = schema.ptr();
        dialect_ = dialect_flags(top_);
        base_ = nb::str("");
        if (PyObject *id = own_id(top_)) {
            nb::object uri = uri_parts(id).attr("url");
            if (kit::truthy(uri)) own_uri_ = base_ = uri;  // also that of the targets carried in "$defs"
        }
        bool wrapped = !object_body(schema);
        nb::object body_at = wrapped ? nb::object(nb::str("/properties/body")) : nb::object(nb::str(""));
        // An object body listed with a "type" it lacks is no longer the
        // body: a reference to the whole of it gets a copy of its own.
        bool root_kept = wrapped || typed_object(schema.ptr());
        if (!wrapped && PyDict_Check(schema.ptr()))
            if (PyObject *own = get(schema.ptr(), KIT_NAME("$defs")); own && PyDict_Check(own))
                for (nb::handle name : nb::handle(own)) used_.add(name);
        locate(schema.ptr(), body_at, root_kept);
        nb::object body = rewrite(schema.ptr());
        for (size_t i = 0; i < pending_.size(); ++i) {
            // read where it lay: its references are its own resource's
            base_ = pending_[i].base;
            resource_ = pending_[i].resource;
            put(defs_, pending_[i].name, rewrite(pending_[i].target));
        }

        if (wrapped) {
            nb::dict listed = wrapper_of(body);
            if (PyDict_GET_SIZE(defs_.ptr()) > 0) listed[KIT_NAME("$defs")] = defs_;
            // The body's dialect is the listing's: "$schema" holds at a document's root only.
            if (PyDict_Check(body.ptr()))
                if (PyObject *dialect = get(body.ptr(), KIT_NAME("$schema"))) {
                    listed[KIT_NAME("$schema")] = nb::handle(dialect);
                    if (PyDict_DelItem(body.ptr(), KIT_NAME("$schema").ptr()) < 0) throw nb::python_error();
                }
            return listed;
        }
        nb::dict listed = nb::borrow<nb::dict>(body);
        if (!kit::contains(listed, KIT_NAME("type"))) listed[KIT_NAME("type")] = KIT_NAME("object");
        if (PyDict_GET_SIZE(defs_.ptr()) > 0) {
            // Beside the body's own definitions, under names they do not use.
            PyObject *own = get(listed.ptr(), KIT_NAME("$defs"));
            nb::dict all;
            if (own && PyDict_Check(own) && PyDict_Update(all.ptr(), own) < 0) throw nb::python_error();
            if (PyDict_Update(all.ptr(), defs_.ptr()) < 0) throw nb::python_error();
            listed[KIT_NAME("$defs")] = all;
        }
        return listed;
    }

    nb::list unresolved() const { return unresolved_; }
    nb::list dynamic() const { return dynamic_; }
    nb::list outside() const { return outside_; }
    nb::list dropped() const { return dropped_; }

    // Why no call's arguments could be checked against the listing, else
    // None: its references lead back, on the same value, to where they
    // started (the check would go round without end), or subschemas applied
    // to one value nest deeper than the check's stack allows. A walk of its
    // own, without recursion, since such chains are long.
    nb::object refusal() const {
        enum : char { kNew, kOnPath, kDone };
        std::unordered_map<PyObject *, char> state;
        std::unordered_map<PyObject *, size_t> longest;  // in-place steps below a schema
        std::unordered_map<PyObject *, size_t> paths;    // in-place paths from it, at most one past the bound
        struct Frame {
            PyObject *schema;
            std::vector<PyObject *> next;
            size_t at = 0;
        };
        size_t most = 0;  // the most steps below a schema, and the outermost schema with them
        PyObject *most_from = nullptr;
        PyObject *too_many = nullptr;  // the first schema with more paths than the bound
        for (PyObject *start : walked_) {
            if (state[start] != kNew) continue;
            std::vector<Frame> path;
            path.push_back({start, in_place_of(start)});
            state[start] = kOnPath;
            while (!path.empty()) {
                Frame &f = path.back();
                if (f.at < f.next.size()) {
                    PyObject *sub = f.next[f.at++];
                    char &seen = state[sub];
                    if (seen == kOnPath)
                        return kit::concat_str({nb::str("its references lead back to "), place_of(sub),
                                                nb::str(" on the same value, so checking a call's arguments "
                                                        "would never end")});
                    if (seen == kNew) {
                        seen = kOnPath;
                        path.push_back({sub, in_place_of(sub)});
                    }
                    continue;
                }
                size_t deepest = 0, count = 1;
                for (PyObject *sub : f.next) {
                    deepest = std::max(deepest, longest[sub] + 1);
                    count = std::min(count + paths[sub], kMostInPlacePaths + 1);
                }
                longest[f.schema] = deepest;
                paths[f.schema] = count;
                if (count > kMostInPlacePaths && !too_many) too_many = f.schema;
                if (deepest > most) {
                    most = deepest;
                    most_from = f.schema;
                }
                state[f.schema] = kDone;
                path.pop_back();
            }
        }
        if (most <= kMostInPlaceSteps) {
            if (!too_many) return nb::none();
            return kit::concat_str({nb::str("its references and subschemas from "), place_of(too_many),
                                    nb::str(" apply more than "), nb::int_(kMostInPlacePaths),
                                    nb::str(" schemas to the same value, too many to check a call's arguments")});
        }
        return kit::concat_str({nb::str("its references and subschemas from "), place_of(most_from),
                                nb::str(" apply more than "), nb::int_(kMostInPlaceSteps),
                                nb::str(" schemas one inside the other to the same value, too deep to check a "
                                        "call's arguments")});
    }

private:
    nb::handle root_;
    bool root_is_schema_;
    PyObject *top_ = nullptr;  // the schema listed
    Dialect dialect_;
    // Where each mapping of the listing lies, as a JSON pointer; the schema
    // and the root hold the objects for the whole listing.
    std::unordered_map<PyObject *, nb::object> located_;
    // The targets carried in "$defs": their names, and the resource and base URI they lie in.
    struct Pending {
        PyObject *target;
        nb::object name;
        PyObject *resource;
        nb::object base;
    };
    std::vector<Pending> pending_;
    nb::dict defs_;
    nb::set used_;
    nb::list unresolved_, outside_, dropped_;
    // The dynamic references whose target the dynamic scope may move (dynamic_scope_may_differ).
    nb::list dynamic_;
    // The anchors of a root ("$anchor", "$dynamicAnchor"), each at the first
    // mapping that has it; indexed at the first reference to an anchor.
    std::unordered_map<PyObject *, nb::dict> anchors_;
    // The schema's own URI (its "$id" without a fragment; invalid: it has
    // none), and the base URI of the mapping being rewritten.
    nb::object own_uri_, base_;
    // The subschema with an "$id" of its own whose fragments the references
    // being rewritten are read in; nullptr: the root's.
    PyObject *resource_ = nullptr;
    // The mappings rewritten, and where each one's references lead.
    std::vector<PyObject *> walked_;
    std::unordered_set<PyObject *> walked_set_;
    std::unordered_map<PyObject *, std::vector<PyObject *>> refs_;

    // The subschemas of the schema listed that name themselves by an "$id"
    // of their own, by the URI it gives against their base; indexed at the
    // first reference that needs them.
    nb::dict embedded_;
    bool embedded_indexed_ = false;

    void index_embedded(PyObject *schema, nb::handle base) {
        if (!PyDict_Check(schema)) return;
        nb::object own_base = nb::borrow(base);
        if (PyObject *id = own_id(schema)) {
            nb::object parse = kit::import("urllib.parse");
            own_base = parse.attr("urldefrag")(parse.attr("urljoin")(base, nb::handle(id))).attr("url");
            if (schema != top_ && kit::truthy(own_base) && !kit::contains(embedded_, own_base))
                embedded_[own_base] = nb::handle(schema);
        }
        Nested guard;
        each_subschema(schema, dialect_, [&](PyObject *sub, PyObject *, PyObject *) { index_embedded(sub, own_base); });
    }

    // The subschema whose own URI is `url`, else nullptr.
    PyObject *embedded(nb::handle url) {
        if (!embedded_indexed_) {
            embedded_indexed_ = true;
            index_embedded(top_, nb::str(""));
        }
        return get(embedded_.ptr(), url);
    }

    // The text of the "$id" (or "id") by which `schema` names itself, else nullptr.
    PyObject *own_id(PyObject *schema) const {
        if (!PyDict_Check(schema)) return nullptr;
        if (dialect_.ref_alone && get(schema, KIT_NAME("$ref"))) return nullptr;
        PyObject *id = get(schema, dialect_.legacy_ids ? KIT_NAME("id") : KIT_NAME("$id"));
        if (!id || !PyUnicode_Check(id)) return nullptr;
        if (dialect_.ref_alone && PyUnicode_GET_LENGTH(id) > 0 && PyUnicode_READ_CHAR(id, 0) == '#') return nullptr;
        return id;
    }

    // `uri` read against the base URI: its parts "url" and "fragment".
    nb::object uri_parts(nb::handle uri) const {
        nb::object parse = kit::import("urllib.parse");
        return parse.attr("urldefrag")(parse.attr("urljoin")(base_, uri));
    }

    // The mappings a check applies to the same value as `schema`.
    std::vector<PyObject *> in_place_of(PyObject *schema) const {
        std::vector<PyObject *> out;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(schema, &pos, &key, &value)) {
            if (!in_place(key, dialect_)) continue;
            Holds held = holds(key, value, dialect_);
            if (PyDict_Check(value) && held == Holds::kOne) {
                out.push_back(value);
            } else if (PyList_Check(value) && held == Holds::kList) {
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i)
                    if (PyDict_Check(PyList_GET_ITEM(value, i))) out.push_back(PyList_GET_ITEM(value, i));
            } else if (PyDict_Check(value) && held == Holds::kMap) {
                PyObject *name, *sub;
                Py_ssize_t at = 0;
                while (PyDict_Next(value, &at, &name, &sub))
                    if (PyDict_Check(sub)) out.push_back(sub);
            }
        }
        auto refs = refs_.find(schema);
        if (refs != refs_.end()) out.insert(out.end(), refs->second.begin(), refs->second.end());
        return out;
    }

    // Where a mapping lies in the listing, as a reference to it.
    nb::object place_of(PyObject *schema) const {
        auto known = located_.find(schema);
        return known == located_.end() ? nb::object(nb::str("'#'"))
                                       : nb::repr(kit::concat({KIT_NAME("#"), known->second}));
    }

    void locate(PyObject *schema, nb::handle at, bool with_self = true) {
        if (!PyDict_Check(schema)) return;
        if (with_self && !located_.emplace(schema, nb::borrow(at)).second) return;
        Nested guard;
        each_subschema(schema, dialect_, [&](PyObject *sub, PyObject *key, PyObject *name) {
            nb::object where = kit::concat({at, KIT_NAME("/"), escaped(key)});
            if (name) where = kit::concat({where, KIT_NAME("/"), escaped(name)});
            locate(sub, where);
        });
    }

    // The object `ref` names in `root` (borrowed; the root by default), with
    // a hint for its name; nullptr when it names no schema there.
    PyObject *resolve(nb::handle ref, nb::object &hint, PyObject *root = nullptr) {
        if (!kit::truthy(ref.attr("startswith")(KIT_NAME("#")))) return nullptr;
        nb::object fragment =
            kit::import("urllib.parse").attr("unquote")(kit::slice(ref, 1, PY_SSIZE_T_MAX));
        bool in_schema = root || root_is_schema_;
        if (!root) root = root_.ptr();
        PyObject *at = root;
        hint = nb::str("root");
        if (PyUnicode_GET_LENGTH(fragment.ptr()) == 0) {
            if (!in_schema) return nullptr;  // a whole OpenAPI document is no schema
        } else if (kit::truthy(fragment.attr("startswith")(KIT_NAME("/")))) {
            nb::object segments = kit::slice(fragment, 1, PY_SSIZE_T_MAX).attr("split")(KIT_NAME("/"));
            for (nb::handle raw : segments) {
                nb::object segment =
                    raw.attr("replace")(KIT_NAME("~1"), KIT_NAME("/")).attr("replace")(KIT_NAME("~0"), KIT_NAME("~"));
                if (PyDict_Check(at)) {
                    at = get(at, segment);
                } else if (PyList_Check(at)) {
                    Py_ssize_t i = list_index(segment);
                    at = i >= 0 && i < PyList_GET_SIZE(at) ? PyList_GET_ITEM(at, i) : nullptr;
                } else {
                    at = nullptr;
                }
                if (!at) return nullptr;
                hint = segment;
            }
        } else {
            hint = fragment;
            at = anchored(root, fragment);
        }
        return at && is_schema(at) ? at : nullptr;
    }

    // The plain name a mapping gives itself by `keyword`, as its dialect reads
    // it, else nullptr: "$anchor" and "$dynamicAnchor" as they are, an id
    // ("$id", "id" in drafts 3 and 4) that is only a fragment as the name
    // after its "#", unless a "$ref" beside it makes it nothing.
    nb::object anchor_name(PyObject *mapping, nb::handle keyword) const {
        PyObject *anchor = get(mapping, keyword);
        if (!anchor || !PyUnicode_Check(anchor)) return nb::object();
        if (dialect_.anchors != Anchors::kFragmentIds) return nb::borrow(anchor);
        if (PyUnicode_GET_LENGTH(anchor) < 2 || PyUnicode_READ_CHAR(anchor, 0) != '#' || get(mapping, KIT_NAME("$ref")))
            return nb::object();
        return kit::slice(nb::handle(anchor), 1, PY_SSIZE_T_MAX);
    }

    // The keywords by which a mapping names itself with a plain name.
    std::vector<nb::handle> anchor_keywords() const {
        switch (dialect_.anchors) {
            case Anchors::kFragmentIds:
                return {dialect_.legacy_ids ? KIT_NAME("id") : KIT_NAME("$id")};
            case Anchors::kAnchor:
                return {KIT_NAME("$anchor")};
            case Anchors::kAnchorAndDynamic:
                break;
        }
        return {KIT_NAME("$anchor"), KIT_NAME("$dynamicAnchor")};
    }

    // The first mapping of `root`, in document order, that names itself
    // `name` (anchor_name), outside the subschemas with an "$id" of their
    // own. Each root is indexed once, so references to anchors cost one
    // look-up each, also those to an anchor nobody has.
    PyObject *anchored(PyObject *root, nb::handle name) {
        auto [indexed, is_new] = anchors_.try_emplace(root);
        nb::dict &anchors = indexed->second;
        if (is_new) {
            std::vector<nb::handle> keywords = anchor_keywords();
            std::vector<PyObject *> pending{root};
            std::vector<PyObject *> inside;
            while (!pending.empty()) {
                PyObject *value = pending.back();
                pending.pop_back();
                inside.clear();
                if (value != root && own_id(value)) continue;  // a resource of its own holds its own anchors
                if (PyDict_Check(value)) {
                    for (nb::handle keyword : keywords) {
                        nb::object anchor = anchor_name(value, keyword);
                        if (anchor.is_valid() && !PyDict_SetDefault(anchors.ptr(), anchor.ptr(), value))
                            throw nb::python_error();
                    }
                    PyObject *key, *sub;
                    Py_ssize_t pos = 0;
                    while (PyDict_Next(value, &pos, &key, &sub))
                        if (PyDict_Check(sub) || PyList_Check(sub)) inside.push_back(sub);
                } else {
                    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
                        PyObject *item = PyList_GET_ITEM(value, i);
                        if (PyDict_Check(item) || PyList_Check(item)) inside.push_back(item);
                    }
                }
                pending.insert(pending.end(), inside.rbegin(), inside.rend());  // walked in their order
            }
        }
        return get(anchors.ptr(), name);
    }

    // The reference to `target` in the listing: where it lies, else a new
    // definition carried in "$defs" (read in `resource` at `base_uri`, where it lies).
    nb::object reference_to(PyObject *target, nb::handle hint, PyObject *resource, nb::handle base_uri) {
        auto known = located_.find(target);
        if (known != located_.end()) return kit::concat({KIT_NAME("#"), known->second});
        std::string base = def_name(hint);
        nb::object name = nb::str(base.c_str());
        for (int n = 2; used_.contains(name); ++n) name = nb::str((base + "_" + std::to_string(n)).c_str());
        used_.add(name);
        nb::object at = kit::concat({nb::str("/$defs/"), name});
        located_.emplace(target, at);
        pending_.push_back({target, name, resource, nb::borrow(base_uri)});
        put(defs_, name, nb::none());  // its place in the order of "$defs"
        locate(target, at, false);
        return kit::concat({KIT_NAME("#"), at});
    }

    // Where the reference `value` of `from` (nullptr: already recorded) leads
    // in the listing; invalid when it is left out: one that names nothing,
    // that is no text, or that leads outside the listing (nothing is retrieved).
    nb::object reference(nb::handle value, PyObject *from, bool dynamic = false, bool recursive = false) {
        if (!PyUnicode_Check(value.ptr())) {
            unresolved_.append(value);
            return nb::object();
        }
        nb::object hint;
        PyObject *target = nullptr, *resource = resource_;
        nb::object base = base_;
        if (kit::truthy(value.attr("startswith")(KIT_NAME("#")))) {
            // a fragment is read in the resource it is written in (the subschema with its own "$id")
            target = resolve(value, hint, resource_);
        } else {
            // A URI that names the schema itself, as its "$id" does, or one
            // of its subschemas by theirs: inside it.
            nb::object parts = uri_parts(value);
            PyObject *named = nullptr;
            if (own_uri_.is_valid() && kit::equals(parts.attr("url"), own_uri_)) named = top_;
            else named = embedded(parts.attr("url"));
            if (!named) {
                outside_.append(value);
                return nb::object();
            }
            target = resolve(kit::concat({KIT_NAME("#"), parts.attr("fragment")}), hint, named);
            resource = named == top_ ? nullptr : named;
            base = parts.attr("url");
        }
        if (!target) {
            unresolved_.append(value);
            return nb::object();
        }
        if (from && PyDict_Check(target)) refs_[from].push_back(target);
        if (dynamic && dynamic_scope_may_differ(value, target)) dynamic_.append(value);
        if (recursive && recursive_scope_may_differ(target)) dynamic_.append(value);
        return reference_to(target, hint, resource, base);
    }

    // A "$dynamicRef" leads where it is written to lead unless its target
    // names itself by the reference's fragment with a "$dynamicAnchor": then
    // the check takes the outermost resource of the value's dynamic scope
    // that has such an anchor, which may lie elsewhere when more than one
    // resource of the document has one. The listing, one document of
    // pointers, has only the first.
    bool dynamic_scope_may_differ(nb::handle value, PyObject *target) {
        if (dialect_.anchors != Anchors::kAnchorAndDynamic || !PyDict_Check(target)) return false;
        nb::object name = kit::import("urllib.parse").attr("unquote")(value.attr("partition")(KIT_NAME("#"))[2]);
        if (PyUnicode_GET_LENGTH(name.ptr()) == 0 || kit::truthy(name.attr("startswith")(KIT_NAME("/")))) return false;
        PyObject *anchor = get(target, KIT_NAME("$dynamicAnchor"));
        if (!anchor || !kit::equals(nb::handle(anchor), name)) return false;
        return resources_anchoring(name) > 1;
    }

    // A "$recursiveRef" (2019-09) leads where it is written, to its
    // resource's root, unless that root has "$recursiveAnchor": true: then
    // the check takes the outermost resource of the value's dynamic scope
    // whose root has one too, which may lie elsewhere when more than one
    // resource of the document has one.
    bool recursive_scope_may_differ(PyObject *target) {
        if (dialect_.anchors != Anchors::kAnchor || !PyDict_Check(target)) return false;
        if (get(target, KIT_NAME("$recursiveAnchor")) != Py_True) return false;
        size_t anchored = 0;
        each_mapping([&](PyObject *value, PyObject *resource) {
            if (value == resource && get(value, KIT_NAME("$recursiveAnchor")) == Py_True) ++anchored;
        });
        return anchored > 1;
    }

    // How many resources of the document (its root, the subschemas with an
    // "$id" of their own) have a mapping whose "$dynamicAnchor" is `name`.
    size_t resources_anchoring(nb::handle name) {
        std::unordered_set<PyObject *> resources;
        each_mapping([&](PyObject *value, PyObject *resource) {
            PyObject *anchor = get(value, KIT_NAME("$dynamicAnchor"));
            if (anchor && PyUnicode_Check(anchor) && kit::equals(nb::handle(anchor), name)) resources.insert(resource);
        });
        return resources.size();
    }

    // Calls visit(mapping, its resource) for every mapping of the document:
    // the resource is the root, or the innermost subschema with an "$id" of
    // its own about the mapping (the mapping itself where it has one).
    template <class Visit>
    void each_mapping(Visit visit) {
        std::vector<std::pair<PyObject *, PyObject *>> pending{{root_.ptr(), root_.ptr()}};
        while (!pending.empty()) {
            auto [value, resource] = pending.back();
            pending.pop_back();
            if (PyDict_Check(value)) {
                if (value != root_.ptr() && own_id(value)) resource = value;
                visit(value, resource);
                PyObject *key, *sub;
                Py_ssize_t pos = 0;
                while (PyDict_Next(value, &pos, &key, &sub))
                    if (PyDict_Check(sub) || PyList_Check(sub)) pending.emplace_back(sub, resource);
            } else {
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
                    PyObject *item = PyList_GET_ITEM(value, i);
                    if (PyDict_Check(item) || PyList_Check(item)) pending.emplace_back(item, resource);
                }
            }
        }
    }

    // A copy of the schema with each reference pointing into the listing;
    // one that is left out goes (its siblings stay), as the document's own
    // expansion does. A "$recursiveRef" becomes a "$ref" to where it leads
    // (in "allOf" beside a "$ref" of the schema's own): the check reads
    // "$recursiveRef" as "#", the root, which the listing may have moved. An
    // "$id" and the other keywords that name a URI go: the listing is one
    // document, in which every reference is a pointer from its root.
    nb::object rewrite(PyObject *schema) {
        if (!PyDict_Check(schema)) return nb::borrow(schema);
        Nested guard;
        nb::object outer_base = base_;
        PyObject *outer_resource = resource_;
        if (PyObject *id = own_id(schema)) {
            base_ = uri_parts(id).attr("url");
            if (schema != top_) resource_ = schema;
        }
        PyObject *from = walked_set_.insert(schema).second ? schema : nullptr;
        if (from) walked_.push_back(schema);
        nb::dict out;
        nb::list recursive;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(schema, &pos, &key, &value)) {
            Uri uri = uri_keyword(key, dialect_.legacy_ids);
            if (uri == Uri::kRef || uri == Uri::kDynamicRef || uri == Uri::kRecursiveRef) {
                nb::object to = reference(value, from, uri == Uri::kDynamicRef, uri == Uri::kRecursiveRef);
                if (!to.is_valid()) continue;
                if (uri == Uri::kRecursiveRef)
                    recursive.append(to);
                else
                    put(out, key, to);
                continue;
            }
            if (uri == Uri::kSchema && schema == top_ && !dialect_of(value).is_none()) {
                put(out, key, value);
                continue;
            }
            if (uri != Uri::kNone) {
                // a plain name its references were read by: nothing to retrieve
                bool named = dialect_.anchors == Anchors::kFragmentIds && anchor_keywords()[0].equal(nb::handle(key)) &&
                             anchor_name(schema, key).is_valid();
                if (!named) dropped_.append(nb::make_tuple(nb::handle(key), nb::handle(value)));
                continue;
            }
            switch (holds(key, value, dialect_)) {
                case Holds::kOne:
                    put(out, key, rewrite(value));
                    break;
                case Holds::kList: {
                    nb::list items;
                    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i)
                        items.append(rewrite(PyList_GET_ITEM(value, i)));
                    put(out, key, items);
                    break;
                }
                case Holds::kMap: {
                    nb::dict members;
                    PyObject *name, *sub;
                    Py_ssize_t at = 0;
                    while (PyDict_Next(value, &at, &name, &sub))
                        put(members, name, is_schema(sub) ? rewrite(sub) : nb::borrow(sub));
                    put(out, key, members);
                    break;
                }
                case Holds::kNothing:
                    put(out, key, value);
                    break;
            }
        }
        for (nb::handle to : recursive) {
            if (!kit::contains(out, KIT_NAME("$ref"))) {
                put(out, KIT_NAME("$ref"), to);
                continue;
            }
            nb::dict one;
            one[KIT_NAME("$ref")] = to;
            PyObject *parts = get(out.ptr(), KIT_NAME("allOf"));
            if (parts && PyList_Check(parts)) {
                if (PyList_Append(parts, one.ptr()) < 0) throw nb::python_error();
            } else {
                nb::list made;
                made.append(one);
                put(out, KIT_NAME("allOf"), made);
            }
        }
        base_ = outer_base;
        resource_ = outer_resource;
        return out;
    }
};

// The listing without references: the schema itself where it can be.
nb::object plain_listing(nb::handle schema) {
    if (!object_body(schema)) return wrapper_of(schema);
    if (schema.is_none()) {
        nb::dict only;
        only[KIT_NAME("type")] = KIT_NAME("object");
        return only;
    }
    if (kit::contains(schema, KIT_NAME("type"))) return nb::borrow(schema);
    PyObject *copied = PyDict_Copy(schema.ptr());
    if (!copied) throw nb::python_error();
    nb::object copy = nb::steal(copied);
    copy[KIT_NAME("type")] = KIT_NAME("object");
    return copy;
}

}  // namespace

bool object_body(nb::handle schema) {
    if (schema.is_none()) return true;
    if (!PyDict_Check(schema.ptr())) return false;
    if (kit::contains(schema, KIT_NAME("type"))) return typed_object(schema.ptr());
    for (const char *key : {"anyOf", "oneOf", "not", "enum", "const", "$ref", "$dynamicRef", "if"})
        if (kit::contains(schema, nb::handle(kit::intern(key)))) return false;
    PyObject *parts = get(schema.ptr(), KIT_NAME("allOf"));
    if (!parts) return true;
    if (!PyList_Check(parts)) return false;
    for (nb::handle part : nb::handle(parts))
        if (typed_object(part.ptr())) return true;
    return false;
}

bool has_uri_keywords(nb::handle schema) { return refers(schema.ptr(), dialect_flags(schema.ptr())); }

ListedSchema input_schema(nb::handle schema, nb::handle root) {
    if (!has_uri_keywords(schema))
        return {plain_listing(schema), nb::list(), nb::list(), nb::list(), nb::none(), nb::list()};
    bool own = root.is_none() || root.is(schema);
    Listing listing(own ? schema : root, own);
    nb::object listed = listing.list(schema);
    return {listed, listing.unresolved(), listing.outside(), listing.dropped(), listing.refusal(), listing.dynamic()};
}

}  // namespace kvt::toolserver_kit
