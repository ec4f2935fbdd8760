// Help texts, annotations and signatures of class members built by
// ClassBuilder: what help(), inspect and stub generators show for an operation.
#pragma once

#include <initializer_list>

#include "kit/kit.h"

namespace kit {

struct Description {
    const char *name;
    const char *doc;
    const char *result;  // the result annotation, or nullptr
};

// Gives each named member already in the class namespace its docstring and
// result annotation (ClassBuilder::doc and ClassBuilder::types): a property
// gets the docstring, the annotation going to its getter.
KIT_API void describe(ClassBuilder &c, std::initializer_list<Description> members);

// A Python function compiled from "def <name><signature>: pass" with postponed
// annotations, so every declared type stays the text it was written as, e.g.
// "(self, path: str, retry: int = 3, *args: Any, **kwargs: Any) -> str | None".
KIT_API nb::object signature_template(const char *name, const char *signature);

// A function object that calls `impl` and carries the shape of `tmpl` (a
// signature_template): __name__, __qualname__, __module__, __annotations__,
// __defaults__, __kwdefaults__, __signature__ and `doc` (None when null).
// `impl` parses the call itself; the template only describes it.
KIT_API nb::object shaped_function(nb::handle impl, const char *name, const char *qualname, const char *module,
                                   nb::handle tmpl, const char *doc);

// shaped_function for a member of the class being built, from its signature text.
KIT_API nb::object shaped_member(const ClassBuilder &c, const char *name, nb::handle impl, const char *signature,
                                 const char *doc = nullptr);

// The inspect.Signature of a nanobind function with these annotations
// ({"param": "str", "return": "None"}): its parameter names, kinds and
// defaults come from the binding itself. A kit function computes its own from
// its __annotations__; this is for a signature set by hand.
KIT_API nb::object signature_of(nb::handle fn, nb::handle annotations);

}  // namespace kit
