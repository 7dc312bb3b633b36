#pragma once
// What every entry point of the extension module stands on: owned Python
// references, the one translator of C++ failures into Python exceptions
// (`guarded`), detaching from the interpreter for native work, and the
// watch that turns Ctrl-C and progress reports into a running call's
// cancellation.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "engine/error.hpp"
#include "engine/forest/scoped_threads.hpp"
#include "model/arrow.hpp"
#include "model/byte_format.hpp"
#include "model/table.hpp"

namespace binding {

using trov_arrow::ArrowError;

// ---- references and errors --------------------------------------------------

/// A strong reference, released on destruction.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* o) { return Ref(o); }
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(Ref&& r) noexcept : o_(std::exchange(r.o_, nullptr)) {}
  Ref& operator=(Ref&& r) noexcept {
    if (this != &r) {
      Py_XDECREF(o_);
      o_ = std::exchange(r.o_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(o_); }
  PyObject* get() const { return o_; }
  PyObject* release() { return std::exchange(o_, nullptr); }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : o_(o) {}
  PyObject* o_ = nullptr;
};

/// A Python exception taken out of the interpreter while C++ unwinds, so
/// that destructors on the way (Arrow release callbacks written in Python
/// among them) run with no exception set; `guarded` puts it back.
struct PyErrorSet {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};

[[noreturn]] inline void throw_if_error() {
  PyErrorSet e;
  PyErr_Fetch(&e.type, &e.value, &e.traceback);
  throw e;
}

inline Ref check(PyObject* o) {
  if (o == nullptr) throw_if_error();
  return Ref::steal(o);
}

inline PyObject* g_panic_exception = nullptr;  // created once per process

inline PyObject* panic_exception_type() {
  if (g_panic_exception == nullptr) {
    g_panic_exception = PyErr_NewExceptionWithDoc(
        "trov.PanicException",
        "A fatal failure inside trov: a parameter, data or state check that stopped the "
        "operation. Derived from BaseException, so `except Exception` does not catch it.",
        PyExc_BaseException, nullptr);
  }
  return g_panic_exception;
}

inline void raise_panic(const std::string& message, const std::string& cause) {
  PyObject* type = panic_exception_type();
  if (type == nullptr) {
    std::fprintf(stderr, "uncaught panic at ffi boundary\n");
    std::abort();
  }
  auto text = [](const std::string& s) {
    return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
  };
  Ref message_text = text(message);
  if (!message_text) return;
  Ref exc = Ref::steal(PyObject_CallOneArg(type, message_text.get()));
  if (!exc) return;
  if (!cause.empty()) {
    Ref cause_text = text(cause);
    PyObject* c = cause_text ? PyObject_CallOneArg(type, cause_text.get()) : nullptr;
    if (c != nullptr)
      PyException_SetCause(exc.get(), c);  // steals c
    else
      PyErr_Clear();
  }
  PyErr_SetObject(type, exc.get());
}

/// Sets an exception whose text may hold bytes from the input that are not
/// UTF-8 (an Arrow format string, say): those are replaced, never fatal.
inline void set_error(PyObject* type, const std::string& message) {
  Ref text = Ref::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return;
  PyErr_SetObject(type, text.get());
}

/// A worker that ran out of memory: reported as MemoryError, not as a panic.
inline bool caused_by_memory_exhaustion(const qel::Panic& p) {
  if (!p.cause_exception()) return false;
  try {
    std::rethrow_exception(p.cause_exception());
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    return false;
  }
}

/// Runs `body` and maps every C++ failure to a Python exception.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const PyErrorSet& e) {
    if (e.type != nullptr) {
      PyErr_Restore(e.type, e.value, e.traceback);
    } else {
      PyErr_SetString(PyExc_SystemError, "error return without exception set");
    }
  } catch (const qel::Panic& p) {
    if (caused_by_memory_exhaustion(p)) {
      PyErr_NoMemory();
    } else {
      raise_panic(p.message(), p.cause());
    }
  } catch (const trov_arrow::InvalidInput& e) {
    set_error(PyExc_ValueError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_panic(e.what(), {});
  } catch (...) {
    raise_panic("unknown failure", {});
  }
  return nullptr;
}

/// Detaches from the interpreter for purely native work (touch no Python
/// object inside); reattaches on scope exit, also when an exception passes.
class Detached {
 public:
  Detached() : state_(PyEval_SaveThread()) {}
  ~Detached() { PyEval_RestoreThread(state_); }

  /// Runs `f` attached to the interpreter for a moment, then detaches again.
  template <class F>
  auto attached(F&& f) {
    PyEval_RestoreThread(state_);
    struct Again {
      PyThreadState*& state;
      ~Again() { state = PyEval_SaveThread(); }
    } again{state_};
    return f();
  }
  Detached(const Detached&) = delete;
  Detached& operator=(const Detached&) = delete;

 private:
  PyThreadState* state_;
};

// ---- watching long calls: Ctrl-C and progress --------------------------------

/// Watches a native call from the calling thread while it runs detached:
/// every poll attaches for a moment to run signal handlers (Ctrl-C raises
/// KeyboardInterrupt there) and to report progress, either to a callable
/// `progress(done, total)` or as a bar on stderr. A raised exception cancels
/// the call; `run` then throws it once the workers have stopped.
class Watcher {
 public:
  /// `progress`: nullptr or None (signals only), True (the bar) or a callable.
  Watcher(Detached& detached, PyObject* progress, std::uint64_t total, const char* unit)
      : detached_(detached), total_(total), unit_(unit) {
    if (progress != nullptr && progress != Py_None) {
      if (PyCallable_Check(progress)) {
        callback_ = progress;
      } else {
        bar_ = true;
      }
    }
    watch_.poll = [this](std::uint64_t done) { return poll(done); };
    start_ = std::chrono::steady_clock::now();
  }

  const qel::Watch* watch() const { return &watch_; }

  /// Runs `f(watch)`; a cancelled call throws the exception that cancelled it.
  template <class F>
  auto run(F&& f) {
    try {
      return f(watch());
    } catch (const qel::Cancelled&) {
      if (pending_.type == nullptr) {
        detached_.attached([&] {
          PyErr_SetNone(PyExc_KeyboardInterrupt);
          PyErr_Fetch(&pending_.type, &pending_.value, &pending_.traceback);
          return 0;
        });
      }
      throw std::exchange(pending_, PyErrorSet{});
    }
  }

 private:
  bool poll(std::uint64_t done) {
    return detached_.attached([&] {
      if (PyErr_CheckSignals() < 0) return keep_error();
      if (callback_ != nullptr) {
        Ref r =
            Ref::steal(PyObject_CallFunction(callback_, "KK", static_cast<unsigned long long>(done),
                                             static_cast<unsigned long long>(total_)));
        if (!r) return keep_error();
      } else if (bar_) {
        draw(done);
      }
      return true;
    });
  }

  bool keep_error() {
    if (pending_.type == nullptr) {
      PyErr_Fetch(&pending_.type, &pending_.value, &pending_.traceback);
    } else {
      PyErr_Clear();
    }
    return false;
  }

  void draw(std::uint64_t done) {
    if (finished_) return;
    constexpr std::uint64_t kWidth = 30;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const std::uint64_t filled = total_ == 0 ? kWidth : done * kWidth / total_;
    char bar[kWidth + 1];
    for (std::uint64_t i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = '\0';
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0;
    char left[32] = "";
    if (done >= total_) {
      std::snprintf(left, sizeof left, "done in %.1f s", elapsed);
    } else if (rate > 0) {
      std::snprintf(left, sizeof left, "%.0f s left", static_cast<double>(total_ - done) / rate);
    }
    char line[200];
    std::snprintf(line, sizeof line, "\r[%s] %llu/%llu %s  %.1f %s/s  %s", bar,
                  static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_),
                  unit_, rate, unit_, left);
    PySys_WriteStderr("%s", line);
    if (done >= total_) {
      PySys_WriteStderr("\n");
      finished_ = true;
    }
  }

  Detached& detached_;
  std::uint64_t total_;
  const char* unit_;
  PyObject* callback_ = nullptr;  // borrowed: the caller's argument outlives the call
  bool bar_ = false;
  bool finished_ = false;
  std::chrono::steady_clock::time_point start_;
  qel::Watch watch_;
  PyErrorSet pending_;
};

/// Runs `f(watch)` detached, watched for Ctrl-C only; returns its result.
/// The Arrow imports `f` reads must outlive this call, so that they are
/// released attached.
template <class F>
auto watched_detached(F&& f) {
  Detached detached;
  Watcher watcher(detached, nullptr, 0, "blocks");
  return watcher.run(std::forward<F>(f));
}

}  // namespace binding
