#include "velorin/python/large_stack.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define VELORIN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELORIN_ASAN 1
#endif
#endif

#ifdef VELORIN_ASAN
extern "C" {
void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom, size_t size);
void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old, size_t* size_old);
}
#endif

namespace velorin::python {

namespace {

// One mapping per thread that calls into the core, kept for the thread's
// life: only the pages a call touched are ever backed.
struct LargeStack {
  void* base = nullptr;  // lowest address; its first page is a guard
  size_t size = 0;
  bool running = false;  // a task is on this stack now
  ucontext_t caller{};
  ucontext_t callee{};
  void (*task)(void*) = nullptr;
  void* arg = nullptr;
#ifdef VELORIN_ASAN
  const void* caller_bottom = nullptr;
  size_t caller_size = 0;
#endif

  ~LargeStack() {
    if (base) munmap(base, size);
  }

  void map() {
    void* p = mmap(nullptr, kLargeStackBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Running off the end faults on the guard page instead of writing into
    // whatever mapping lies below.
    if (mprotect(p, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_NONE) != 0) {
      munmap(p, kLargeStackBytes);
      throw std::bad_alloc();
    }
    base = p;
    size = kLargeStackBytes;
  }
};

thread_local LargeStack t_stack;

void trampoline() {
  LargeStack& s = t_stack;
#ifdef VELORIN_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &s.caller_bottom, &s.caller_size);
#endif
  s.task(s.arg);
#ifdef VELORIN_ASAN
  // This stack's frames are done with: nothing of it needs keeping.
  __sanitizer_start_switch_fiber(nullptr, s.caller_bottom, s.caller_size);
#endif
  // Returning resumes uc_link, the caller's context.
}

}  // namespace

void switch_to_large_stack(void (*task)(void*), void* arg) {
  LargeStack& s = t_stack;
  if (s.running) {  // already on it
    task(arg);
    return;
  }
  if (!s.base) s.map();
  if (getcontext(&s.callee) != 0) throw std::bad_alloc();
  s.callee.uc_stack.ss_sp = s.base;
  s.callee.uc_stack.ss_size = s.size;
  s.callee.uc_link = &s.caller;
  makecontext(&s.callee, trampoline, 0);
  s.task = task;
  s.arg = arg;
  s.running = true;
#ifdef VELORIN_ASAN
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, s.base, s.size);
#endif
  const int rc = swapcontext(&s.caller, &s.callee);
#ifdef VELORIN_ASAN
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  s.running = false;
  if (rc != 0) throw std::bad_alloc();
}

}  // namespace velorin::python
