// Runs the core's work on a stack of its own. The parser accepts trees a few
// thousand levels deep (operator chains up to the text bound), and several
// compiler passes walk them recursively: that needs a few MB of stack in an
// optimised build and several times more under the sanitizers, more than a
// thread's own stack may offer (threads made with a small stack size, or the
// 8 MB main thread under AddressSanitizer). The work runs on the calling
// thread, on a separately mapped stack that is only backed as it is touched,
// so the cost per call is a pair of context switches, not a thread hand-off.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "velorin/common/warnings.h"

namespace velorin::python {

// Size of the stack mapping; a deepest accepted input needs a small part of it.
inline constexpr size_t kLargeStackBytes = size_t{256} << 20;

// Calls task(arg) on the large stack of this thread (made on first use) and
// returns once it is done. Called again from within the task, it calls the
// task directly. `task` must not throw.
void switch_to_large_stack(void (*task)(void*), void* arg);

// An exception of the core, carried back from the large stack as its Python
// class and message. It is caught there and thrown anew on the thread's own
// stack, rather than carried in a std::exception_ptr: that needs the process
// to agree on one C++ runtime, which an interpreter loading extensions built
// against different ones does not promise.
struct ForwardedError {
  enum class Kind { Value, NotImplemented, Runtime, NoMemory };
  Kind kind;
  std::string message;
};

// Describes the exception being handled (defined by the module, which knows
// how each of the core's exceptions reaches Python).
ForwardedError forward_current_exception() noexcept;

// Runs `body` on the large stack and hands back its result, or throws a
// ForwardedError for what it threw. Warnings it emits are held back and passed
// on to the sink in place once it has returned: a sink may call into the
// interpreter, which expects to run on the thread's own stack.
template <class F>
auto on_large_stack(F&& body) -> std::invoke_result_t<F&> {
  using Result = std::invoke_result_t<F&>;
  struct Job {
    F* body;
    std::optional<Result> result;
    std::optional<ForwardedError> error;
  } job{&body, std::nullopt, std::nullopt};

  // Warnings wait until the work is over, whichever way it ends.
  struct HeldWarnings {
    std::vector<std::string> lines;
    WarningSink previous;
    HeldWarnings() {
      previous = set_warning_sink([this](std::string_view line) { lines.emplace_back(line); });
    }
    ~HeldWarnings() {
      set_warning_sink(std::move(previous));
      for (const std::string& line : lines) warn(line);
    }
    HeldWarnings(const HeldWarnings&) = delete;
    HeldWarnings& operator=(const HeldWarnings&) = delete;
  };
  {
    HeldWarnings held;
    switch_to_large_stack(
        [](void* p) {
          Job& j = *static_cast<Job*>(p);
          try {
            j.result.emplace((*j.body)());
          } catch (...) {
            j.error.emplace(forward_current_exception());
          }
        },
        &job);
  }
  if (job.error) throw std::move(*job.error);
  return std::move(*job.result);
}

}  // namespace velorin::python
