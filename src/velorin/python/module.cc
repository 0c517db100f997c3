// The _velorin extension module: the only file that touches the CPython API.
// It converts arguments, validates the engine, runs the pipeline and maps
// every C++ error to a Python exception; nothing else crosses this boundary.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "velorin/common/compile_error.h"
#include "velorin/common/warnings.h"
#include "velorin/parser/json.h"
#include "velorin/parser/traverse.h"
#include "velorin/python/large_stack.h"
#include "velorin/python/pipeline.h"

namespace {

using velorin::pipeline::Pagination;
using velorin::python::ForwardedError;
using velorin::python::on_large_stack;

// ---- argument conversion ----

// Thrown after a Python exception has been set.
struct PyErrorSet {};

// Holds one call's arguments by parameter position, so the py_* functions below read them by
// index. The constructor settles count, names and duplicates; types are checked later by the
// getters, in the order the caller asks for them. A failed check sets the Python exception first
// and then throws PyErrorSet, which guarded turns into a null return.
class Args {
 public:
  // Binds fast-call arguments to parameter names; every parameter is
  // positional-or-keyword and the first `required` ones must be given.
  Args(const char* fname, const char* const* names, Py_ssize_t count, Py_ssize_t required, PyObject* const* args,
       Py_ssize_t nargs, PyObject* kwnames)
      : fname_(fname), names_(names), values_(count, nullptr) {
    // Has to come before the copy below: values_ has exactly `count` slots, and a longer
    // positional list would write past them.
    if (nargs > count) {
      PyErr_Format(PyExc_TypeError, "%s() takes at most %zd arguments (%zd given)", fname, count, nargs);
      throw PyErrorSet{};
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) values_[i] = args[i];
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // In the fast-call convention the keyword values follow the positional ones in `args`, in the
    // order of kwnames. With nargs = 1 and kwnames = ("engine",), the value for engine is args[1].
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      Py_ssize_t index = -1;
      for (Py_ssize_t i = 0; i < count; ++i)
        if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) index = i;
      if (index < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
        throw PyErrorSet{};
      }
      // A filled slot means the parameter came by position as well, as in parse("x", source="y"),
      // where slot 0 is already taken.
      if (values_[index]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, names[index]);
        throw PyErrorSet{};
      }
      values_[index] = args[nargs + k];
    }
    // Runs after both kinds of argument are bound, so a required parameter may come by keyword.
    // compile("x") leaves slot 1 empty and reports 'predicate' (pos 2); the position counts from
    // 1.
    for (Py_ssize_t i = 0; i < required; ++i)
      if (!values_[i]) {
        PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", fname, names[i], i + 1);
        throw PyErrorSet{};
      }
  }

  // For a parameter known to be present: a required one, or one that absent() has ruled on. The
  // type check reads the object, so an empty slot must not get here. None fails as a wrong type.
  std::string str(Py_ssize_t i) const {
    PyObject* o = values_[i];
    if (!PyUnicode_Check(o)) {
      PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %.100s", fname_, names_[i],
                   Py_TYPE(o)->tp_name);
      throw PyErrorSet{};
    }
    Py_ssize_t size = 0;
    // The buffer belongs to the str object and must not be freed. The call fails, with the
    // exception set, for text that has no UTF-8 form, such as a lone surrogate. Taking the size
    // along keeps embedded NUL characters in the copy.
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    if (!data) throw PyErrorSet{};
    return std::string(data, static_cast<size_t>(size));
  }

  // An omitted argument and an explicit None both give nullopt, while an empty str counts as a
  // given value. The type is checked here ahead of str() so that the message can say "str or
  // None".
  std::optional<std::string> optional_str(Py_ssize_t i) const {
    if (absent(i)) return std::nullopt;
    PyObject* o = values_[i];
    if (!PyUnicode_Check(o)) {
      PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str or None, not %.100s", fname_, names_[i],
                   Py_TYPE(o)->tp_name);
      throw PyErrorSet{};
    }
    return str(i);
  }

  // Zero is a given value, distinct from nullopt. A Python bool passes the type check, being a
  // subclass of int, so True arrives as 1.
  std::optional<uint64_t> optional_u64(Py_ssize_t i) const {
    if (absent(i)) return std::nullopt;
    PyObject* o = values_[i];
    if (!PyLong_Check(o)) {
      PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be int or None, not %.100s", fname_, names_[i],
                   Py_TYPE(o)->tp_name);
      throw PyErrorSet{};
    }
    // The interpreter's own conversion: OverflowError for negative or too
    // large values.
    unsigned long long v = PyLong_AsUnsignedLongLong(o);
    // The error marker is also a legal result: 18446744073709551615 converts to the same bits.
    // PyErr_Occurred tells the two apart.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrorSet{};
    return static_cast<uint64_t>(v);
  }

  // Copies the directory names in their given order. An omitted argument, None and an empty
  // sequence give the same empty vector.
  std::vector<std::string> import_roots(Py_ssize_t i) const {
    std::vector<std::string> roots;
    if (absent(i)) return roots;
    PyObject* o = values_[i];
    // A str is itself a sequence of str, so without this test "lib" would pass as the three
    // directories "l", "i" and "b".
    if (PyUnicode_Check(o)) {
      PyErr_Format(PyExc_TypeError,
                   "%s() argument '%s': a str cannot be taken as a list of directories; pass a list or tuple of str",
                   fname_, names_[i]);
      throw PyErrorSet{};
    }
    if (!PySequence_Check(o)) {
      PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a sequence of str or None, not %.100s", fname_,
                   names_[i], Py_TYPE(o)->tp_name);
      throw PyErrorSet{};
    }
    // Gives a new reference, either to the list or tuple itself or to a list made from another
    // sequence. Each exit below this point has to release it; the items read from it are borrowed
    // and need no release.
    PyObject* seq = PySequence_Fast(o, "import_root must be a sequence");
    if (!seq) throw PyErrorSet{};
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    for (Py_ssize_t k = 0; k < n; ++k) {
      PyObject* item = PySequence_Fast_GET_ITEM(seq, k);
      if (!PyUnicode_Check(item)) {
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must hold only str, not %.100s", fname_, names_[i],
                     Py_TYPE(item)->tp_name);
        Py_DECREF(seq);
        throw PyErrorSet{};
      }
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(item, &size);
      if (!data) {
        Py_DECREF(seq);
        throw PyErrorSet{};
      }
      if (std::memchr(data, '\0', static_cast<size_t>(size))) {
        // The file system would cut the name there and read another folder.
        PyErr_Format(PyExc_ValueError, "%s() argument '%s': a directory name may not contain a NUL character",
                     fname_, names_[i]);
        Py_DECREF(seq);
        throw PyErrorSet{};
      }
      // Copies the bytes, so the result stays valid once `seq` and its items are let go.
      roots.emplace_back(data, static_cast<size_t>(size));
    }
    Py_DECREF(seq);
    return roots;
  }

 private:
  // A null slot was not passed; Py_None was passed explicitly. The optional getters treat them
  // alike.
  bool absent(Py_ssize_t i) const { return values_[i] == nullptr || values_[i] == Py_None; }

  // Neither this pointer nor names_ is copied, so both must outlive the object. The callers pass
  // string literals and the constant name tables below.
  const char* fname_;
  const char* const* names_;
  // Borrowed references, kept alive by the interpreter's caller for the length of the call. An
  // Args object must not be kept beyond it.
  std::vector<PyObject*> values_;
};

// Returns a new reference or throws PyErrorSet, never null. With "replace", bytes that are not
// valid UTF-8 become U+FFFD instead of failing the call.
PyObject* to_py_str(const std::string& s) {
  PyObject* r = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  if (!r) throw PyErrorSet{};
  return r;
}

// ---- error mapping ----

std::string compile_error_text(const velorin::CompileError& e) {
  // Without a rule the text is one line, "Compile error: " and the message. With one, the rule
  // follows the heading and the message starts on a line of its own.
  return e.rule_text.empty() ? "Compile error: " + e.message
                             : "Compile error in rule: " + e.rule_text + "\n" + e.message;
}

// Returns null in every case so that callers can return its result directly. If the message cannot
// be turned into a str, the exception raised by that attempt stays set instead.
PyObject* set_error(PyObject* type, const std::string& message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  return nullptr;
}

// Needs to run where the Python API may be used, which is why the kind and message are carried off
// the large stack first. For NoMemory the message is ignored. Runtime leaves the switch and shares
// the final return.
PyObject* raise(const ForwardedError& error) {
  switch (error.kind) {
    case ForwardedError::Kind::Value: return set_error(PyExc_ValueError, error.message);
    case ForwardedError::Kind::NotImplemented: return set_error(PyExc_NotImplementedError, error.message);
    case ForwardedError::Kind::NoMemory: return PyErr_NoMemory();
    case ForwardedError::Kind::Runtime: break;
  }
  return set_error(PyExc_RuntimeError, error.message);
}

}  // namespace

namespace velorin::python {

// Call it from inside a catch handler: the bare rethrow below ends the process when no exception
// is being handled. It runs in two places, on the large stack in on_large_stack and on the
// thread's own stack in guarded. It knows nothing of PyErrorSet, which would come out as a plain
// "internal error", so code run on the large stack must not throw that.
ForwardedError forward_current_exception() noexcept {
  using Kind = ForwardedError::Kind;
  try {
    try {
      throw;
    } catch (const ForwardedError& e) {
      // The second pass of an error from the large stack: on_large_stack throws it anew, guarded
      // catches it and calls this function again, and kind and message come through unchanged.
      return e;
    } catch (const velorin::pipeline::EngineError& e) {
      return {Kind::Value, e.message};
    } catch (const velorin::ParsingException& e) {
      return {Kind::Value, e.show_message()};
    } catch (const velorin::CompileError& e) {
      return {Kind::Value, compile_error_text(e)};
    } catch (const velorin::NotBuiltError& e) {
      return {Kind::NotImplemented, e.what()};
    } catch (const velorin::TooLargeError& e) {
      return {Kind::Value, e.what()};
    } catch (const velorin::InternalError& e) {
      return {Kind::Runtime, e.what()};
    } catch (const std::bad_alloc&) {
      // Must stand before the std::exception handler, since bad_alloc derives from it and would
      // otherwise be reported as a runtime error.
      return {Kind::NoMemory, {}};
    } catch (const std::exception& e) {
      return {Kind::Runtime, std::string("internal error: ") + e.what()};
    } catch (...) {
      return {Kind::Runtime, "internal error"};
    }
  } catch (...) {  // no memory left to describe it
    // Building a message in the handlers above allocates and may itself throw. The outer try
    // catches that, and an empty message needs no allocation, so the noexcept promise holds.
    return {Kind::NoMemory, {}};
  }
}

}  // namespace velorin::python

namespace {

// Warnings go to Python's sys.stderr so notebooks and test capture see them.
void python_stderr_sink(std::string_view line) {
  // The newline is joined to the line first so that both go out in a single write.
  std::string text(line);
  text += "\n";
  PyObject *type, *value, *traceback;
  // An exception may already be pending when a warning is emitted. It is set aside because the
  // calls below must not run with one set and PyErr_Clear would lose it; PyErr_Restore puts it
  // back at the end.
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* err = PySys_GetObject("stderr");  // borrowed
  bool written = false;
  // sys.stderr can be missing or None, for instance in a process without a console. The line then
  // goes to the C stream below.
  if (err && err != Py_None) {
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (s) {
      PyObject* r = PyObject_CallMethod(err, "write", "O", s);
      written = r != nullptr;
      Py_XDECREF(r);
      Py_DECREF(s);
    }
    // A failing write() must not turn a warning into an error of the call. Its exception is
    // dropped and `written` stays false, which selects the fallback.
    PyErr_Clear();
  }
  if (!written) std::fwrite(text.data(), 1, text.size(), stderr);
  PyErr_Restore(type, value, traceback);
}

// Runs one call's body and converts whatever it throws. This is the one place
// where C++ errors become Python exceptions.
template <class F>
PyObject* guarded(F&& body) {
  // Puts the Python sink in place for this call and hands the earlier one back through Restore on
  // every way out. While a body is on the large stack, on_large_stack swaps in a collecting sink,
  // then restores this one and replays the lines to it, so python_stderr_sink runs on the thread's
  // own stack.
  velorin::WarningSink previous = velorin::set_warning_sink(python_stderr_sink);
  struct Restore {
    velorin::WarningSink& previous;
    ~Restore() { velorin::set_warning_sink(std::move(previous)); }
  } restore{previous};
  try {
    // The body returns a new reference, or null with a Python exception set; both are passed on as
    // they are.
    return body();
  } catch (const PyErrorSet&) {
    // Has to come before the general handler, which would replace the exception already set by a
    // RuntimeError.
    return nullptr;
  } catch (...) {
    return raise(velorin::python::forward_current_exception());
  }
}

// ---- functions ----

constexpr const char* kParseNames[] = {"source", "file_name", "engine", "import_root"};
// The position of a name in its table is the index given to the Args getters, and the count and
// required number are passed separately. Changing a table means changing the matching py_*
// function and its doc string as well.
constexpr const char* kCompileNames[] = {"source", "predicate", "limit", "offset", "engine", "import_root"};
// `pattern` sits at index 2, so limit, offset, engine and import_root are each one place further
// on than in kCompileNames.
constexpr const char* kSearchNames[] = {"source", "predicate", "pattern", "limit", "offset", "engine", "import_root"};
constexpr const char* kCompileAllNames[] = {"source", "engine", "import_root"};
constexpr const char* kCheckNames[] = {"source", "engine", "import_root"};

// The text of the last parse, kept with its memory. A large program's text
// is megabytes: written into a fresh string each time, it would grow through
// fresh pages on every call, as the allocator hands a freed block at the top
// of its heap back to the system. Past kKeptText the memory goes back after
// the call.
constexpr size_t kKeptText = size_t{32} << 20;
// Per thread, so concurrent calls on different threads do not share the buffer. Release in
// py_parse empties it at the end of the call, also when the parse throws.
thread_local std::string t_parse_text;

// Shows the order the other entry points follow too: convert the arguments, check the engine, do
// the work on the large stack, and build the Python result back on the thread's own stack.
PyObject* py_parse(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a("parse", kParseNames, 4, 1, args, nargs, kwnames);
    std::string source = a.str(0);
    std::optional<std::string> file_name = a.optional_str(1);
    std::optional<std::string> engine = a.optional_str(2);
    std::vector<std::string> roots = a.import_roots(3);
    velorin::pipeline::check_engine(engine);
    struct Release {
      std::string& text;
      ~Release() {
        // Tests capacity, not length, because clear() keeps the memory. At up to 33554432 bytes
        // the block is kept for the next call; beyond that it is freed.
        if (text.capacity() > kKeptText) {
          // Swapping with an empty temporary moves the block into it, and the temporary's
          // destructor frees it at the end of the statement.
          std::string().swap(text);
        } else {
          text.clear();
        }
      }
    } release{t_parse_text};
    // The lambda returns a dummy true because on_large_stack stores the result in a std::optional,
    // which cannot hold void. The text itself travels through t_parse_text.
    on_large_stack([&] {
      velorin::pipeline::parse_into(source, file_name, roots, t_parse_text);
      return true;
    });
    // The Python string is built before the locals are destroyed, so Release empties the buffer
    // after the copy has been made.
    return to_py_str(t_parse_text);
  });
}

PyObject* py_compile(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a("compile", kCompileNames, 6, 2, args, nargs, kwnames);
    std::string source = a.str(0);
    std::string predicate = a.str(1);
    // Braced initialisers are evaluated left to right, so a bad limit is reported before a bad
    // offset.
    Pagination pagination{a.optional_u64(2), a.optional_u64(3)};
    std::optional<std::string> engine = a.optional_str(4);
    std::vector<std::string> roots = a.import_roots(5);
    velorin::pipeline::check_engine(engine);
    // The final nullopt is the place where py_search hands over its pattern; otherwise the two use
    // the same pipeline call.
    return to_py_str(on_large_stack(
        [&] { return velorin::pipeline::compile(source, predicate, pagination, engine, roots, std::nullopt); }));
  });
}

PyObject* py_search(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a("search", kSearchNames, 7, 3, args, nargs, kwnames);
    std::string source = a.str(0);
    std::string predicate = a.str(1);
    std::string pattern = a.str(2);
    Pagination pagination{a.optional_u64(3), a.optional_u64(4)};
    std::optional<std::string> engine = a.optional_str(5);
    std::vector<std::string> roots = a.import_roots(6);
    velorin::pipeline::check_engine(engine);
    // The pattern is passed on as given; an empty one still counts as a pattern, not as nullopt.
    return to_py_str(on_large_stack(
        [&] { return velorin::pipeline::compile(source, predicate, pagination, engine, roots, pattern); }));
  });
}

PyObject* py_compile_all(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a("compile_all", kCompileAllNames, 3, 1, args, nargs, kwnames);
    std::string source = a.str(0);
    std::optional<std::string> engine = a.optional_str(1);
    std::vector<std::string> roots = a.import_roots(2);
    velorin::pipeline::check_engine(engine);
    // The results are complete C++ strings before the first Python object is made, so an error in
    // the core leaves no half-built dict behind.
    auto all = on_large_stack([&] { return velorin::pipeline::compile_all(source, engine, roots); });
    PyObject* dict = PyDict_New();
    if (!dict) return nullptr;
    for (const auto& [name, sql] : all) {
      PyObject* key = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace");
      PyObject* value = key ? PyUnicode_DecodeUTF8(sql.data(), static_cast<Py_ssize_t>(sql.size()), "replace") : nullptr;
      // PyDict_SetItem takes references of its own, so key and value are released below whether or
      // not it succeeded. A failed conversion gives -1 here and follows the same path as a failed
      // insertion.
      int rc = (key && value) ? PyDict_SetItem(dict, key, value) : -1;
      Py_XDECREF(key);
      Py_XDECREF(value);
      if (rc < 0) {
        Py_DECREF(dict);
        return nullptr;
      }
    }
    return dict;
  });
}

PyObject* py_check(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a("check", kCheckNames, 3, 1, args, nargs, kwnames);
    std::string source = a.str(0);
    std::optional<std::string> engine = a.optional_str(1);
    std::vector<std::string> roots = a.import_roots(2);
    velorin::pipeline::check_engine(engine);
    std::vector<std::string> findings = on_large_stack([&] { return velorin::pipeline::check(source, roots); });
    // The list starts with empty slots, which PyList_SET_ITEM fills, taking over the reference to
    // `s`. Releasing a partly filled list is allowed, as empty slots are skipped.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(findings.size()));
    if (!list) return nullptr;
    for (size_t i = 0; i < findings.size(); ++i) {
      PyObject* s = PyUnicode_DecodeUTF8(findings[i].data(), static_cast<Py_ssize_t>(findings[i].size()), "replace");
      if (!s) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), s);
    }
    return list;
  });
}

constexpr const char* kPlanNames[] = {"source", "predicate", "engine", "import_root"};

// Builds a dict from (key, new reference) pairs; steals the references.
PyObject* make_dict(std::initializer_list<std::pair<const char*, PyObject*>> items) {
  PyObject* dict = PyDict_New();
  bool ok = dict != nullptr;
  // The loop goes on after a failure so that the remaining values are still released. With three
  // pairs and a null second value, the first is stored, the third is just released, and the dict
  // is dropped.
  for (const auto& [key, value] : items) {
    if (ok && value) ok = PyDict_SetItemString(dict, key, value) == 0;
    ok = ok && value;
    // PyDict_SetItemString took its own reference, so the one handed in is given up here, stored
    // or not.
    Py_XDECREF(value);
  }
  if (!ok) {
    Py_XDECREF(dict);
    // Relies on the exception being set already, either by the call that returned null for a value
    // or by the dict call that failed.
    throw PyErrorSet{};
  }
  return dict;
}

// Returns a new reference and throws PyErrorSet on failure instead of returning null, so its
// result can be used directly as a value for make_dict.
PyObject* str_list(const std::vector<std::string>& items) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (!list) throw PyErrorSet{};
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* s = PyUnicode_DecodeUTF8(items[i].data(), static_cast<Py_ssize_t>(items[i].size()), "replace");
    if (!s) {
      Py_DECREF(list);
      throw PyErrorSet{};
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), s);
  }
  return list;
}

PyObject* py_compile_plan(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a("compile_plan", kPlanNames, 4, 2, args, nargs, kwnames);
    std::string source = a.str(0);
    std::string predicate = a.str(1);
    std::optional<std::string> engine = a.optional_str(2);
    std::vector<std::string> roots = a.import_roots(3);
    velorin::pipeline::check_engine(engine);
    // Filled through a reference by the call on the large stack. That is fine across the switch,
    // because this frame stays in place until the work is done.
    std::string engine_used;
    velorin::compiler::PredicatePlan plan = on_large_stack(
        [&] { return velorin::pipeline::compile_plan(source, predicate, engine, roots, engine_used); });
    // Unlike the preallocated list in py_check, this one grows by PyList_Append, which takes its
    // own reference; hence `item` is released after each append, whatever the outcome.
    PyObject* ground = PyList_New(0);
    if (!ground) return nullptr;
    for (const auto& entry : plan.ground) {
      PyObject* item = make_dict({{"predicate", to_py_str(entry.predicate)},
                                  {"table", to_py_str(entry.table)},
                                  {"sql", to_py_str(entry.sql)}});
      int rc = PyList_Append(ground, item);
      Py_DECREF(item);
      if (rc < 0) {
        Py_DECREF(ground);
        return nullptr;
      }
    }
    PyObject* iterations = PyList_New(0);
    if (!iterations) {
      Py_DECREF(ground);
      return nullptr;
    }
    for (const auto& [name, def] : plan.iterations) {
      // make_dict gives up one reference per value, so None needs one added first. The comma
      // expression adds it and then yields None.
      PyObject* stop = def.stop_signal ? to_py_str(*def.stop_signal) : (Py_INCREF(Py_None), Py_None);
      PyObject* item = make_dict({{"name", to_py_str(name)},
                                  {"predicates", str_list(def.predicates)},
                                  {"repetitions", PyLong_FromLongLong(def.repetitions)},
                                  {"stop_signal", stop}});
      int rc = PyList_Append(iterations, item);
      Py_DECREF(item);
      if (rc < 0) {
        // Both lists are still owned here, so leaving early has to release the two of them.
        Py_DECREF(ground);
        Py_DECREF(iterations);
        return nullptr;
      }
    }
    // make_dict takes over `ground` and `iterations` and releases them on success and failure
    // alike, so they must not be released again after this call.
    return make_dict({{"engine", to_py_str(engine_used)},
                      {"preamble", to_py_str(plan.preamble)},
                      {"record_types", to_py_str(plan.record_types)},
                      {"ground", ground},
                      {"iterations", iterations},
                      {"statement", to_py_str(plan.statement)}});
  });
}

// The first line and the "--" that ends it follow CPython's signature convention: the interpreter
// serves that part as __text_signature__ and leaves it out of __doc__. It must start with the
// function's name, and its defaults should match what the Args call accepts.
PyDoc_STRVAR(compile_plan_doc,
             "compile_plan(source, predicate, engine=None, import_root=None)\n"
             "--\n"
             "\n"
             "The steps that compute one predicate, for running it: a dict with the\n"
             "engine, the preamble, PostgreSQL record type declarations, the grounded\n"
             "tables in execution order ({predicate, table, sql}), the declared\n"
             "iterations ({name, predicates, repetitions, stop_signal}) and the final\n"
             "statement. Raises ValueError on syntax or compilation errors.");

PyDoc_STRVAR(parse_doc,
             "parse(source, file_name=None, engine=None, import_root=None)\n"
             "--\n"
             "\n"
             "Parse a Velorin program and return its AST as a JSON string.\n"
             "\n"
             "`file_name` is used in error messages. `engine` overrides the program's\n"
             "`@Engine` annotation (default: duckdb). `import_root` lists directories\n"
             "where `import` statements look up `.bx` files (default: the current\n"
             "directory). Raises ValueError on syntax errors.");

PyDoc_STRVAR(compile_doc,
             "compile(source, predicate, limit=None, offset=None, engine=None, import_root=None)\n"
             "--\n"
             "\n"
             "Compile one predicate of a Velorin program to SQL.\n"
             "\n"
             "`limit`/`offset` paginate the final result; `limit` is combined with the\n"
             "program's `@Limit` annotation as min(limit, @Limit). `engine` overrides\n"
             "the program's `@Engine` annotation (default: duckdb). `import_root` lists\n"
             "directories where `import` statements look up `.bx` files (default: the\n"
             "current directory). Raises ValueError on syntax or compilation errors.");

PyDoc_STRVAR(search_doc,
             "search(source, predicate, pattern, limit=None, offset=None, engine=None, import_root=None)\n"
             "--\n"
             "\n"
             "Compile a predicate to SQL that keeps only rows where some column matches\n"
             "the regular expression `pattern` (the conditions are OR-ed across every\n"
             "column, each cast to text). `limit`/`offset` paginate exactly as `compile`.\n"
             "\n"
             "The regex is evaluated by the target engine's native operator (`~` on\n"
             "PostgreSQL, `REGEXP` on SQLite, `regexp_matches` on DuckDB, `REGEXP_LIKE`\n"
             "elsewhere) \xe2\x80\x94 it is *not* a SQL `LIKE` pattern.\n"
             "\n"
             "`engine` overrides the program's `@Engine` annotation (default: duckdb).\n"
             "`import_root` lists directories where `import` statements look up `.bx` files.\n"
             "Raises ValueError on syntax or compilation errors.");

PyDoc_STRVAR(compile_all_doc,
             "compile_all(source, engine=None, import_root=None)\n"
             "--\n"
             "\n"
             "Compile every defined predicate to SQL; returns {predicate_name: sql}.\n"
             "\n"
             "`engine` overrides the program's `@Engine` annotation (default: duckdb).\n"
             "Raises ValueError on syntax or compilation errors.");

PyDoc_STRVAR(check_doc,
             "check(source, engine=None, import_root=None)\n"
             "--\n"
             "\n"
             "Validate a Velorin program; returns a list of error messages (empty = valid).\n"
             "\n"
             "`engine` overrides the program's `@Engine` annotation (default: duckdb).\n"
             "Raises ValueError on syntax errors.");

// The functions take four parameters where PyCFunction has two. The step through void (*)(void)
// keeps compilers from warning about the mismatched cast, and the METH_FASTCALL | METH_KEYWORDS
// flags tell the interpreter the real signature.
#define FASTCALL_KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))

// The function objects keep pointers to these entries, so the table must last as long as they do.
// The null entry at the end stops the loop in module_exec.
PyMethodDef kFunctions[] = {
    {"parse", FASTCALL_KW(py_parse), METH_FASTCALL | METH_KEYWORDS, parse_doc},
    {"compile", FASTCALL_KW(py_compile), METH_FASTCALL | METH_KEYWORDS, compile_doc},
    {"search", FASTCALL_KW(py_search), METH_FASTCALL | METH_KEYWORDS, search_doc},
    {"compile_all", FASTCALL_KW(py_compile_all), METH_FASTCALL | METH_KEYWORDS, compile_all_doc},
    {"check", FASTCALL_KW(py_check), METH_FASTCALL | METH_KEYWORDS, check_doc},
    // Beyond the five compiler functions: what runners need to execute a
    // predicate step by step (grounded tables, iterations).
    {"compile_plan", FASTCALL_KW(py_compile_plan), METH_FASTCALL | METH_KEYWORDS, compile_plan_doc},
    {nullptr, nullptr, 0, nullptr},
};

// Fills the new module when the interpreter runs the exec slot. Returns 0, or -1 with a Python
// exception set, in which case the import fails.
int module_exec(PyObject* module) {
  // The 7 here and in the loop has to match the number of names in kSupportedEngines: a larger one
  // reads past the table, a smaller one leaves names out.
  PyObject* engines = PyList_New(7);
  if (!engines) return -1;
  for (Py_ssize_t i = 0; i < 7; ++i) {
    PyObject* name = PyUnicode_FromString(velorin::pipeline::kSupportedEngines[i]);
    if (!name) {
      Py_DECREF(engines);
      return -1;
    }
    PyList_SET_ITEM(engines, i, name);
  }
  // PyModule_AddObject takes over the reference only when it succeeds, so a failure must release
  // it here. The same holds for each function added below.
  if (PyModule_AddObject(module, "SUPPORTED_ENGINES", engines) < 0) {
    Py_DECREF(engines);
    return -1;
  }
  // Functions are added one by one, in order, after the attribute.
  PyObject* module_name = PyModule_GetNameObject(module);
  if (!module_name) return -1;
  for (PyMethodDef* def = kFunctions; def->ml_name; ++def) {
    // The null is the function's self, which the py_* functions ignore; module_name becomes its
    // __module__.
    PyObject* func = PyCFunction_NewEx(def, nullptr, module_name);
    if (!func) {
      Py_DECREF(module_name);
      return -1;
    }
    if (PyModule_AddObject(module, def->ml_name, func) < 0) {
      Py_DECREF(func);
      Py_DECREF(module_name);
      return -1;
    }
  }
  // Each function object holds its own reference to the name, so this one can go.
  Py_DECREF(module_name);
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// A size of 0 says that the module has no state of its own, and multi-phase initialisation rules
// out a negative one. m_methods stays null because module_exec adds the functions itself.
PyModuleDef kModule = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_velorin",
    .m_doc = "",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = kSlots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

// Returns the definition, not a finished module: the interpreter creates the module from it and
// then runs kSlots. The name after PyInit_ has to match the module's name for the import to find
// it.
PyMODINIT_FUNC PyInit__velorin(void) { return PyModuleDef_Init(&kModule); }
