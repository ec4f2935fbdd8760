// A text in memory as a file that any reader opens by its path, named by
// /proc/self/fd: an unnamed file of the temporary folder (O_TMPFILE), held
// in the system's page cache, or where the folder makes none an anonymous
// memory file (memfd). pandas parses a whole file given by its path on
// several threads, and a stream on one; a text held in memory (a worksheet
// file's inflated entry) is handed to it so.
#pragma once

#include "kit/kit.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace kit {

class KIT_API MemoryFile {
  public:
    // A file of n bytes, written through write_at until the object ends or
    // gives its file to a stream; none where the system makes no such file
    // or its path does not open it.
    static std::optional<MemoryFile> make(size_t n);
    // A file of the n bytes at `data` (kept alive by the caller while this
    // runs), written on the data threads with the GIL released; none also
    // where the system has no room for them.
    static std::optional<MemoryFile> of(const char *data, size_t n);
    MemoryFile(MemoryFile &&other) noexcept;
    MemoryFile &operator=(MemoryFile &&other) noexcept;
    ~MemoryFile();
    // Writes the n bytes at `data` at the file's offset `at`, from any thread
    // and without the GIL; false where the system has no room for them. (By
    // write(), not through a mapping: a mapping takes a fault for each page it
    // first writes, which costs more than the copy, and a page it finds no
    // room for ends the process.) The system takes the writes of one file one
    // at a time (its lock), each giving the file fresh pages: threads writing
    // parts at once gain by what they do beside the writes, not in them.
    bool write_at(const char *data, size_t n, size_t at) const;
    size_t size() const { return size_; }
    nb::str path() const;
    // The file as an io.FileIO stream open for reading, at its start, which
    // closes it (its bytes freed) when it is closed or collected.
    nb::object stream() &&;

  private:
    MemoryFile(int fd, size_t size) : fd_(fd), size_(size) {}
    void release();
    int fd_ = -1;
    size_t size_ = 0;
};

// The path by which readers open the file of an io.FileIO stream (such as a
// MemoryFile's): /proc/self/fd and its descriptor; an invalid object for any
// other stream.
KIT_API nb::object file_stream_path(nb::handle stream);

// The lines of a text as a CSV parser ends them (at \n, \r\n or a lone \r),
// a last line without a break among them; counted on the data threads with
// the GIL released.
KIT_API int64_t text_lines(const char *data, size_t n);

// The size in bytes of a file stream's file, and with `count_lines` the
// lines of its text (text_lines); -1 where the file cannot be looked at.
struct FileLines {
    int64_t size = -1, lines = -1;
};
KIT_API FileLines file_stream_lines(nb::handle stream, bool count_lines);

// Frees the bytes of a MemoryFile's file, given by its stream, on a thread of
// its own, so that the caller goes on at once (giving back a large text's
// pages costs a reopen about a tenth of its parse); the stream is read no
// more. Nothing for a stream of any other file, or where no thread can
// start: the stream's close frees them.
KIT_API void free_file_beside(nb::handle stream);

// Whether a whole text of `bytes` is parsed on one thread: where a memory
// limit leaves little room beside it. pandas parses a large file on several
// threads, each with buffers of its own; a thread that starts as the memory
// runs out can fail before it is under way, and then the read that waits for
// it waits for ever (or the C library ends the process, where the thread's
// first use of a library's thread-local data finds no memory). On one thread
// the read fails with a MemoryError instead.
KIT_API bool parse_on_one_thread(int64_t bytes);

// read(), with pandas' parse held to one thread where `one` says so.
KIT_API nb::object parsed(bool one, const std::function<nb::object()> &read);

}  // namespace kit
