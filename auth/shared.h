// Memory shared with the processes forked after it is mapped, holding one
// object: how paneld's children share what they count.
#pragma once

#include <pthread.h>
#include <sys/mman.h>

#include <new>
#include <utility>

namespace auth {

template <typename T>
class Shared {
public:
    // Maps the memory and builds the object in it; check ok() before use.
    template <typename... Args>
    explicit Shared(Args&&... args) {
        void* const area =
            mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (area != MAP_FAILED) object_ = new (area) T(std::forward<Args>(args)...);
    }
    ~Shared() {
        if (object_ == nullptr) return;
        object_->~T();
        munmap(object_, sizeof(T));
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    bool ok() const { return object_ != nullptr; }
    T& operator*() const { return *object_; }
    T* operator->() const { return object_; }

private:
    T* object_ = nullptr;
};

// A lock for memory shared between processes. Robust: a process that ends
// holding it (killed mid-request) must not lock every later one out; the
// next to take it finds what it guards as that process left it.
class RobustMutex {
public:
    RobustMutex();
    ~RobustMutex();
    RobustMutex(const RobustMutex&) = delete;
    RobustMutex& operator=(const RobustMutex&) = delete;

    bool ready() const { return ready_; }
    void lock();
    bool try_lock();
    void unlock();

private:
    pthread_mutex_t m_;
    bool ready_ = false;
};

}  // namespace auth
