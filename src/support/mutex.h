#pragma once
// Mutexes whose use clang checks at compile time (-Wthread-safety): a data member names the
// mutex that guards it (GUARDED_BY), a function the mutex its caller must hold (REQUIRES) or must
// not hold (EXCLUDES), and the locks below tell the analysis what they acquire and release.
// Other compilers see plain std::mutex and std::shared_mutex.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define DML_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DML_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DML_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY DML_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DML_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) DML_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) DML_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) DML_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) DML_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) DML_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) DML_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) DML_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) DML_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) DML_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS DML_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace support {

class MutexLock;

// An exclusive mutex; locked through MutexLock.
class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mutex.lock(); }
  void Unlock() RELEASE() { mutex.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex;
};

// Holds a Mutex for its scope. It may let go in between (Unlock, Lock) and wait on a condition
// variable, which lets go of the mutex while it waits and holds it again when the wait returns.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock(mutex.mutex) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() { lock.unlock(); }
  void Lock() ACQUIRE() { lock.lock(); }

  // Waits for a notification (or a spurious wake-up): callers test their condition in a loop.
  void Wait(std::condition_variable& changed) { changed.wait(lock); }
  template <typename Clock, typename Duration>
  std::cv_status WaitUntil(std::condition_variable& changed,
                           std::chrono::time_point<Clock, Duration> deadline) {
    return changed.wait_until(lock, deadline);
  }

 private:
  std::unique_lock<std::mutex> lock;
};

// A reader/writer mutex; locked through WriterLock (exclusive) or ReaderLock (shared).
class CAPABILITY("shared mutex") SharedMutex {
 public:
  void Lock() ACQUIRE() { mutex.lock(); }
  void Unlock() RELEASE() { mutex.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mutex.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mutex.unlock_shared(); }

 private:
  std::shared_mutex mutex;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) ACQUIRE(mutex) : mutex(mutex) { mutex.Lock(); }
  ~WriterLock() RELEASE() { mutex.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mutex;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex(mutex) {
    mutex.LockShared();
  }
  ~ReaderLock() RELEASE() { mutex.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mutex;
};

}  // namespace support
