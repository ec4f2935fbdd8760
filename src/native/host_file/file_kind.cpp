// What a file's bytes say it is, before any encoding is guessed or any text
// parsed: a file whose first bytes mark an archive, a spreadsheet, a Parquet
// table or a PDF is no CSV text, whatever a detector reads into it; sampled
// bytes that are UTF-8 holding characters past ASCII are UTF-8 text.
#include <string>
#include <string_view>

#include "native/host_file/host_file.h"

namespace kvt::host_file {

namespace {

struct Kind {
    std::string_view magic;
    const char *what;  // as the message names it
    const char *hint;  // what works with this package instead
};

constexpr const char *kWriteOut = "the loads read CSV text and .xlsx spreadsheets: write it out as one of those";

// The first bytes of each kind: fixed by its format, not by its content.
constexpr Kind kKinds[] = {
    {std::string_view("PK\x03\x04", 4), "a spreadsheet (.xlsx) or another zip archive",
     "a spreadsheet loads under the ending .xlsx, another archive once unpacked"},
    {std::string_view("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8), "an older spreadsheet (.xls) or another Office file",
     kWriteOut},
    {std::string_view("PAR1", 4), "a Parquet file", kWriteOut},
    {std::string_view("\x1f\x8b", 2), "a gzip archive", "unpack it first and load the file it holds"},
    {std::string_view("%PDF", 4), "a PDF document", "a PDF holds no table to load"},
};

constexpr size_t kMagicBytes = 8;

}  // namespace

nb::object not_csv_text(nb::handle path) {
    std::string head;
    try {
        InFile file(path);
        head = file.read_at(0, kMagicBytes);
    } catch (nb::python_error &e) {
        // a file that cannot be read fails the read itself, with its own error
        if (!e.matches(PyExc_OSError)) throw;
        return nb::object();
    }
    for (const Kind &kind : kKinds)
        if (std::string_view(head).substr(0, kind.magic.size()) == kind.magic)
            return nb::str("{} is {}, not CSV text; {}").format(nb::repr(path), nb::str(kind.what),
                                                                nb::str(kind.hint));
    return nb::object();
}

void require_csv_text(nb::handle path) {
    nb::object told = not_csv_text(path);
    if (told.is_valid()) kit::raise(kit::import_attr("korvantacore.exceptions", "NotCsvTextError").ptr(), told);
}

Utf8Reading utf8_reading(const char *data, size_t n, bool cut_start, bool cut_end) {
    const auto *p = reinterpret_cast<const unsigned char *>(data);
    size_t i = 0;
    // a block taken from inside the file may start within a character
    if (cut_start)
        while (i < n && i < 3 && (p[i] & 0xC0) == 0x80) ++i;
    bool wide = false;
    while (i < n) {
        unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // the bounds of the second byte (no overlong form, no surrogate)
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return Utf8Reading::not_utf8;
        }
        for (size_t k = 1; k < len; ++k) {
            // a character cut off at the block's end tells nothing either way: the
            // block is read as far as it goes
            if (i + k >= n) return !cut_end ? Utf8Reading::not_utf8 : wide ? Utf8Reading::multi_byte : Utf8Reading::plain;
            unsigned char c = p[i + k];
            if (k == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) return Utf8Reading::not_utf8;
        }
        wide = true;
        i += len;
    }
    return wide ? Utf8Reading::multi_byte : Utf8Reading::plain;
}

}  // namespace kvt::host_file
