// The worksheet file's archive: a ZIP archive whose entries are deflated
// (method 8) on the data threads by ISA-L, and inflated by ISA-L on a reopen.
// An entry is cut into blocks, each deflated on its own (no reference back
// into the block before it) and ended with a sync flush (the last with the
// stream's end), so that the blocks together are one Deflate stream any
// reader inflates; their CRC-32s are combined (by zlib, which ISA-L cannot).
// The central directory records each block's compressed size in an extra
// field of the archive's own (readers skip fields they do not know), by
// which a reopen inflates the blocks on the data threads too. Sizes and
// offsets past what zipfile keeps in the 32-bit fields go into the ZIP64
// extensions, as zipfile writes them.
//
// Threading: entries' bytes are read and written without the GIL (the
// caller keeps them alive); the archive is made as a bytes object with it.
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "kit/columns.h"
#include "kit/memory_file.h"
#include "native/host_file/host_file.h"

namespace kvt::host_file {

namespace {

constexpr size_t kBlock = 1 << 20;     // bytes a thread deflates at a time
constexpr int kLevel = 2;              // ISA-L's: as fast as its level 1, a little smaller; see bench_folio_save
constexpr uint64_t kZip64 = 0x7fffffff;  // zipfile's limit for the 32-bit fields
constexpr uint16_t kBlocksField = 0x564b;  // "KV": the block size, then each block's compressed size
constexpr size_t kMostBlocks = 16000;      // what the field's 64 KiB hold; a longer entry is read whole

struct Block {
    const ZipEntry *entry;
    size_t begin, end;
    std::vector<unsigned char> out;
    uint32_t crc = 0;
};

// One thread's deflater (ISA-L's), begun anew for each block, and the room
// it deflates a block into: allocated once, so that a block's pages are
// neither zeroed nor faulted in again; the block keeps a copy of what it
// made. The stream is raw Deflate, as zlib's with the window bits -15.
class Deflater {
  public:
    Deflater(const Deflater &) = delete;
    Deflater() : level_buf_(new unsigned char[kLevelBuf]) {}

    void deflate_block(Block &b) {
        const unsigned char *all = (const unsigned char *)b.entry->data;
        bool last = b.end == b.entry->size;
        size_t n = b.end - b.begin;
        size_t want = n + (n >> 3) + 2 * ISAL_DEF_MAX_HDR_SIZE + 64;  // past the stored form, the flush
        if (room_ < want) {
            out_.reset(new unsigned char[want]);
            room_ = want;
        }
        isal_deflate_init(&z_);
        z_.level = kLevel;
        z_.level_buf = level_buf_.get();
        z_.level_buf_size = kLevelBuf;
        z_.end_of_stream = last;
        z_.flush = last ? NO_FLUSH : SYNC_FLUSH;  // (the end of the stream flushes all)
        z_.next_in = const_cast<unsigned char *>(all + b.begin);
        z_.avail_in = (uint32_t)n;
        size_t made = 0;
        for (;;) {
            z_.next_out = out_.get() + made;
            z_.avail_out = (uint32_t)(room_ - made);
            if (isal_deflate(&z_) != COMP_OK) throw std::runtime_error("deflate failed");
            made = room_ - z_.avail_out;
            if (last ? z_.internal_state.state == ZSTATE_END : z_.avail_in == 0 && z_.avail_out > 0) break;
            std::unique_ptr<unsigned char[]> grown(new unsigned char[room_ * 2]);  // (not met: the room holds it)
            std::memcpy(grown.get(), out_.get(), made);
            out_ = std::move(grown);
            room_ *= 2;
        }
        b.out.assign(out_.get(), out_.get() + made);
        b.crc = crc32_gzip_refl(0, all + b.begin, n);  // zlib's CRC-32
    }

  private:
    static constexpr uint32_t kLevelBuf = ISAL_DEF_LVL2_DEFAULT;
    isal_zstream z_{};
    std::unique_ptr<unsigned char[]> level_buf_;
    std::unique_ptr<unsigned char[]> out_;
    size_t room_ = 0;
};

// work_on(i, t) for i in [0, count) on up to `threads` threads (the caller's
// one of them), t the thread's number, below `threads`; the first exception
// is raised here.
template <class Work>
void on_threads(size_t count, size_t threads, Work work_on) {
    std::atomic<size_t> next{0};
    std::exception_ptr failure;
    std::mutex lock;
    auto work = [&](size_t t) {
        for (size_t i; (i = next.fetch_add(1)) < count;) {
            try {
                work_on(i, t);
            } catch (...) {
                std::lock_guard<std::mutex> guard(lock);
                if (!failure) failure = std::current_exception();
                next = count;
            }
        }
    };
    kit::on_threads(std::max<size_t>(1, std::min(threads, count)), work);
    if (failure) std::rethrow_exception(failure);
}

struct Put {
    char *p;
    void u16(uint64_t v) {
        for (int i = 0; i < 2; ++i) *p++ = (char)(v >> (8 * i));
    }
    void u32(uint64_t v) {
        for (int i = 0; i < 4; ++i) *p++ = (char)(v >> (8 * i));
    }
    void u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) *p++ = (char)(v >> (8 * i));
    }
    void bytes(const void *d, size_t n) {
        std::memcpy(p, d, n);
        p += n;
    }
};

struct Written {
    uint32_t crc = 0;
    uint64_t size = 0, packed = 0, offset = 0;
    size_t first = 0, blocks = 0;  // its blocks
    bool zip64() const { return size > kZip64 || packed > kZip64; }
    size_t table() const { return blocks <= kMostBlocks ? 4 + 4 + 4 * blocks : 0; }  // the blocks field
    // the central directory's ZIP64 field, with the offset where it is `far`
    size_t zip64_field(bool far) const { return zip64() || far ? 4 + (zip64() ? 16 : 0) + (far ? 8 : 0) : 0; }
};

// The time of writing as the DOS date and time zipfile gives an entry (local time).
std::pair<uint16_t, uint16_t> dos_now() {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    int year = std::max(1980, t.tm_year + 1900);
    uint16_t date = (uint16_t)(((year - 1980) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
    uint16_t time = (uint16_t)((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
    return {date, time};
}

bool ascii(const std::string &s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// The fields a local header and a central directory record share: from the
// flags to the name's length.
void put_shared(Put &put, const ZipEntry &e, const Written &w, uint16_t date, uint16_t time) {
    bool z64 = w.zip64();
    put.u16(ascii(e.name) ? 0 : 0x800);  // UTF-8 names
    put.u16(8);                          // Deflate
    put.u16(time);
    put.u16(date);
    put.u32(w.crc);
    put.u32(z64 ? 0xffffffff : w.packed);
    put.u32(z64 ? 0xffffffff : w.size);
    put.u16(e.name.size());
}

}  // namespace

nb::bytes zip_archive(const std::vector<ZipEntry> &entries) {
    std::vector<Block> blocks;
    for (const ZipEntry &e : entries) {
        size_t begin = 0;
        do {
            size_t end = std::min(e.size, begin + kBlock);
            blocks.push_back({&e, begin, end, {}, 0});
            begin = end;
        } while (begin < e.size);
    }
    {
        nb::gil_scoped_release release;
        size_t threads = std::max<size_t>(1, std::min(kit::data_threads(), blocks.size()));
        std::vector<std::unique_ptr<Deflater>> deflaters(threads);
        on_threads(blocks.size(), threads, [&](size_t i, size_t t) {
            if (!deflaters[t]) deflaters[t] = std::make_unique<Deflater>();
            deflaters[t]->deflate_block(blocks[i]);
        });
    }

    std::vector<Written> written(entries.size());
    size_t at = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        Written &w = written[i];
        w.size = entries[i].size;
        w.first = at;
        for (; at < blocks.size() && blocks[at].entry == &entries[i]; ++at, ++w.blocks) {
            const Block &b = blocks[at];
            w.crc = b.begin ? (uint32_t)crc32_combine(w.crc, b.crc, (z_off_t)(b.end - b.begin)) : b.crc;
            w.packed += b.out.size();
        }
    }
    auto [date, time] = dos_now();
    uint64_t local_size = 0, central_size = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        written[i].offset = local_size;
        size_t name = entries[i].name.size();
        local_size += 30 + name + (written[i].zip64() ? 20 : 0) + written[i].packed;
        bool far = written[i].offset > kZip64;
        central_size += 46 + name + written[i].zip64_field(far) + written[i].table();
    }
    bool end64 = entries.size() >= 0xffff || local_size > kZip64 || central_size > kZip64;
    uint64_t total = local_size + central_size + (end64 ? 56 + 20 : 0) + 22;

    PyObject *archive = PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)total);
    if (!archive) throw nb::python_error();
    nb::bytes out = nb::steal<nb::bytes>(archive);
    Put put{PyBytes_AS_STRING(archive)};
    at = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const ZipEntry &e = entries[i];
        const Written &w = written[i];
        bool z64 = w.zip64();
        put.u32(0x04034b50);
        put.u16(z64 ? 45 : 20);
        put_shared(put, e, w, date, time);
        put.u16(z64 ? 20 : 0);
        put.bytes(e.name.data(), e.name.size());
        if (z64) {
            put.u16(1);
            put.u16(16);
            put.u64(w.size);
            put.u64(w.packed);
        }
        for (; at < blocks.size() && blocks[at].entry == &e; ++at)
            put.bytes(blocks[at].out.data(), blocks[at].out.size());
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        const ZipEntry &e = entries[i];
        const Written &w = written[i];
        bool z64 = w.zip64(), far = w.offset > kZip64;
        put.u32(0x02014b50);
        put.u16((3 << 8) | (z64 || far ? 45 : 20));  // made on Unix
        put.u16(z64 || far ? 45 : 20);
        put_shared(put, e, w, date, time);
        put.u16(w.zip64_field(far) + w.table());
        put.u16(0);  // comment
        put.u16(0);  // disk
        put.u16(0);  // internal attributes
        put.u32(0600u << 16);  // -rw-------, as zipfile gives a written text
        put.u32(far ? 0xffffffff : w.offset);
        put.bytes(e.name.data(), e.name.size());
        if (z64 || far) {
            put.u16(1);
            put.u16(w.zip64_field(far) - 4);
            if (z64) {
                put.u64(w.size);
                put.u64(w.packed);
            }
            if (far) put.u64(w.offset);
        }
        if (w.table()) {
            put.u16(kBlocksField);
            put.u16(w.table() - 4);
            put.u32(kBlock);
            for (size_t b = w.first; b < w.first + w.blocks; ++b) put.u32(blocks[b].out.size());
        }
    }
    uint64_t count = entries.size();
    if (end64) {
        put.u32(0x06064b50);
        put.u64(44);
        put.u16(45);
        put.u16(45);
        put.u32(0);
        put.u32(0);
        put.u64(count);
        put.u64(count);
        put.u64(central_size);
        put.u64(local_size);
        put.u32(0x07064b50);
        put.u32(0);
        put.u64(local_size + central_size);
        put.u32(1);
    }
    put.u32(0x06054b50);
    put.u16(0);
    put.u16(0);
    put.u16(end64 ? 0xffff : count);
    put.u16(end64 ? 0xffff : count);
    put.u32(end64 ? 0xffffffff : central_size);
    put.u32(end64 ? 0xffffffff : local_size);
    put.u16(0);
    return out;
}

namespace {

uint64_t get(const unsigned char *p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// One block of an entry being read: where its Deflate data and its bytes lie.
struct Inflated {
    size_t in_at, in_size, out_at, out_size;
    bool last;
    uint32_t crc = 0;
    bool ok = false;
    bool unwritten = false;  // a file's part found no room
};

// A block is inflated on its own, with no window before it, so it holds what
// the entry's one Deflate stream holds there only where the stream's reader
// would begin a Deflate block of its own at the block's first byte: each
// block but the last must end on a byte boundary between two Deflate blocks
// (the sync flush's empty block), not in the stream's last one, and the last
// must end the stream. A reference back past a block's start fails its
// inflate. So the blocks read never differ from what the stream holds.
//
// One thread's inflater (ISA-L's, whose state is large: made once a thread).
// A block's deflated bytes are read where the archive's pages lie in the
// system's cache (mapped), else from the archive into a room the thread
// keeps, so that the entry's deflated bytes never take fresh pages of their
// own (in this process each page first touched costs more than its read).
// A block goes straight into its place in memory, or, for a file, in parts
// of the room the thread keeps (each written to the file at its place while
// it is fresh in the cache), so that the inflater's room stays small however
// large a block the archive claims.
class Inflater {
  public:
    // Reads the block's deflated bytes, which start at `data` in the file
    // (or are mapped at `mapped`), and inflates them.
    void inflate_block(const InFile &archive, uint64_t data, const unsigned char *mapped, unsigned char *out,
                       const kit::MemoryFile *file, Inflated &b) {
        const unsigned char *in = mapped ? mapped + b.in_at : nullptr;
        if (!in) {
            if (in_size_ < b.in_size) {
                in_.reset(new unsigned char[b.in_size]);  // (not zeroed: read over at once)
                in_size_ = b.in_size;
            }
            int64_t got = 0;
            if (archive.read_at_nogil((char *)in_.get(), (int64_t)(data + b.in_at), (int64_t)b.in_size, &got) ||
                got != (int64_t)b.in_size)
                return;  // not ok: zipfile's read tells why
            in = in_.get();
        }
        isal_inflate_init(&s_);
        s_.next_in = const_cast<unsigned char *>(in);
        s_.avail_in = (uint32_t)b.in_size;
        int r = ISAL_DECOMP_OK;
        uint32_t crc = 0;
        if (!file) {
            s_.next_out = out + b.out_at;
            s_.avail_out = (uint32_t)b.out_size;
            r = isal_inflate(&s_);
            crc = crc32_gzip_refl(0, out + b.out_at, b.out_size);  // zlib's CRC-32
        } else {
            size_t part = std::min<size_t>(b.out_size, kRoom);
            if (room_size_ < part) {
                room_.reset(new unsigned char[part]);  // (not zeroed: written over first)
                room_size_ = part;
            }
            unsigned char *room = part ? room_.get() : &spare_;
            // each part of its room inflated and written, the last ending at the block's end
            for (size_t done = 0; r == ISAL_DECOMP_OK;) {
                size_t n = std::min(part, b.out_size - done);
                s_.next_out = room;
                s_.avail_out = (uint32_t)n;
                r = isal_inflate(&s_);
                size_t made = n - s_.avail_out;
                crc = crc32_gzip_refl(crc, room, made);
                if (!file->write_at((const char *)room, made, b.out_at + done)) {
                    b.unwritten = true;
                    return;
                }
                done += made;
                if (s_.avail_out > 0 || done == b.out_size) break;  // short of input, or at the block's end
            }
        }
        // Inflated exactly into the block's room, nothing of its input left
        // (read_in holds the bits read and not yet decoded) and no byte
        // decoded and held back for want of room.
        bool whole = r == ISAL_DECOMP_OK && s_.avail_in == 0 && s_.avail_out == 0 &&
                     s_.tmp_out_valid == s_.tmp_out_processed && s_.write_overflow_lits == 0 &&
                     s_.write_overflow_len == 0 && s_.copy_overflow_length == 0;
        // The last block's final Deflate block read to its end (its last
        // byte's unused bits in read_in, no byte after it); any other's
        // input ends on a byte boundary where the next Deflate block would
        // begin, none of its header read (ISA-L is then at the new block, or
        // in its header with nothing of it kept).
        bool at_header = s_.block_state == ISAL_BLOCK_NEW_HDR || s_.block_state == ISAL_BLOCK_HDR;
        b.ok = whole && (b.last ? s_.block_state == ISAL_BLOCK_FINISH && s_.read_in_length < 8
                                : at_header && s_.read_in_length == 0 && s_.tmp_in_size == 0 && !s_.bfinal);
        if (b.ok) b.crc = crc;
    }

  private:
    static constexpr size_t kRoom = size_t(1) << 20;  // a part written to a file: about one block of a save's
    inflate_state s_{};
    std::unique_ptr<unsigned char[]> in_;
    size_t in_size_ = 0;
    std::unique_ptr<unsigned char[]> room_;
    size_t room_size_ = 0;
    unsigned char spare_ = 0;  // (where an empty block inflates to)
};

// Bytes of an archive mapped past an entry's deflated bytes (a directory
// record is longer).
constexpr uint64_t kMappedPast = 64;

// Deflate makes at most about 1032 bytes of each byte it reads (a match of
// 258 bytes in a code of two bits at the least).
constexpr uint64_t kMostInflation = 1032;

// The flag bits the blocks are read with: names in UTF-8 (bit 11) and the
// compression's options (bits 1 and 2). Any other (encryption, a data
// descriptor, patched data) leaves the entry to zipfile.
constexpr uint64_t kReadFlags = 0x806;

// A size the entry's blocks cannot hold is refused before its room is taken.
[[noreturn]] void refuse_claim(nb::handle path, nb::handle info, uint64_t size, uint64_t packed) {
    nb::object text = kit::concat_str(
        {kit::import("os").attr("fsdecode")(path), nb::str(": the entry "), nb::repr(info.attr("filename")),
         nb::str(" claims "), nb::int_(size), nb::str(" bytes, more than its "), nb::int_(packed),
         nb::str(" deflated bytes can hold")});
    kit::raise(kit::import("zipfile").attr("BadZipFile").ptr(), text);
}

}  // namespace

nb::object read_blocks(nb::handle path, nb::handle info, bool to_file) {
    uint64_t flags = nb::cast<uint64_t>(info.attr("flag_bits"));
    if (nb::cast<int>(info.attr("compress_type")) != 8 || (flags & ~kReadFlags)) return {};
    nb::object extra = info.attr("extra");
    if (!PyBytes_Check(extra.ptr())) return {};
    const unsigned char *e = (const unsigned char *)PyBytes_AS_STRING(extra.ptr());
    size_t left = (size_t)PyBytes_GET_SIZE(extra.ptr());
    const unsigned char *table = nullptr;
    size_t table_size = 0;
    while (left >= 4) {
        size_t n = get(e + 2, 2);
        if (n + 4 > left) return {};
        if (get(e, 2) == kBlocksField) table = e + 4, table_size = n;
        e += 4 + n;
        left -= 4 + n;
    }
    if (!table || table_size < 8 || table_size % 4) return {};
    uint64_t size = nb::cast<uint64_t>(info.attr("file_size")), packed = nb::cast<uint64_t>(info.attr("compress_size"));
    uint64_t offset = nb::cast<uint64_t>(info.attr("header_offset"));
    uint32_t crc = nb::cast<uint32_t>(info.attr("CRC"));
    uint64_t block = get(table, 4);
    size_t count = table_size / 4 - 1;
    if (!block || count != (size ? (size + block - 1) / block : 1)) return {};
    std::vector<Inflated> blocks(count);
    uint64_t in_at = 0;
    for (size_t i = 0; i < count; ++i) {
        uint64_t n = get(table + 4 + 4 * i, 4), out_at = i * block;
        uint64_t out_size = std::min<uint64_t>(block, size - out_at);
        blocks[i] = {(size_t)in_at, (size_t)n, (size_t)out_at, (size_t)out_size, i + 1 == count};
        in_at += n;
    }
    if (in_at != packed) return {};
    for (const Inflated &b : blocks)
        if (b.out_size > b.in_size * kMostInflation) refuse_claim(path, info, size, packed);

    std::string head;
    std::optional<InFile> archive;
    uint64_t at = 0;  // where the entry's deflated bytes start
    int64_t end = 0;  // the archive's size
    try {
        InFile &file = archive.emplace(path);
        end = file.size();
        head = file.read_at((int64_t)offset, 30);
        if (head.size() < 30 || get((const unsigned char *)head.data(), 4) != 0x04034b50) return {};
        const unsigned char *h = (const unsigned char *)head.data();
        size_t name_size = get(h + 26, 2), extra_size = get(h + 28, 2);
        // The local header's name, read as zipfile reads it (by the central
        // record's flags), is the central record's own, else zipfile tells
        // that they differ.
        std::string local = file.read_at((int64_t)offset + 30, (int64_t)name_size);
        if (local.size() != name_size) return {};
        PyObject *decoded = (flags & 0x800) ? PyUnicode_DecodeUTF8(local.data(), (Py_ssize_t)local.size(), nullptr)
                                            : PyUnicode_Decode(local.data(), (Py_ssize_t)local.size(), "cp437", nullptr);
        if (!decoded) {
            PyErr_Clear();
            return {};
        }
        if (!kit::equals(nb::steal(decoded), info.attr("orig_filename"))) return {};
        at = offset + 30 + name_size + extra_size;
        if ((uint64_t)end < at || (uint64_t)end - at < packed) return {};  // zipfile tells of the short file
    } catch (nb::python_error &err) {
        if (!err.matches(PyExc_OSError)) throw;
        return {};  // zipfile's read raises it as zipfile does
    }
    std::optional<kit::MemoryFile> file;
    if (to_file) file = kit::MemoryFile::make((size_t)size);
    nb::object out;
    unsigned char none = 0;  // (where an empty entry inflates to)
    unsigned char *to = &none;
    auto inflate_all = [&] {
        if (!file) {
            PyObject *made = PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)size);
            if (!made) throw nb::python_error();
            out = nb::steal(made);
            to = (unsigned char *)PyBytes_AS_STRING(made);
            kit::advise_huge_pages((char *)to, (size_t)size);
        }
        nb::gil_scoped_release release;
        const kit::MemoryFile *into = file ? &*file : nullptr;
        // the deflated bytes read where they lie in the system's cache, where it maps them (with
        // bytes of the archive's directory after them: the inflater may read a word at a time)
        std::optional<kit::FileMap> mapped;
        if ((uint64_t)end - at >= packed + kMappedPast)
            mapped = kit::FileMap::of(archive->fd(), (int64_t)at, (size_t)(packed + kMappedPast));
        const unsigned char *in = mapped ? (const unsigned char *)mapped->data() : nullptr;
        size_t threads = std::max<size_t>(1, std::min(kit::data_threads(), blocks.size()));
        std::vector<std::unique_ptr<Inflater>> inflaters(threads);
        on_threads(blocks.size(), threads, [&](size_t i, size_t t) {
            if (!inflaters[t]) inflaters[t] = std::make_unique<Inflater>();
            inflaters[t]->inflate_block(*archive, at, in, to, into, blocks[i]);
        });
        if (mapped && mapped->cut())  // the archive cut short while read: zipfile's read tells of it
            for (Inflated &b : blocks) b.ok = false;
    };
    inflate_all();
    bool unwritten = std::any_of(blocks.begin(), blocks.end(), [](const Inflated &b) { return b.unwritten; });
    if (unwritten) {
        // a file in memory the system has no room for: the entry is inflated into bytes instead
        file.reset();
        for (Inflated &b : blocks) b.unwritten = b.ok = false;
        inflate_all();
    }
    uint32_t whole = 0;
    for (const Inflated &b : blocks) {
        if (!b.ok) return {};
        whole = b.out_at ? (uint32_t)crc32_combine(whole, b.crc, (z_off_t)b.out_size) : b.crc;
    }
    if (whole != crc) return {};  // zipfile reports the bad CRC-32
    return file ? std::move(*file).stream() : out;
}

}  // namespace kvt::host_file
