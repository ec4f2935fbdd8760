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
// result annotation. A method becomes a function object that carries them
// (keeping its place and kind, instance or static); a property keeps its
// getter and setter and gets the docstring, the annotation going to its getter.
KIT_API void describe(ClassBuilder &c, std::initializer_list<Description> members);

// The inspect.Signature of a nanobind function with these annotations
// ({"param": "str", "return": "None"}): its parameter names, kinds and
// defaults come from the binding itself.
KIT_API nb::object signature_of(nb::handle fn, nb::handle annotations);

}  // namespace kit
