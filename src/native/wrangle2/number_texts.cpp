// The digits of whole numbers written straight into the buffers of an Arrow
// text array (offsets and data), as the CSV and JSON writers write them: no
// text object per value. TEXT of a column of ints gives pandas' own texts of
// them, astype(str)'s, in the text dtype pandas keeps in Arrow; blanks stay
// missing. Reads run with the GIL held, the writing without it.
#include "native/wrangle2/wrangle2.h"

#include "kit/columns.h"

#include <charconv>

namespace kvt::wrangle2 {

namespace {

constexpr size_t kDigitsRoom = 20;  // "-9223372036854775808"

}  // namespace

nb::object digits_array(const int64_t *values, const uint8_t *blank, size_t n, nb::handle dtype) {
    kit::ArrowTextsBuilder out(n, n * kDigitsRoom, blank != nullptr);
    int64_t *offsets = out.offsets();
    char *data = out.data();
    size_t at = 0;
    {
        nb::gil_scoped_release release;
        for (size_t i = 0; i < n; ++i) {
            if (blank && blank[i])
                out.set_missing(i);
            else
                at = (size_t)(std::to_chars(data + at, data + at + kDigitsRoom, values[i]).ptr - data);
            offsets[i + 1] = (int64_t)at;
        }
    }
    return out.finish(at, dtype);
}

nb::object digits_of_whole_kind(nb::handle col, nb::handle dtype) {
    if (!kit::whole_number_kind(col)) return {};
    kit::MaskedInts ints;
    if (!kit::int64_values(col, &ints)) return {};  // an unsigned value past int64
    return digits_array(ints.values, ints.blank, ints.size, dtype);
}

}  // namespace kvt::wrangle2
