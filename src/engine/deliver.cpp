#include "engine/deliver.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

namespace tavik::engine {
namespace {

/// A watcher is a tuple (handle, callback, on_error, the clock when it was added).

/// The place of the watcher with `handle` in the watchers list of `slot`, or -1.
Py_ssize_t find_watcher(const Slot& slot, PyObject* handle) noexcept {
  if (!slot.watched()) return -1;
  PyObject* watchers = slot.extra->watchers.get();
  const Py_ssize_t n = PyList_Size(watchers);
  for (Py_ssize_t k = 0; k < n; ++k) {
    if (PyTuple_GetItem(PyList_GetItem(watchers, k), 0) == handle) return k;
  }
  return -1;
}

/// Keeps `delivering` set while a delivery runs.
class Delivering {
 public:
  explicit Delivering(State& s) noexcept : s_(s) { s_.delivering = true; }
  ~Delivering() { s_.delivering = false; }
  Delivering(const Delivering&) = delete;
  Delivering& operator=(const Delivering&) = delete;

 private:
  State& s_;
};

/// The delivery of one evaluation's changes; see deliver().
class Delivery {
 public:
  explicit Delivery(State& s) noexcept : s_(s) {}

  int run() noexcept {
    const Delivering guard(s_);
    std::vector<Index>& queue = s_.undelivered;
    std::size_t known = SIZE_MAX;  // the queue's size when last sorted
    while (true) {
      if (queue.size() != known) {
        // Callbacks queued more: drop what is no longer undelivered, the first place last.
        std::erase_if(queue, [&](Index i) {
          return !s_.graph.alive(i) || (s_.nodes[i].flags & Slot::kUndelivered) == 0;
        });
        std::sort(queue.begin(), queue.end(),
                  [&](Index a, Index b) { return s_.graph.position(a) > s_.graph.position(b); });
        known = queue.size();
      }
      if (queue.empty()) break;
      // The node stays queued, marked delivered, until its watchers are all called, so that a
      // BaseException can leave it undelivered without making room.
      const std::size_t at = queue.size() - 1;
      const Index i = queue[at];
      if (!tell(i)) {
        s_.nodes[i].flags |= Slot::kUndelivered;
        return -1;
      }
      queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(at));
      --known;
    }
    return raise_errors();
  }

 private:
  /// Calls the watchers of `i` from the one a stopped delivery did not reach; false with an
  /// exception set, and s_.resume_* at the first watcher not called.
  bool tell(Index i) noexcept {
    Slot& slot = s_.nodes[i];
    slot.flags &= static_cast<std::uint8_t>(~Slot::kUndelivered);
    std::size_t first = 0;
    if (s_.resume_node == i) first = s_.resume_at;
    s_.resume_node = kNoNode;
    if (!slot.watched()) return true;
    PyRef watchers = PyRef::steal(PyList_AsTuple(slot.extra->watchers.get()));
    PyRef news =
        PyRef::steal(slot.value ? PyRef::borrow(slot.value.get()).release() : s_.error_of(i));
    if (!watchers || !news) return stopped(i, first);
    const bool failed = !slot.value;
    const std::uint64_t stamp = s_.graph.stamp(i);  // of the node's latest change
    const auto n = static_cast<std::size_t>(PyTuple_Size(watchers.get()));
    for (std::size_t k = first; k < n; ++k) {
      PyObject* watcher = PyTuple_GetItem(watchers.get(), static_cast<Py_ssize_t>(k));
      // A callback before this one may have cancelled it, or removed the node.
      if (!s_.graph.alive(i) || find_watcher(s_.nodes[i], PyTuple_GetItem(watcher, 0)) < 0) {
        continue;
      }
      PyObject* callback = PyTuple_GetItem(watcher, failed ? 2 : 1);
      if (callback == Py_None || stamp <= PyLong_AsUnsignedLongLong(PyTuple_GetItem(watcher, 3))) {
        continue;  // no callback for it, or the change came before the watcher
      }
      PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(callback, news.get(), nullptr));
      if (result) continue;
      // Stopped inside this callback: it is called again with the next delivery.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) return stopped(i, k);
      if (!errors_) errors_ = PyRef::steal(PyList_New(0));
      PyObject* type = nullptr;
      PyObject* value = nullptr;
      PyObject* traceback = nullptr;
      PyErr_Fetch(&type, &value, &traceback);
      PyErr_NormalizeException(&type, &value, &traceback);
      if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
      PyRef error = PyRef::steal(value);
      Py_XDECREF(type);
      Py_XDECREF(traceback);
      if (!errors_ || !error || PyList_Append(errors_.get(), error.get()) < 0) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return stopped(i, k + 1);
      }
    }
    return true;
  }

  bool stopped(Index i, std::size_t next) noexcept {
    if (s_.graph.alive(i)) {
      s_.resume_node = i;
      s_.resume_at = next;
    }
    return false;
  }

  /// 1 if no callback raised; else 0 with their exceptions set.
  int raise_errors() noexcept {
    if (!errors_) return 1;
    const Py_ssize_t n = PyList_Size(errors_.get());
    if (n == 1) {
      PyObject* error = PyList_GetItem(errors_.get(), 0);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
      return 0;
    }
    PyObject* group = PyDict_GetItemString(PyEval_GetBuiltins(), "ExceptionGroup");  // borrowed
    if (group == nullptr) {
      PyErr_SetString(PyExc_SystemError, "tavik._engine: no ExceptionGroup");
      return 0;
    }
    PyRef made =
        PyRef::steal(PyObject_CallFunction(group, "sO", "watch callbacks raised", errors_.get()));
    if (made) PyErr_SetObject(group, made.get());
    return 0;
  }

  State& s_;
  PyRef errors_;  ///< what callbacks raised, in call order
};

}  // namespace

bool add_watcher(State& s, Index i, PyObject* handle, PyObject* callback,
                 PyObject* on_error) noexcept {
  return cpython::guarded_call("tavik._engine", false, [&] {
    Slot& slot = s.nodes[i];
    // The clock now: a change stamped later is one the watcher is told of.
    PyRef since = PyRef::steal(PyLong_FromUnsignedLongLong(s.graph.clock()));
    if (!since) return false;
    PyRef watcher = PyRef::steal(PyTuple_Pack(4, handle, callback, on_error, since.get()));
    if (!watcher) return false;
    if (slot.watched()) return PyList_Append(slot.extra->watchers.get(), watcher.get()) == 0;
    PyRef watchers = PyRef::steal(PyList_New(1));
    if (!watchers) return false;
    PyList_SetItem(watchers.get(), 0, watcher.release());
    if (!slot.extra) slot.extra = std::make_unique<Extra>();
    slot.extra->watchers = std::move(watchers);
    return true;
  });
}

bool remove_watcher(State& s, Index i, PyObject* handle) noexcept {
  Slot& slot = s.nodes[i];
  const Py_ssize_t k = find_watcher(slot, handle);
  if (k < 0) return true;
  PyObject* watchers = slot.extra->watchers.get();
  if (PyList_Size(watchers) == 1) {
    PyRef dropped = std::move(slot.extra->watchers);  // dropped last
    if (slot.extra->empty()) slot.extra.reset();
    return true;
  }
  PyRef watcher = PyRef::borrow(PyList_GetItem(watchers, k));  // dropped last
  return PySequence_DelItem(watchers, k) == 0;
}

bool has_watcher(const State& s, Index i, PyObject* handle) noexcept {
  return find_watcher(s.nodes[i], handle) >= 0;
}

int deliver(State& s) noexcept {
  if (s.delivering || s.undelivered.empty()) return 1;
  return Delivery(s).run();
}

}  // namespace tavik::engine
