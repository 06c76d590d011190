/*
 * Builds a pthread mutex that processes sharing its memory can use together, and that recovers
 * when its holder dies, by marking it consistent on the next take.
 */
#include "auth/shared.h"

#include <cerrno>

namespace auth {

RobustMutex::RobustMutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    ready_ = pthread_mutex_init(&m_, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
}

RobustMutex::~RobustMutex() {
    if (ready_) pthread_mutex_destroy(&m_);
}

void RobustMutex::lock() {
    // On EOWNERDEAD the lock is already held; without pthread_mutex_consistent, it would become
    // unusable once unlocked.
    if (pthread_mutex_lock(&m_) == EOWNERDEAD) pthread_mutex_consistent(&m_);
}

bool RobustMutex::try_lock() {
    const int taken = pthread_mutex_trylock(&m_);
    if (taken == EOWNERDEAD) pthread_mutex_consistent(&m_);
    // EOWNERDEAD still means the caller now holds it.
    return taken == 0 || taken == EOWNERDEAD;
}

void RobustMutex::unlock() { pthread_mutex_unlock(&m_); }

}  // namespace auth
