// The shapes of a CSV text that the loads' reading (',' between fields, the
// first line the header) would make into other rows than the file writes,
// refused with what the file holds: a header of another separator above rows
// that hold ',', and rows that are all wider than the header.
#include <string>
#include <utility>

#include "native/host_file/host_file.h"
#include "native/host_file/scan.h"

namespace kvt::host_file {

namespace {

// The separators other than ',' a header may be written with, as messages name them.
constexpr std::pair<char, const char *> kOtherSeparators[] = {{';', "';'"}, {'\t', "tabs"}, {'|', "'|'"}};

// The first 60 characters of a text, "…" after them where it is longer.
nb::object shortened(const std::string &text) {
    nb::object t = nb::steal(PyUnicode_DecodeUTF8(text.data(), (Py_ssize_t)text.size(), "replace"));
    if (!t.is_valid()) throw nb::python_error();
    if (nb::len(t) <= 60) return t;
    return t[nb::slice(nb::none(), nb::int_(60), nb::none())] + nb::str("…");
}

[[noreturn]] void raise_shape(nb::handle message) {
    kit::raise(kit::import_attr("korvantacore.exceptions", "CsvShapeError").ptr(), message);
}

// " (line 3)" for the first of the records refused, where their lines are the file's.
nb::object first_refused_line(const scan::LongRows &rows, const Unshift &how) {
    if (!how.numbered || rows.refused().empty()) return nb::str("");
    return nb::str(" (line {})").format(rows.editor_line(*rows.refused().begin()));
}

}  // namespace

void refuse_other_separator(const scan::LongRows &rows, const Unshift &how) {
    if (rows.header_fields() != 1 || rows.header_names().size() != 1) return;
    const std::string &header = rows.header_names()[0];
    for (auto [sep, name] : kOtherSeparators) {
        if (header.find(sep) == std::string::npos) continue;
        raise_shape(nb::str("the header holds {0} and no ',', but its rows hold ','{1}: the loads read ',' between "
                            "fields, which splits each row where a file separated by {0} writes a decimal or "
                            "thousands comma ('2,50', '1,200'); save it with ',' between fields, or with '.' as the "
                            "decimal mark and no thousands separator, and load it again")
                        .format(nb::str(name), first_refused_line(rows, how)));
    }
}

[[noreturn]] void refuse_every_row(const scan::LongRows &rows) {
    std::string first;
    for (const std::string &name : rows.header_names()) first += (first.empty() ? "" : ",") + name;
    int64_t width = rows.header_fields(), least = rows.wide_least_fields(), most = rows.wide_most_fields();
    nb::object counts = least == most ? nb::str("{}").format(least) : nb::str("{} to {}").format(least, most);
    raise_shape(nb::str("every data row holds more fields than the first line, which the loads read as the header: "
                        "it holds {} {} ({}), the rows {}; where a title or a line of counts stands above the header, "
                        "remove it, and where the header is short of names, add them, then load it again")
                    .format(width, width == 1 ? "field" : "fields", nb::repr(shortened(first)), counts));
}

}  // namespace kvt::host_file
