// The columns of a CSV text that may write a number no double spells: a
// numeral of more than 15 significant digits (0.10000000000000000001, which
// the parser reads as 0.1) or with an exponent of three digits (1e-400,
// read as 0). The doubles of such a column cannot tell it (0.1 is a short
// double), so the text's bytes are looked at: first all at once, in parts on
// the data threads, for a run of 16 digits and points or an exponent marker
// before three digits anywhere (byte_look.cpp: most texts hold none, and
// every column is then told at once); where one is met, the records are walked field by field to
// tell which columns hold one. No Python object is touched without the GIL.
#include "native/host_file/host_file.h"

#include "kit/columns.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace kvt::host_file {

using namespace nb::literals;

namespace {

// A run of digits and points this long may hold more than 15 significant digits.
constexpr int kLongRun = 16;
// An exponent of this many digits may reach past a double's range.
constexpr int kLongExponent = 3;
// The parser's quoting rule: a quote opens a quoted field only at the
// field's start; inside one a doubled quote is a quote of the text, and a
// quote before anything else closes it (the field goes on unquoted); a
// quote anywhere else is a character of the text (`screen 27"`).
class Quoting {
  public:
    // Reads b: whether it stands outside quotes (a separator or a line
    // break there ends a field), not inside a quoted field or as one of its quotes.
    bool outside(char b) {
        switch (state_) {
            case State::quoted:
                if (b == '"') state_ = State::closing;
                return false;
            case State::closing:
                if (b == '"') {
                    state_ = State::quoted;
                    return false;
                }
                break;
            case State::start:
                if (b == '"') {
                    state_ = State::quoted;
                    return false;
                }
                break;
            case State::field:
                break;
        }
        state_ = b == ',' || b == '\n' || b == '\r' ? State::start : State::field;
        return true;
    }
    bool open() const { return state_ == State::quoted; }
    // After bytes that hold no quote, the last of them `last`.
    void went_past(char last) { state_ = last == ',' || last == '\n' || last == '\r' ? State::start : State::field; }

  private:
    enum class State : unsigned char { start, field, quoted, closing };
    State state_ = State::start;
};

// A numeral's value as significant digits (no leading or trailing zero)
// and the power of ten of the first; false for a text that is no numeral
// (a sign, digits with one point, an exponent). Zero has no digits.
bool numeral_value(std::string_view t, std::string *digits, long *power) {
    size_t i = 0;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    digits->clear();
    long before = 0;  // digits before the point
    bool point = false, any = false;
    for (; i < t.size(); ++i) {
        char c = t[i];
        if (c >= '0' && c <= '9') {
            any = true;
            if (c == '0' && digits->empty()) {
                if (point) --before;  // a zero after the point and before the first digit
                continue;
            }
            digits->push_back(c);
            if (!point) ++before;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (!any) return false;
    long exponent = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool negative = i < t.size() && t[i] == '-';
        if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
        if (i == t.size()) return false;
        for (; i < t.size(); ++i) {
            if (t[i] < '0' || t[i] > '9' || exponent > 100000) return false;
            exponent = exponent * 10 + (t[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    if (i != t.size()) return false;
    while (!digits->empty() && digits->back() == '0') digits->pop_back();
    *power = before - 1 + exponent;
    return true;
}

// Whether a numeral is the shortest text of the double it reads as (as
// to_csv writes a computed float with its 17 digits): that double holds it,
// and the parser's reading of it is the number written.
bool double_writes(std::string_view t) {
    std::string digits, shortest;
    long power = 0, shortest_power = 0;
    if (!numeral_value(t, &digits, &power)) return false;
    if (digits.size() > 17) return false;  // more than any double's shortest text
    size_t b = !t.empty() && t[0] == '+' ? 1 : 0;
    double x;
    auto [end, ec] = std::from_chars(t.data() + b, t.data() + t.size(), x);
    if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(x)) return false;
    char buf[40];
    auto [last, written] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    if (written != std::errc()) return false;
    if (!numeral_value(std::string_view(buf, (size_t)(last - buf)), &shortest, &shortest_power)) return false;
    return digits == shortest && (digits.empty() || power == shortest_power);
}

// Follows a CSV text's fields (commas outside quotes; records ended by line
// breaks outside quotes; quotes read by the parser's rule) and marks the
// column of each field that holds a long run or a long exponent, unless the
// field is a numeral a double writes. Fed in pieces of any size.
class NumeralFields {
  public:
    explicit NumeralFields(size_t columns) : marked_(columns, 0) {}
    void feed(const char *p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            char b = p[i];
            bool outside = quoting_.outside(b);
            if (b == '"' && !outside) {
                end_run();
                continue;
            }
            if (outside && (b == ',' || b == '\n' || b == '\r')) {
                settle();
                field_ = b == ',' ? field_ + 1 : 0;
                end_run();
                continue;
            }
            if (kept_ < kFieldKept) text_[kept_++] = b;
            else long_field_ = true;
            bool digit = b >= '0' && b <= '9';
            if (digit || b == '.') {
                if (++run_ >= kLongRun) pending_ = true;
            } else {
                run_ = 0;
            }
            if (exponent_ >= 0 && digit) {
                if (++exponent_ >= kLongExponent) pending_ = true;
            } else if (b == 'e' || b == 'E') {
                exponent_ = 0;
                signed_ = false;
            } else if (exponent_ == 0 && !signed_ && (b == '-' || b == '+')) {
                signed_ = true;
            } else {
                exponent_ = -1;
            }
        }
    }
    // (the text's last field told too, where no line break ends it)
    std::vector<char> &marked() {
        settle();
        return marked_;
    }
    // The columns another walk of other records marked, marked here too.
    void add(NumeralFields &other) {
        std::vector<char> &theirs = other.marked();
        for (size_t j = 0; j < marked_.size() && j < theirs.size(); ++j) marked_[j] |= theirs[j];
    }

  private:
    // A field's bytes past which it is no numeral a double writes.
    static constexpr size_t kFieldKept = 40;

    void end_run() {
        run_ = 0;
        exponent_ = -1;
    }
    // The field ended: its column marked where it holds a long run or
    // exponent that is no double's own text.
    void settle() {
        if (pending_ && (long_field_ || !double_writes(std::string_view(text_, kept_))) && field_ < marked_.size())
            marked_[field_] = 1;
        pending_ = long_field_ = false;
        kept_ = 0;
    }
    std::vector<char> marked_;
    size_t field_ = 0;
    int run_ = 0, exponent_ = -1;  // exponent digits after a marker (-1: no marker before)
    Quoting quoting_;
    bool signed_ = false, pending_ = false, long_field_ = false;
    char text_[kFieldKept];  // the field's bytes (its quotes left out), the first kFieldKept
    size_t kept_ = 0;
};

// Counts the records of a CSV text that hold more than blanks, at least (a
// record ended by a line break right after a blank is not counted), to find
// where a sample of its first records ends (quotes read as the parser reads
// them): 64 bytes at a time where no quote is met. Fed in pieces.
class RecordEnd {
  public:
    explicit RecordEnd(int64_t records) : left_(records) {}
    bool done() const { return left_ <= 0; }
    // The bytes of p[0, n) up to the end of the last record sought (n where it is not met).
    size_t feed(const char *p, size_t n) {
        for (size_t base = 0; base < n && !done(); base += 64) {
            size_t m = std::min<size_t>(64, n - base);
            const char *q = p + base;
            if (!quoting_.open() && !std::memchr(q, '"', m)) {
                uint64_t breaks = 0, blanks = 0;
                for (size_t k = 0; k < m; ++k) {
                    char b = q[k];
                    uint64_t bit = uint64_t(1) << k;
                    if (b == '\n' || b == '\r') breaks |= bit;
                    if (b == '\n' || b == '\r' || b == ' ' || b == '\t') blanks |= bit;
                }
                uint64_t ended = breaks & ~(blanks << 1 | (filled_ ? 0 : 1));
                int64_t count = __builtin_popcountll(ended);
                filled_ = !(blanks >> (m - 1) & 1);
                quoting_.went_past(q[m - 1]);
                if (count < left_) {
                    left_ -= count;
                    continue;
                }
                for (; left_ > 1; --left_) ended &= ended - 1;
                left_ = 0;
                return base + (size_t)__builtin_ctzll(ended) + 1;
            }
            for (size_t k = 0; k < m; ++k) {
                char b = q[k];
                bool outside = quoting_.outside(b);
                bool brk = b == '\n' || b == '\r';
                if (outside && brk && filled_ && --left_ == 0) return base + k + 1;
                filled_ = !brk && b != ' ' && b != '\t';
            }
        }
        return n;
    }

  private:
    int64_t left_;
    Quoting quoting_;
    bool filled_ = false;
};

// Bytes each thread looks at, at least, and the bytes read at a time.
constexpr size_t kPartBytes = size_t(1) << 20;
constexpr int64_t kBlock = int64_t(1) << 20;
// The first piece a sample's records are looked for in (a sample is often small).
constexpr int64_t kFirstPiece = int64_t(1) << 16;

// The walk of bytes [0, size) that hold no quote, in parts on the data
// threads: each part from the first record that starts in it (after a line
// break) to the first that starts in the next, so that every record is
// walked whole by one part. `read(into, at, want, &got)` reads bytes, false
// where it cannot; false where a quote is met or a part is not read (the
// walk is then made in order). A quote may open a field holding line
// breaks, which no part could tell from records.
template <class Read>
bool walk_apart(Read read, int64_t size, NumeralFields &fields, size_t columns) {
    size_t pieces = std::min(kit::data_threads(), std::max<size_t>(1, (size_t)size / kPartBytes));
    if (pieces < 2) return false;
    std::vector<std::unique_ptr<NumeralFields>> parts(pieces);
    std::atomic<bool> failed{false};
    kit::parallel_ranges((size_t)size, pieces, 1, [&](size_t t, size_t begin, size_t end) {
        try {
            parts[t] = std::make_unique<NumeralFields>(columns);
            std::unique_ptr<char[]> block(new char[(size_t)kBlock]);
            // from the byte before `begin`: a record starts after a line break there or later
            int64_t at = begin > 0 ? (int64_t)begin - 1 : 0;
            bool started = begin == 0;
            while (at < size && !failed.load(std::memory_order_relaxed)) {
                int64_t want = std::min<int64_t>(kBlock, size - at), got = 0;
                if (!read(block.get(), at, want, &got) || got < want) throw std::runtime_error("unread");
                const char *q = block.get();
                if (std::memchr(q, '"', (size_t)got)) throw std::runtime_error("quoted");
                size_t from = 0, to = (size_t)got;
                if (!started) {
                    while (from < to && q[from] != '\n' && q[from] != '\r') ++from;
                    if (from == to) {  // no record starts in this block
                        at += got;
                        if (at >= (int64_t)end) return;  // nor in this part
                        continue;
                    }
                    ++from;
                    started = true;
                    if (at + (int64_t)from >= (int64_t)end) return;  // the first record starts in the next part
                }
                // up to the line break the next part's first record starts after
                bool last = false;
                if (at + got >= (int64_t)end) {
                    size_t k = std::max<int64_t>((int64_t)from, (int64_t)end - 1 - at);
                    while (k < to && q[k] != '\n' && q[k] != '\r') ++k;
                    if (k < to) {
                        to = k + 1;
                        last = true;
                    }
                }
                parts[t]->feed(q + from, to - from);
                if (last) return;
                at += got;
            }
        } catch (...) {
            failed.store(true);
        }
    });
    if (failed.load()) return false;
    for (auto &part : parts)
        if (part) fields.add(*part);
    return true;
}

// Marks the columns of a file's bytes [0, size) that hold a long numeral;
// false where a part cannot be read (the read's own error is the one raised).
bool walk_file(const InFile &file, NumeralFields &fields, int64_t size, size_t columns) {
    auto read = [&](char *into, int64_t at, int64_t want, int64_t *got) {
        return file.read_at_nogil(into, at, want, got) == 0;
    };
    {
        NumeralFields apart(columns);
        if (walk_apart(read, size, apart, columns)) {
            fields.add(apart);
            return true;
        }
    }
    std::string block;
    for (int64_t at = 0; at < size; at += kBlock) {
        block.clear();
        if (file.read_at_nogil(block, at, std::min(kBlock, size - at)) != 0) return false;
        fields.feed(block.data(), block.size());
    }
    return true;
}

// Marks the columns of a text in memory that hold a long numeral.
void walk_text(const char *p, size_t n, NumeralFields &fields, size_t columns) {
    auto read = [&](char *into, int64_t at, int64_t want, int64_t *got) {
        std::memcpy(into, p + at, (size_t)want);
        *got = want;
        return true;
    };
    NumeralFields apart(columns);
    if (walk_apart(read, (int64_t)n, apart, columns)) {
        fields.add(apart);
        return;
    }
    fields.feed(p, n);
}

// Whether an encoding writes the bytes the look reads (digits, points,
// exponents, signs, separators, quotes, line breaks) as ASCII does, and no
// other character with them: so do UTF-8 and the single-byte encodings (and
// the double-byte ones, whose second bytes are never digits or separators);
// UTF-16 and UTF-32 do not.
bool looked_at_as_bytes(nb::handle encoding) {
    static const char kRead[] = "0123456789.eE+-,\"\r\n";
    nb::object written = nb::str(kRead).attr("encode")(encoding, "errors"_a = "strict");
    return nb::len(written) == sizeof kRead - 1 && std::memcmp(PyBytes_AsString(written.ptr()), kRead, sizeof kRead - 1) == 0;
}

}  // namespace

NumeralLook::NumeralLook(const CsvText &source, size_t columns, int64_t records)
    : columns_(columns), records_(records < 0 ? -1 : records + 1) {
    if (source.text.is_valid()) {
        Py_ssize_t n = 0;
        p_ = PyUnicode_AsUTF8AndSize(source.text.ptr(), &n);
        if (!p_) throw nb::python_error();
        n_ = (size_t)n;
        keep_ = nb::borrow(source.text);
    } else if (looked_at_as_bytes(source.encoding)) {
        file_.emplace(source.path);
    } else {  // UTF-16, UTF-32: looked at as the text it decodes to
        nb::object stream = kit::import("io").attr("open")(source.path, "r", "encoding"_a = source.encoding,
                                                           "errors"_a = "replace", "newline"_a = "");
        if (records_ >= 0) {
            // only as far as the records taken, here: the text comes in pieces through Python
            NumeralFields fields(columns_);
            RecordEnd end(records_);
            kit::within(stream, [&](nb::handle s) {
                while (!end.done()) {
                    nb::object piece = s.attr("read")(kFirstPiece);
                    Py_ssize_t n = 0;
                    const char *p = PyUnicode_AsUTF8AndSize(piece.ptr(), &n);
                    if (!p) throw nb::python_error();
                    if (n == 0) break;
                    fields.feed(p, end.feed(p, (size_t)n));
                }
                return nb::none();
            });
            marked_ = std::move(fields.marked());
            looked_ = true;
            return;
        }
        keep_ = kit::within(stream, [](nb::handle s) { return nb::object(s.attr("read")()); });
        Py_ssize_t n = 0;
        p_ = PyUnicode_AsUTF8AndSize(keep_.ptr(), &n);
        if (!p_) throw nb::python_error();
        n_ = (size_t)n;
    }
}

NumeralLook::NumeralLook(const char *bytes, size_t n, size_t columns, int64_t records)
    : p_(bytes), n_(n), columns_(columns), records_(records < 0 ? -1 : records + 1) {}

NumeralLook::~NumeralLook() { wait(); }

void NumeralLook::run() noexcept {
    kit::ready_for_throws();
    try {
        NumeralFields fields(columns_);
        if (records_ >= 0 && p_) {
            n_ = RecordEnd(records_).feed(p_, n_);  // the sample's records only
            told_ = look_at_text_bytes(p_, n_);
            if (told_->long_numeral) walk_text(p_, n_, fields, columns_);
        } else if (records_ >= 0 && file_) {
            // where the sample's records end: read in growing pieces, no further than that
            RecordEnd end(records_);
            std::string block;
            int64_t size = 0;
            for (int64_t want = kFirstPiece; !end.done(); want = std::min(2 * want, kBlock)) {
                block.clear();
                if (file_->read_at_nogil(block, size, want) != 0) return;
                if (block.empty()) break;
                size += (int64_t)end.feed(block.data(), block.size());
            }
            told_ = look_at_file_bytes(*file_, size);
            if (told_->long_numeral && !walk_file(*file_, fields, size, columns_)) return;
        } else if (p_) {
            told_ = look_at_text_bytes(p_, n_);
            if (told_->long_numeral) walk_text(p_, n_, fields, columns_);
        } else if (file_) {
            int err = 0;
            int64_t size = file_->size_nogil(&err);
            if (err) return;
            told_ = look_at_file_bytes(*file_, size);
            if (told_->long_numeral && !walk_file(*file_, fields, size, columns_)) return;
        } else {
            return;
        }
        marked_ = std::move(fields.marked());
        looked_ = true;
    } catch (...) {
        // out of memory: not looked at, the columns are told by their doubles
    }
}

void NumeralLook::start() {
    if (!p_ && !file_) return;
    try {
        if (!kit::threads_may_start(1)) throw std::system_error(std::make_error_code(std::errc::not_enough_memory));
        worker_ = std::thread([this] { run(); });
    } catch (const std::system_error &) {
        nb::gil_scoped_release nogil;
        run();  // no thread to spare: here
    }
}

const std::vector<char> *NumeralLook::finish() {
    wait();
    return looked_ ? &marked_ : nullptr;
}

void NumeralLook::wait() {
    if (!worker_.joinable()) return;
    nb::gil_scoped_release nogil;
    worker_.join();
}

}  // namespace kvt::host_file
