// Small owners for what the modules acquire step by step: memory from malloc/calloc or from a
// mapping of its own, a file descriptor, and a guard that undoes a half-finished opening when
// a later step fails.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <unistd.h>
#include <utility>

// Memory from malloc or calloc, released with free.
struct QvFreeDelete {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using QvMallocPtr = std::unique_ptr<T, QvFreeDelete>;

// Zero-filled room for count elements of size bytes (by default: count T), as calloc gives
// it; null when it cannot be had.
template <typename T>
QvMallocPtr<T> QvCallocPtr(size_t count, size_t size = sizeof(T)) {
    return QvMallocPtr<T>(static_cast<T*>(std::calloc(count, size)));
}

// Zero-filled room of size bytes (64-byte aligned) in a mapping of its own, unmapped when it
// is freed: the memory goes back to the system then, whatever the allocator's thresholds and
// arenas hold. For the big buffers a call makes (pictures, frame queues), so that a call
// leaves nothing resident behind. Null when it cannot be had.
void* QvMapAlloc(size_t size);
void QvMapFree(void* p);
// Bytes held in such mappings now, over the whole process.
size_t QvMapAllocated();
// Hands the pages the allocator keeps free in its arenas back to the system (what libraries
// freed at the end of a call); a no-op where the allocator cannot.
void QvReturnFreedMemory();
// Sets the allocator's mapping threshold of the whole process to QV_MAP_THRESHOLD, fixed: from
// then on every block of that size or more that any code allocates (the encoder's and scaler's
// pictures too) comes from a mapping of its own, unmapped when freed. A program's main calls it
// once; a no-op where the allocator cannot.
constexpr size_t QV_MAP_THRESHOLD = 256 * 1024;
void QvSetAllocatorMapThreshold();
struct QvMapDelete {
    void operator()(void* p) const { QvMapFree(p); }
};
template <typename T>
using QvMapPtr = std::unique_ptr<T, QvMapDelete>;
// Room for count elements of size bytes (by default: count T); null on overflow.
template <typename T>
QvMapPtr<T> QvMapAllocPtr(size_t count, size_t size = sizeof(T)) {
    if (size != 0 && count > static_cast<size_t>(-1) / size) return QvMapPtr<T>();
    return QvMapPtr<T>(static_cast<T*>(QvMapAlloc(count * size)));
}

// A descriptor that is closed when it is replaced or its owner goes. Other threads may read
// it while the owner replaces it; a reader that loaded it before must be stopped before the
// descriptor is closed (the number is reused at once).
class QvFd {
public:
    QvFd() = default;
    explicit QvFd(int fd) : m_fd(fd) {}
    ~QvFd() { Reset(); }
    QvFd(const QvFd&) = delete;
    QvFd& operator=(const QvFd&) = delete;

    int Get() const { return m_fd.load(); }
    explicit operator bool() const { return Get() >= 0; }
    // Closes the held descriptor (if any) and holds fd instead.
    void Reset(int fd = -1) {
        int old = m_fd.exchange(fd);
        if (old >= 0) ::close(old);
    }
    // Hands the descriptor over without closing it.
    int Release() { return m_fd.exchange(-1); }

private:
    std::atomic<int> m_fd{-1};
};

// Runs its action when the scope is left, unless dismissed first. An opening of several
// steps arms one at the start and dismisses it at the end, so that every step that fails
// just returns and the action releases what the steps before it made.
template <typename F>
class QvScopeGuard {
public:
    explicit QvScopeGuard(F action) : m_action(std::move(action)) {}
    ~QvScopeGuard() {
        if (m_armed) m_action();
    }
    QvScopeGuard(const QvScopeGuard&) = delete;
    QvScopeGuard& operator=(const QvScopeGuard&) = delete;
    void Dismiss() { m_armed = false; }

private:
    F m_action;
    bool m_armed = true;
};
