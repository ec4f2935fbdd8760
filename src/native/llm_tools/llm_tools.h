// The AI assistant: chat clients of OpenAI-compatible endpoints and of the
// platform's own language-model endpoint, code generation from a user's
// request, and the class-level cache of the region's assistants and apps.
#pragma once

#include "kit/coro.h"
#include "kit/statements.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::llm_tools {

// The module namespace (imports, the classes); bound first by the body.
extern kit::Globals g_names;
#define LT_GLOBAL(s) ::kvt::llm_tools::g_names(KIT_NAME(s))

void define_lang_chain_helper(nb::module_ &m);    // chat.cpp
void define_openai_helper(nb::module_ &m);        // chat.cpp (+ chat_async.cpp)
void define_ai_assistant_helper(nb::module_ &m);  // assistant.cpp (+ endpoints.cpp, cleaning.cpp)
void define_ai_cache(nb::module_ &m);             // cache.cpp
void define_openapi_spec_helper(nb::module_ &m);  // openapi.cpp

// OpenAIHelper's asynchronous operations (chat_async.cpp), added by define_openai_helper.
void add_async_chat(nb::module_ &m, kit::ClassBuilder &c);
// AIAssistantHelper's address, token and model operations (endpoints.cpp) and
// its code clean-up (cleaning.cpp), added by define_ai_assistant_helper.
void add_endpoints(kit::ClassBuilder &c);
void add_cleaning(kit::ClassBuilder &c);
// OpenAPISpecHelper's endpoint metadata and "x-kvt-" extensions
// (openapi_meta.cpp): operations 8 to 14 and extract_kvt_app_meta.
void add_endpoint_metadata(kit::ClassBuilder &c);
void add_app_meta(kit::ClassBuilder &c);

// What openapi_meta.cpp uses of openapi.cpp: the endpoint's normal form, the
// reference operations, and a reference's target (borrowed) or nullptr.
nb::object normalize_endpoint(nb::handle endpoint);
nb::object resolve_ref(nb::handle ref, nb::handle root);
nb::object resolve_all_refs(nb::handle schema, nb::handle root);
PyObject *find_ref_target(nb::handle ref, nb::handle root);

// While generate_tools_meta_from_app_url lists `doc`'s tools on this thread,
// the lookups of its paths go through an index made once, and what each
// record copies counts against the listing's bound; outside a listing of
// `doc` these do nothing (listed_path_item returns false, listed_app_meta an
// invalid object).
bool listed_path_item(nb::handle doc, nb::handle paths, nb::handle norm, PyObject **item);
void charge_listed_records(nb::handle doc, size_t values);
nb::object listed_app_meta(nb::handle doc);  // a copy of the listing's own
void keep_listed_app_meta(nb::handle doc, nb::handle meta);

// ---------------------------------------------------------------- shared helpers (chat.cpp)

// <Class>.logger.<level>(text), the class looked up at each call.
void log(const char *cls, const char *level, nb::handle text);

// Sets "role" to "user" in each message whose role is missing, false or
// "human", in the caller's own dictionaries.
void normalise_roles(nb::handle messages);

// float(value) for a floating-point parameter: TypeError naming the parameter
// when the value does not convert.
nb::object as_float(nb::handle value, const char *param);

// The argument checks shared by OpenAIHelper.chat and chat_async; returns
// the temperature as a float.
nb::object check_chat_args(nb::handle messages, nb::handle model, nb::handle api_key, nb::handle openai_org,
                           nb::handle max_tokens, nb::handle temperature, nb::handle timeout_sec, nb::handle api_url);

// The chat-completion request's headers (the organisation only when given)
// and body, members in the order the endpoint receives them.
nb::dict chat_headers(nb::handle api_key, nb::handle openai_org);
nb::dict chat_body(nb::handle model, nb::handle messages, nb::handle max_tokens, nb::handle temperature,
                   nb::handle stream);

// The failure text of a refused chat request.
nb::object failure_message(nb::handle status, nb::handle body);

// The piece of answer in one streamed line (a str), or an invalid object when
// the line carries none; a line that fails is logged on OpenAIHelper's logger
// and dropped.
nb::object stream_piece(nb::handle line);

// text[start:stop], as the interpreter slices.
inline nb::object slice_of(nb::handle text, Py_ssize_t start, Py_ssize_t stop = PY_SSIZE_T_MAX) {
    PyObject *r = PySequence_GetSlice(text.ptr(), start, stop);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// A new empty dict; a failed allocation raises (nb::dict() would hold null).
inline nb::dict new_dict() {
    PyObject *d = PyDict_New();
    if (!d) throw nb::python_error();
    return nb::steal<nb::dict>(d);
}

// A new empty list; the same for a list.
inline nb::list new_list() {
    PyObject *l = PyList_New(0);
    if (!l) throw nb::python_error();
    return nb::steal<nb::list>(l);
}

// A dict (or a subclass) argument, else TypeError naming the parameter.
inline void require_mapping(nb::handle h, const char *param, bool none_ok = false) {
    if (PyDict_Check(h.ptr()) || (none_ok && h.is_none())) return;
    kit::raise_type(param, "dict", h, none_ok);
}

// str.startswith / str.endswith for a str `text` (false for anything else).
inline bool has_affix(nb::handle text, nb::handle affix, int direction) {
    if (!PyUnicode_Check(text.ptr())) return false;
    Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), affix.ptr(), 0, PY_SSIZE_T_MAX, direction);
    if (r < 0) throw nb::python_error();
    return r != 0;
}
inline bool has_prefix(nb::handle text, nb::handle prefix) { return has_affix(text, prefix, -1); }
inline bool has_suffix(nb::handle text, nb::handle suffix) { return has_affix(text, suffix, 1); }

// str(x) is x exactly, not empty.
inline bool non_empty_str(nb::handle h) { return PyUnicode_CheckExact(h.ptr()) && PyUnicode_GET_LENGTH(h.ptr()) > 0; }

}  // namespace kvt::llm_tools
