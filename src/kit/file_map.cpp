// Parts of files mapped for reading, guarded against the file being cut short
// (file_map.h).
//
// Each mapping holds a slot of a fixed table while it lives: its range. The
// process's bus-error handler (installed with the first mapping, and again
// where another handler has since taken its place) looks the faulting address
// up there. An address of a mapping is past the end of a file cut short: the
// mapping's pages from that one on are replaced by zero pages, its slot told
// cut, and the read goes on. Any other bus error goes to the handler there was
// before, put back as the process's own: the faulting instruction runs again
// and meets that handler as if this one had never been there.
//
// Threading: mappings are made and ended on any thread, without the GIL; the
// handler reads the table with atomic loads only and calls mmap (a system
// call, safe in a handler).
#include "kit/file_map.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace kit {

namespace {

constexpr int kSlots = 64;  // mappings at once; past that, files are read

struct Slot {
    std::atomic<bool> taken{false};
    std::atomic<uintptr_t> begin{0}, end{0};  // the mapped range, 0s while free
    std::atomic<bool> cut{false};
};
Slot slots[kSlots];

std::mutex install_lock;
struct sigaction before_ours;  // the handler there was when this one was installed

uintptr_t page_size() {
    static const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    return page;
}

void on_bus_error(int sig, siginfo_t *info, void *context) {
    uintptr_t at = (uintptr_t)info->si_addr;
    if (info->si_code > 0) {  // a fault (not a signal sent): of a mapping here?
        for (Slot &slot : slots) {
            uintptr_t begin = slot.begin.load(std::memory_order_acquire);
            uintptr_t end = slot.end.load(std::memory_order_acquire);
            if (begin == 0 || at < begin || at >= end) continue;
            uintptr_t page = at & ~(page_size() - 1);
            void *zeros = mmap((void *)page, end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (zeros == MAP_FAILED) break;
            slot.cut.store(true, std::memory_order_release);
            return;
        }
    }
    // Not ours: the handler before takes it, as the process's own again.
    sigaction(SIGBUS, &before_ours, nullptr);
    if (info->si_code <= 0) {
        ::raise(sig);  // held until this returns, then delivered to that handler
    }
    (void)context;  // a fault: the instruction runs again and faults into that handler
}

// Installs the handler where it is not the process's now.
void ensure_handler() {
    std::lock_guard<std::mutex> guard(install_lock);
    struct sigaction now;
    if (sigaction(SIGBUS, nullptr, &now) != 0) return;
    if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == on_bus_error) return;
    struct sigaction ours;
    std::memset(&ours, 0, sizeof ours);
    ours.sa_sigaction = on_bus_error;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK;  // on the thread's signal stack where it has one (faulthandler's)
    sigemptyset(&ours.sa_mask);
    before_ours = now;
    sigaction(SIGBUS, &ours, nullptr);
}

int take_slot() {
    for (int i = 0; i < kSlots; ++i) {
        bool free = false;
        if (slots[i].taken.compare_exchange_strong(free, true, std::memory_order_acq_rel)) return i;
    }
    return -1;
}

}  // namespace

std::optional<FileMap> FileMap::of(int fd, int64_t offset, size_t n) {
    struct stat st;
    if (n == 0 || offset < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    int slot = take_slot();
    if (slot < 0) return std::nullopt;
    ensure_handler();
    uintptr_t lead = (uintptr_t)offset & (page_size() - 1);
    size_t mapped = n + lead;
    void *map = mmap(nullptr, mapped, PROT_READ, MAP_SHARED, fd, (off_t)((uintptr_t)offset - lead));
    if (map == MAP_FAILED) {
        slots[slot].taken.store(false, std::memory_order_release);
        return std::nullopt;
    }
    Slot &s = slots[slot];
    s.cut.store(false, std::memory_order_relaxed);
    s.end.store((uintptr_t)map + mapped, std::memory_order_release);
    s.begin.store((uintptr_t)map, std::memory_order_release);
    return FileMap(slot, (char *)map, mapped, (const char *)map + lead, n);
}

FileMap::FileMap(FileMap &&other) noexcept
    : slot_(other.slot_), map_(other.map_), mapped_(other.mapped_), data_(other.data_), n_(other.n_) {
    other.slot_ = -1;
    other.map_ = nullptr;
}

FileMap &FileMap::operator=(FileMap &&other) noexcept {
    if (this != &other) {
        release();
        slot_ = other.slot_;
        map_ = other.map_;
        mapped_ = other.mapped_;
        data_ = other.data_;
        n_ = other.n_;
        other.slot_ = -1;
        other.map_ = nullptr;
    }
    return *this;
}

FileMap::~FileMap() { release(); }

bool FileMap::cut() const { return slot_ >= 0 && slots[slot_].cut.load(std::memory_order_acquire); }

void FileMap::release() {
    if (slot_ < 0) return;
    Slot &s = slots[slot_];
    // the range leaves the table before its addresses can be mapped again
    s.begin.store(0, std::memory_order_release);
    s.end.store(0, std::memory_order_release);
    munmap(map_, mapped_);
    s.taken.store(false, std::memory_order_release);
    slot_ = -1;
    map_ = nullptr;
}

}  // namespace kit
