// The look for long numerals (NumeralLook) on its own, for a reader of
// another module that parses a CSV text itself (a worksheet's entry): started
// when made, it looks at the text's bytes on a thread of its own beside the
// caller's parse, and tells its marks when finished. The text is UTF-8, its
// columns as many as its header's fields.
#include "native/host_file/host_file.h"

#include <algorithm>
#include <memory>

namespace kvt::host_file {

using namespace nb::literals;

namespace {

class LongNumerals {
  public:
    // `text`: the path of a file (str) or the bytes of the text, kept here
    // until the look ends; `records`: the data records the parse takes
    // (None: all).
    LongNumerals(nb::handle text, nb::handle records_given) {
        int64_t records = -1;
        if (!records_given.is_none()) {
            // more than a text could hold: all
            int overflow = 0;
            long long r = PyLong_AsLongLongAndOverflow(records_given.ptr(), &overflow);
            if (r == -1 && PyErr_Occurred()) throw nb::python_error();
            records = overflow > 0 ? -1 : std::max<long long>(0, r);
        }
        if (PyBytes_Check(text.ptr())) {
            keep_ = nb::borrow(text);
            look_ = std::make_unique<NumeralLook>(PyBytes_AS_STRING(text.ptr()), (size_t)PyBytes_GET_SIZE(text.ptr()),
                                                  NumeralLook::kHeaderFields, records);
        } else {
            kit::require_str(text, "text");
            nb::str encoding("utf-8");
            CsvText source{text, encoding, nb::handle()};
            look_ = std::make_unique<NumeralLook>(source, NumeralLook::kHeaderFields, records);
        }
        look_->start();
    }
    // (marks, long_run): for each column, whether one of its texts may write
    // a number no double spells, and whether the bytes hold a run of 16
    // digits and points anywhere (a whole number past int64 among them);
    // None where the text could not be looked at.
    nb::object finish() {
        if (!look_) return nb::none();
        const std::vector<char> *marked = look_->finish();
        nb::object out = nb::none();
        if (marked) {
            nb::list marks;
            for (char c : *marked) marks.append(nb::bool_(c != 0));
            bool long_run = !look_->told() || look_->told()->long_numeral;
            out = nb::make_tuple(marks, nb::bool_(long_run));
        }
        look_.reset();
        keep_ = nb::object();
        return out;
    }

  private:
    nb::object keep_;
    std::unique_ptr<NumeralLook> look_;
};

}  // namespace

void define_numeral_marks(nb::module_ &m) {
    nb::class_<LongNumerals>(m, "_LongNumerals")
        .def(nb::init<nb::handle, nb::handle>(), "text"_a, "records"_a.none() = nb::none())
        .def("finish", &LongNumerals::finish);
}

}  // namespace kvt::host_file
