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
#include "native/toolserver_kit/toolserver_kit.h"

#include <string>
#include <unordered_map>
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

bool is_ref(PyObject *key, PyObject *value) {
    return PyUnicode_Check(value) && PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "$ref") == 0;
}

// How a keyword holds subschemas: one, a list of them, or a mapping of names
// to them. Values under other keywords ("enum", "const", "default",
// "examples", an OpenAPI "discriminator") are data, never rewritten.
enum class Holds { kNothing, kOne, kList, kMap };

Holds holds(PyObject *key, PyObject *value) {
    if (!PyUnicode_Check(key)) return Holds::kNothing;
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
void each_subschema(PyObject *schema, Visit &&visit) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(schema, &pos, &key, &value)) {
        switch (holds(key, value)) {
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

bool refers(PyObject *schema) {
    if (!PyDict_Check(schema)) return false;
    Nested guard;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(schema, &pos, &key, &value))
        if (is_ref(key, value)) return true;
    bool found = false;
    each_subschema(schema, [&](PyObject *sub, PyObject *, PyObject *) { found = found || refers(sub); });
    return found;
}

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
        for (size_t i = 0; i < pending_.size(); ++i) put(defs_, pending_[i].second, rewrite(pending_[i].first));

        if (wrapped) {
            nb::dict listed = wrapper_of(body);
            if (PyDict_GET_SIZE(defs_.ptr()) > 0) listed[KIT_NAME("$defs")] = defs_;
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

private:
    nb::handle root_;
    bool root_is_schema_;
    // Where each mapping of the listing lies, as a JSON pointer; the schema
    // and the root hold the objects for the whole listing.
    std::unordered_map<PyObject *, nb::object> located_;
    std::vector<std::pair<PyObject *, nb::object>> pending_;  // carried targets and their names
    nb::dict defs_;
    nb::set used_;
    nb::list unresolved_;

    void locate(PyObject *schema, nb::handle at, bool with_self = true) {
        if (!PyDict_Check(schema)) return;
        if (with_self && !located_.emplace(schema, nb::borrow(at)).second) return;
        Nested guard;
        each_subschema(schema, [&](PyObject *sub, PyObject *key, PyObject *name) {
            nb::object where = kit::concat({at, KIT_NAME("/"), escaped(key)});
            if (name) where = kit::concat({where, KIT_NAME("/"), escaped(name)});
            locate(sub, where);
        });
    }

    // The object `ref` names in the root (borrowed), with a hint for its
    // name; nullptr when it names no schema there.
    PyObject *resolve(nb::handle ref, nb::object &hint) {
        if (!kit::truthy(ref.attr("startswith")(KIT_NAME("#")))) return nullptr;
        nb::object fragment =
            kit::import("urllib.parse").attr("unquote")(kit::slice(ref, 1, PY_SSIZE_T_MAX));
        PyObject *at = root_.ptr();
        hint = nb::str("root");
        if (PyUnicode_GET_LENGTH(fragment.ptr()) == 0) {
            if (!root_is_schema_) return nullptr;  // a whole OpenAPI document is no schema
        } else if (kit::truthy(fragment.attr("startswith")(KIT_NAME("/")))) {
            nb::object segments = kit::slice(fragment, 1, PY_SSIZE_T_MAX).attr("split")(KIT_NAME("/"));
            for (nb::handle raw : segments) {
                nb::object segment =
                    raw.attr("replace")(KIT_NAME("~1"), KIT_NAME("/")).attr("replace")(KIT_NAME("~0"), KIT_NAME("~"));
                if (PyDict_Check(at)) {
                    at = get(at, segment);
                } else if (PyList_Check(at) && kit::truthy(segment.attr("isdecimal")()) &&
                           (PyUnicode_GET_LENGTH(segment.ptr()) == 1 ||
                            !kit::truthy(segment.attr("startswith")(KIT_NAME("0"))))) {
                    Py_ssize_t i = PyLong_AsSsize_t(nb::int_(segment).ptr());
                    if (i == -1 && PyErr_Occurred()) throw nb::python_error();
                    at = i < PyList_GET_SIZE(at) ? PyList_GET_ITEM(at, i) : nullptr;
                } else {
                    at = nullptr;
                }
                if (!at) return nullptr;
                hint = segment;
            }
        } else {
            hint = fragment;
            at = anchored(at, fragment);
        }
        return at && is_schema(at) ? at : nullptr;
    }

    // The first mapping inside `value` whose "$anchor" is `name`.
    PyObject *anchored(PyObject *value, nb::handle name) {
        Nested guard;
        if (PyDict_Check(value)) {
            PyObject *anchor = get(value, KIT_NAME("$anchor"));
            if (anchor && PyUnicode_Check(anchor) && kit::equals(anchor, name)) return value;
            PyObject *key, *sub;
            Py_ssize_t pos = 0;
            while (PyDict_Next(value, &pos, &key, &sub))
                if (PyObject *found = anchored(sub, name)) return found;
        } else if (PyList_Check(value)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i)
                if (PyObject *found = anchored(PyList_GET_ITEM(value, i), name)) return found;
        }
        return nullptr;
    }

    // The reference to `target` in the listing: where it lies, else a new
    // definition carried in "$defs".
    nb::object reference_to(PyObject *target, nb::handle hint) {
        auto known = located_.find(target);
        if (known != located_.end()) return kit::concat({KIT_NAME("#"), known->second});
        std::string base = def_name(hint);
        nb::object name = nb::str(base.c_str());
        for (int n = 2; used_.contains(name); ++n) name = nb::str((base + "_" + std::to_string(n)).c_str());
        used_.add(name);
        nb::object at = kit::concat({nb::str("/$defs/"), name});
        located_.emplace(target, at);
        pending_.emplace_back(target, name);
        put(defs_, name, nb::none());  // its place in the order of "$defs"
        locate(target, at, false);
        return kit::concat({KIT_NAME("#"), at});
    }

    // A copy of the schema with each reference pointing into the listing;
    // one that names nothing is left out (its siblings stay), as the
    // document's own expansion does. An "$id" goes: the listing is one
    // document, in which every reference is a pointer from its root.
    nb::object rewrite(PyObject *schema) {
        if (!PyDict_Check(schema)) return nb::borrow(schema);
        Nested guard;
        nb::dict out;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(schema, &pos, &key, &value)) {
            if (is_ref(key, value)) {
                nb::object hint;
                if (PyObject *target = resolve(value, hint))
                    put(out, key, reference_to(target, hint));
                else
                    unresolved_.append(nb::handle(value));
                continue;
            }
            if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "$id") == 0) continue;
            switch (holds(key, value)) {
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

bool has_references(nb::handle schema) { return refers(schema.ptr()); }

ListedSchema input_schema(nb::handle schema, nb::handle root) {
    if (!has_references(schema)) return {plain_listing(schema), nb::list()};
    bool own = root.is_none() || root.is(schema);
    Listing listing(own ? schema : root, own);
    nb::object listed = listing.list(schema);
    return {listed, listing.unresolved()};
}

}  // namespace kvt::toolserver_kit
