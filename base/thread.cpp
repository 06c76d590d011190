/*
 * Starts detached threads with a fixed stack size; every call shares one attribute object, made on
 * the first call.
 */
#include "base/thread.h"

#include <pthread.h>

#include <cstring>

namespace base {
namespace {

// Made once: every thread gets the same attributes.
struct Attributes {
    Attributes() {
        pthread_attr_init(&value);
        pthread_attr_setdetachstate(&value, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&value, kThreadStackBytes);
    }
    ~Attributes() { pthread_attr_destroy(&value); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    pthread_attr_t value;
};

}  // namespace

Result<Done> start_thread(void* (*run)(void*), void* arg) {
    // Built once, on the first call; C++ makes that start-up thread-safe if two first calls race.
    static const Attributes attributes;
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes.value, run, arg);
    // pthread_create returns its error number instead of setting errno, so that number is what
    // gets reported.
    if (error != 0) return Failure{error, std::strerror(error)};
    return Done{};
}

}  // namespace base
