// A part of a file mapped for reading, so that a scan reads the system's
// cached pages where they lie instead of a copy of them (a read() copies every
// byte once more, about a third of a byte look's time).
//
// A file cut short while it is mapped would end the process at the first read
// past its new end (SIGBUS). A read of a mapping made here finds zeros there
// instead, and cut() tells of it: the scan's result is then to be dropped, as
// that of a read that failed. The process's own handling of any other bus
// error stays as it was.
#pragma once

#include "kit/kit.h"

#include <cstdint>
#include <optional>

namespace kit {

class KIT_API FileMap {
  public:
    // The n bytes of the file `fd` from `offset` on; none where the file is
    // no regular file, n is 0, or the system maps none (the caller reads them
    // then). Needs no GIL.
    static std::optional<FileMap> of(int fd, int64_t offset, size_t n);
    FileMap(FileMap &&other) noexcept;
    FileMap &operator=(FileMap &&other) noexcept;
    FileMap(const FileMap &) = delete;
    FileMap &operator=(const FileMap &) = delete;
    ~FileMap();
    const char *data() const { return data_; }
    size_t size() const { return n_; }
    // Whether a read of these bytes went past the file's end: the file was cut
    // short, and what was read there reads as zeros.
    bool cut() const;

  private:
    FileMap(int slot, char *map, size_t mapped, const char *data, size_t n)
        : slot_(slot), map_(map), mapped_(mapped), data_(data), n_(n) {}
    void release();
    int slot_ = -1;
    char *map_ = nullptr;
    size_t mapped_ = 0;
    const char *data_ = nullptr;
    size_t n_ = 0;
};

}  // namespace kit
