// What a file's bytes say it is, before any encoding is guessed or any text
// parsed: a file whose first bytes mark an archive, a spreadsheet, a Parquet
// table (with "PAR1" at its end too) or a PDF (with its version) is no CSV
// text, whatever a detector reads into it; sampled
// bytes that are UTF-8 holding characters past ASCII are UTF-8 text.
#include <optional>
#include <string>
#include <string_view>

#include "native/host_file/host_file.h"

namespace kvt::host_file {

namespace {

// A format's own marks past its first bytes, where a text could begin with
// them too (a header "PAR1,PAR2" of numbered parameters, a column "%PDF").
enum class Mark { first_bytes, parquet_footer, pdf_version };

struct Kind {
    std::string_view magic;
    const char *what;  // as the message names it
    const char *hint;  // what works with this package instead
    Mark mark = Mark::first_bytes;
};

constexpr const char *kWriteOut = "the loads read CSV text and .xlsx spreadsheets: write it out as one of those";

// The first bytes of each kind: fixed by its format, not by its content.
constexpr Kind kKinds[] = {
    {std::string_view("PK\x03\x04", 4), "a spreadsheet (.xlsx) or another zip archive",
     "a spreadsheet loads under the ending .xlsx, another archive once unpacked"},
    {std::string_view("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8), "an older spreadsheet (.xls) or another Office file",
     kWriteOut},
    {std::string_view("PAR1", 4), "a Parquet file", kWriteOut, Mark::parquet_footer},
    {std::string_view("\x1f\x8b", 2), "a gzip archive", "unpack it first and load the file it holds"},
    {std::string_view("%PDF-", 5), "a PDF document", "a PDF holds no table to load", Mark::pdf_version},
};

constexpr size_t kMagicBytes = 8;

// A Parquet file ends with its footer's length (4 bytes) and "PAR1" again.
constexpr int64_t kParquetLeast = 12;

// Whether the file's bytes carry the rest of the kind's marks.
bool marked(const Kind &kind, const InFile &file, std::string_view head) {
    switch (kind.mark) {
        case Mark::first_bytes:
            return true;
        case Mark::parquet_footer: {
            int64_t size = file.size();
            return size >= kParquetLeast && file.read_at(size - 4, 4) == "PAR1";
        }
        case Mark::pdf_version: {
            // "%PDF-1.7": a digit, a point and a digit
            auto digit = [](char c) { return c >= '0' && c <= '9'; };
            return head.size() >= 8 && digit(head[5]) && head[6] == '.' && digit(head[7]);
        }
    }
    return true;
}

}  // namespace

nb::object not_csv_text(nb::handle path) {
    std::optional<InFile> file;
    std::string head;
    try {
        file.emplace(path);
        head = file->read_at(0, kMagicBytes);
        for (const Kind &kind : kKinds)
            if (std::string_view(head).substr(0, kind.magic.size()) == kind.magic && marked(kind, *file, head))
                return nb::str("{} is {}, not CSV text; {}").format(nb::repr(path), nb::str(kind.what),
                                                                    nb::str(kind.hint));
    } catch (nb::python_error &e) {
        // a file that cannot be read fails the read itself, with its own error
        if (!e.matches(PyExc_OSError)) throw;
    }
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
            // a character cut off at the block's end counts only beside whole ones
            if (i + k >= n) return cut_end && wide ? Utf8Reading::multi_byte : Utf8Reading::not_utf8;
            unsigned char c = p[i + k];
            if (k == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) return Utf8Reading::not_utf8;
        }
        wide = true;
        i += len;
    }
    return wide ? Utf8Reading::multi_byte : Utf8Reading::plain;
}

}  // namespace kvt::host_file
