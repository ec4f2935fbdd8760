// The worksheet file's archive: a ZIP archive whose entries are deflated
// (method 8) on the data threads. An entry is cut into blocks, each deflated
// on its own with the 32 KiB before it as its dictionary and ended with a
// sync flush (the last with the stream's end), so that the blocks together
// are one Deflate stream; their CRC-32s are combined. Sizes and offsets past
// what zipfile keeps in the 32-bit fields go into the ZIP64 extensions, as
// zipfile writes them.
//
// Threading: the entries' bytes are read without the GIL (the caller keeps
// them alive); the archive is made as a bytes object with the GIL held.
#include <zlib.h>

#include <atomic>
#include <ctime>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "kit/columns.h"
#include "native/host_file/host_file.h"

namespace kvt::host_file {

namespace {

constexpr size_t kBlock = 1 << 20;     // bytes a thread deflates at a time
constexpr size_t kWindow = 32768;      // the history Deflate refers back into
constexpr int kLevel = 2;              // zlib's fast matcher with longer chains: see bench_folio_save
constexpr uint64_t kZip64 = 0x7fffffff;  // zipfile's limit for the 32-bit fields

struct Block {
    const ZipEntry *entry;
    size_t begin, end;
    std::vector<unsigned char> out;
    uint32_t crc = 0;
};

void deflate_block(Block &b) {
    const unsigned char *all = (const unsigned char *)b.entry->data;
    z_stream z{};
    if (deflateInit2(&z, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
    struct End {
        z_stream &z;
        ~End() { deflateEnd(&z); }
    } end{z};
    if (b.begin) {
        size_t d = std::min(kWindow, b.begin);
        deflateSetDictionary(&z, all + b.begin - d, (uInt)d);
    }
    bool last = b.end == b.entry->size;
    size_t n = b.end - b.begin;
    b.out.resize(deflateBound(&z, (uLong)n) + 16);
    z.next_in = const_cast<unsigned char *>(all + b.begin);
    z.avail_in = (uInt)n;
    size_t made = 0;
    for (;;) {
        z.next_out = b.out.data() + made;
        z.avail_out = (uInt)(b.out.size() - made);
        int r = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
        made = b.out.size() - z.avail_out;
        if (r == Z_STREAM_END || (!last && z.avail_in == 0 && z.avail_out > 0)) break;
        if (r != Z_OK && r != Z_BUF_ERROR) throw std::runtime_error("deflate failed");
        b.out.resize(b.out.size() * 2);
    }
    b.out.resize(made);
    b.crc = (uint32_t)crc32_z(0, all + b.begin, n);
}

// Every block on up to `threads` threads; a block's exception is raised here.
void deflate_all(std::vector<Block> &blocks, size_t threads) {
    std::atomic<size_t> next{0};
    std::exception_ptr failure;
    std::mutex lock;
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < blocks.size();) {
            try {
                deflate_block(blocks[i]);
            } catch (...) {
                std::lock_guard<std::mutex> guard(lock);
                if (!failure) failure = std::current_exception();
                next = blocks.size();
            }
        }
    };
    std::vector<std::thread> pool;
    for (size_t t = 1; t < std::min(threads, blocks.size()); ++t) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error &) {
            break;
        }
    }
    work();
    for (std::thread &t : pool) t.join();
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
    bool zip64() const { return size > kZip64 || packed > kZip64; }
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
        deflate_all(blocks, kit::data_threads());
    }

    std::vector<Written> written(entries.size());
    size_t at = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        Written &w = written[i];
        w.size = entries[i].size;
        for (; at < blocks.size() && blocks[at].entry == &entries[i]; ++at) {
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
        central_size += 46 + name + (written[i].zip64() || far ? 4 + (written[i].zip64() ? 16 : 0) + (far ? 8 : 0) : 0);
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
        put.u16(ascii(e.name) ? 0 : 0x800);
        put.u16(8);
        put.u16(time);
        put.u16(date);
        put.u32(w.crc);
        put.u32(z64 ? 0xffffffff : w.packed);
        put.u32(z64 ? 0xffffffff : w.size);
        put.u16(e.name.size());
        put.u16(z64 ? 20 : 0);
        put.bytes(e.name.data(), e.name.size());
        if (z64) {
            put.u16(1);
            put.u16(16);
            put.u64(w.size);
            put.u64(w.packed);
        }
        for (; at < blocks.size() && blocks[at].entry == &e; ++at) put.bytes(blocks[at].out.data(), blocks[at].out.size());
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        const ZipEntry &e = entries[i];
        const Written &w = written[i];
        bool z64 = w.zip64(), far = w.offset > kZip64;
        put.u32(0x02014b50);
        put.u16((3 << 8) | (z64 || far ? 45 : 20));  // made on Unix
        put.u16(z64 || far ? 45 : 20);
        put.u16(ascii(e.name) ? 0 : 0x800);
        put.u16(8);
        put.u16(time);
        put.u16(date);
        put.u32(w.crc);
        put.u32(z64 ? 0xffffffff : w.packed);
        put.u32(z64 ? 0xffffffff : w.size);
        put.u16(e.name.size());
        put.u16(z64 || far ? 4 + (z64 ? 16 : 0) + (far ? 8 : 0) : 0);
        put.u16(0);  // comment
        put.u16(0);  // disk
        put.u16(0);  // internal attributes
        put.u32(0600u << 16);  // -rw-------, as zipfile gives a written text
        put.u32(far ? 0xffffffff : w.offset);
        put.bytes(e.name.data(), e.name.size());
        if (z64 || far) {
            put.u16(1);
            put.u16((z64 ? 16 : 0) + (far ? 8 : 0));
            if (z64) {
                put.u64(w.size);
                put.u64(w.packed);
            }
            if (far) put.u64(w.offset);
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

}  // namespace kvt::host_file
