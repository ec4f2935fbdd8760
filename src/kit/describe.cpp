#include "kit/describe.h"

namespace kit {

void describe(ClassBuilder &c, std::initializer_list<Description> members) {
    // The members are kit functions already (ClassBuilder makes them so).
    for (const Description &d : members) {
        c.doc(d.name, d.doc);
        if (d.result) c.types(d.name, {{"return", d.result}});
    }
}

nb::object signature_of(nb::handle fn, nb::handle annotations) {
    nb::object callables = kit::import("korvantacore._callables");
    return callables.attr("with_declared")(callables.attr("binding_signature")(fn), annotations);
}

}  // namespace kit
