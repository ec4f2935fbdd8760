// Help texts and result annotations of class members built by ClassBuilder:
// what help(), inspect and stub generators show for an operation.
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

// The inspect.Signature of a nanobind function with these annotations
// ({"param": "str", "return": "None"}): its parameter names, kinds and
// defaults come from the binding itself. A kit function computes its own from
// its __annotations__; this is for a signature set by hand.
KIT_API nb::object signature_of(nb::handle fn, nb::handle annotations);

}  // namespace kit
