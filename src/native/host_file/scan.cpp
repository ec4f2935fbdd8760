// Byte-level kernels of the samplers and the read statistics.
#include "native/host_file/scan.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace kvt::host_file::scan {

int64_t count_lf(const char *p, size_t n) {
    int64_t count = 0;
    const char *end = p + n;
    while (p < end) {
        const void *hit = std::memchr(p, '\n', (size_t)(end - p));
        if (!hit) break;
        ++count;
        p = static_cast<const char *>(hit) + 1;
    }
    return count;
}

size_t find_break(const char *p, size_t n, size_t *len) {
    for (size_t i = 0; i < n; ++i) {
        char c = p[i];
        if (c == '\n') {
            *len = 1;
            return i;
        }
        if (c == '\r') {
            *len = (i + 1 < n && p[i + 1] == '\n') ? 2 : 1;
            return i;
        }
    }
    return npos;
}

size_t end_of_last_break(const char *p, size_t n) {
    for (size_t i = n; i > 0; --i) {
        char c = p[i - 1];
        if (c == '\n' || c == '\r') return i;
    }
    return 0;
}

void append_translated(std::string &out, const char *p, size_t n) {
    const char *end = p + n;
    while (p < end) {
        const char *cr = static_cast<const char *>(std::memchr(p, '\r', (size_t)(end - p)));
        if (!cr) {
            out.append(p, (size_t)(end - p));
            return;
        }
        out.append(p, (size_t)(cr - p));
        out.push_back('\n');
        p = cr + 1;
        if (p < end && *p == '\n') ++p;
    }
}

namespace {

// Bytes of one decoded character of UTF-8 at p (n > 0 bytes left): a valid
// sequence, or the longest valid start of a broken one, which the decoder
// replaces by one U+FFFD. Returns 0 when the sequence runs past the buffer
// and the file goes on (more bytes needed).
size_t utf8_unit(const unsigned char *p, size_t n, bool at_eof) {
    unsigned char c = p[0];
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) return 1;
    if (c < 0xC2) return 1;
    if (c <= 0xDF) {
        need = 2;
    } else if (c <= 0xEF) {
        need = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    for (size_t i = 1; i < need; ++i) {
        if (i >= n) return at_eof ? n : 0;
        unsigned char b = p[i];
        bool ok = (i == 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) return i;
    }
    return need;
}

}  // namespace

size_t prefix_bytes(const char *p, size_t n, int64_t chars, Codec codec, bool at_eof, int64_t *counted) {
    *counted = chars;
    if (chars < 0) return n;
    size_t i = 0;
    int64_t got = 0;
    const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
    while (got < chars && i < n) {
        if (u[i] == '\r') {
            if (i + 1 < n)
                i += (u[i + 1] == '\n') ? 2 : 1;
            else if (at_eof)
                i += 1;
            else
                break;
        } else if (codec == Codec::SingleByte) {
            i += 1;
        } else {
            size_t step = utf8_unit(u + i, n - i, at_eof);
            if (step == 0) break;
            i += step;
        }
        ++got;
    }
    *counted = got;
    return i;
}

double true_div(int64_t a, int64_t b) {
    if (b == 0) throw ArithmeticFault{ArithmeticFault::ZeroDivision};
    return (double)a / (double)b;
}

int64_t trunc_int(double x) {
    if (std::isnan(x)) throw ArithmeticFault{ArithmeticFault::NotANumber};
    if (std::isinf(x)) throw ArithmeticFault{ArithmeticFault::Infinity};
    double t = std::trunc(x);
    if (t >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (t <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return (int64_t)t;
}

namespace {

int64_t ceil_int(double x) { return trunc_int(std::ceil(x)); }

}  // namespace

RandomPlan plan_random(int64_t estimate, int64_t file_size, int64_t samples) {
    RandomPlan plan{};
    plan.bytes_per_row = true_div(file_size, estimate);
    int64_t chunks = trunc_int(true_div(estimate, samples));
    if (chunks == 0) chunks = 1;

    // Shrink the count until each chunk's share of the file spans at least ten
    // rows' worth of bytes. The test only gets truer as the count grows, so the
    // stopping point is found by bisection instead of one step at a time.
    double ten_rows = plan.bytes_per_row * 10;
    auto too_many = [&](int64_t c) { return ten_rows > (double)file_size / (double)c; };
    if (chunks > 1 && too_many(chunks)) {
        if (too_many(1)) {
            chunks = 1;
        } else {
            int64_t lo = 1, hi = chunks;  // too_many(lo) false, too_many(hi) true
            while (hi - lo > 1) {
                int64_t mid = lo + (hi - lo) / 2;
                if (too_many(mid))
                    hi = mid;
                else
                    lo = mid;
            }
            chunks = lo;
        }
    }
    if ((__int128)chunks * 10 > (__int128)samples) chunks = trunc_int((double)samples / 10.0);
    if (chunks <= 0) chunks = 1;
    plan.chunks = chunks;

    double q = (double)samples / (double)chunks;
    if (samples < 50000)
        plan.rows_needed_per_chunk = ceil_int(q * 1.3);
    else if (samples < 100000)
        plan.rows_needed_per_chunk = ceil_int(q * 1.2);
    else
        plan.rows_needed_per_chunk = trunc_int(q * 1.05);
    plan.bytes_to_read_per_chunk = trunc_int((double)plan.rows_needed_per_chunk * plan.bytes_per_row);
    plan.bytes_per_chunk = trunc_int((double)file_size / (double)chunks);
    if (plan.bytes_to_read_per_chunk > plan.bytes_per_chunk) plan.bytes_to_read_per_chunk = plan.bytes_per_chunk;
    return plan;
}

int64_t bottom_block_size(int64_t samples, double bytes_per_row) {
    double wanted = (1.05 * (double)samples) * bytes_per_row;
    if (std::isnan(wanted)) throw ArithmeticFault{ArithmeticFault::NotANumber};
    if (std::isinf(wanted)) throw ArithmeticFault{ArithmeticFault::Infinity};
    // Halves go to the even neighbour, as round() does.
    double whole = std::floor(wanted);
    double diff = wanted - whole;
    if (diff > 0.5 || (diff == 0.5 && std::fmod(whole, 2.0) != 0.0)) whole += 1.0;
    return trunc_int(whole);
}

// ---------------------------------------------------------------- long rows

namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

}  // namespace

void LongRows::end_field() {
    if (!in_header() && fields_ >= header_fields_ && !field_empty_) past_header_value_ = true;
    if (in_header()) header_names_.push_back(std::move(name_));
    name_.clear();
    ++fields_;
    field_empty_ = true;
}

void LongRows::end_record() {
    bool keep = true;
    size_t length = record_.size();
    if (in_header()) {
        header_fields_ = fields_;
    } else {
        bool taken = !take_line_ || take_line_(line_);
        if (taken && first_row_fields_ < 0) first_row_fields_ = fields_;
        if (past_header_value_) {
            refused_.push_back(line_);
            keep = false;
        } else {
            if (fields_ > header_fields_) {
                trailing_empties_ = true;
                length = cut_at_;
            }
            keep = taken;
            if (keep) ++kept_;
        }
    }
    if (keep && collect_) {
        // A record cut to one blank field would read as a blank line: quoted,
        // it stays a row.
        bool blank = length < record_.size() &&
                     record_.find_first_not_of(" \t", 0) >= length;
        if (blank) kept_text_ += '"';
        kept_text_.append(record_, 0, length);
        if (blank) kept_text_ += '"';
        kept_text_ += '\n';
    }
    record_.clear();
    fields_ = 0;
    past_header_value_ = false;
}

void LongRows::line_break(char c) {
    ++line_;
    record_.clear();  // a blank line's white space
    state_ = c == '\r' ? State::AfterCarriage : State::RecordStart;  // "\r\n" or a lone "\r"
}

void LongRows::step(char c) {
    for (;;) {
        switch (state_) {
            case State::AfterCarriage:
                state_ = State::RecordStart;
                if (c == '\n') return;
                continue;  // the character starts the next line
            case State::RecordStart:
                if (c == '\n' || c == '\r') {  // a blank line: counted, not a record
                    line_break(c);
                    return;
                }
                if (c == ' ' || c == '\t') {
                    keep(c);
                    state_ = State::SpaceLine;
                    return;
                }
                state_ = State::FieldStart;
                continue;
            case State::SpaceLine:
                if (c == '\n' || c == '\r') {
                    line_break(c);
                    return;
                }
                if (c == ' ' || c == '\t') {
                    keep(c);
                    return;
                }
                // Not blank after all: the spaces begin the first field.
                content();
                if (in_header()) name_ = record_;
                state_ = State::Field;
                continue;
            case State::FieldStart:
                if (c == '"') {
                    keep(c);
                    quote_line_ = physical_line_ + 1;
                    state_ = State::Quoted;
                    return;
                }
                state_ = State::Field;
                continue;
            case State::Field:
                if (c == '\n' || c == '\r') {
                    end_field();
                    end_record();
                    line_break(c);
                    return;
                }
                if (c == ',') {
                    end_field();
                    if (fields_ == header_fields_) cut_at_ = record_.size();
                    keep(c);
                    state_ = State::FieldStart;
                } else {
                    keep(c);
                    name_char(c);
                    content();
                }
                return;
            case State::Quoted:
                keep(c);
                if (c == '"') {
                    state_ = State::QuoteInQuoted;
                } else {
                    name_char(c);
                    content();
                }
                return;
            case State::QuoteInQuoted:
                if (c == '"') {  // a doubled quote: one quote of the text
                    keep(c);
                    name_char(c);
                    content();
                    state_ = State::Quoted;
                    return;
                }
                state_ = State::Field;  // the field goes on after its closing quote
                continue;
        }
    }
}

void LongRows::take(char c) {
    if (c == '\n' || after_cr_) ++physical_line_;  // "\r\n" counts once
    after_cr_ = c == '\r';
    step(c);
}

void LongRows::start() {
    started_ = true;
    for (size_t k = 0; k < bom_seen_; ++k) take(kByteOrderMark[k]);  // not a mark after all
}

void LongRows::feed(const char *p, size_t n) {
    size_t i = 0;
    while (!started_ && i < n) {
        if (p[i] != kByteOrderMark[bom_seen_]) {
            start();
            break;
        }
        ++i;
        if (++bom_seen_ == 3) {
            bom_seen_ = 0;
            started_ = had_mark_ = true;
        }
    }
    for (; i < n && !done(); ++i) take(p[i]);
}

void LongRows::finish() {
    if (!started_) start();
    if (done()) return;
    if (state_ == State::Quoted) open_quote_line_ = quote_line_;
    if (state_ == State::Field || state_ == State::FieldStart || state_ == State::Quoted ||
        state_ == State::QuoteInQuoted) {
        end_field();
        end_record();
    }
    state_ = State::RecordStart;
}

}  // namespace kvt::host_file::scan
