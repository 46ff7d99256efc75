// The Core type: its slots and methods. Each method binds its arguments, refuses a call made
// while the engine computes, and hands the work to the walk, the edits or the report builders.
#include "engine/core_type.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <string_view>

#include "engine/deliver.hpp"
#include "engine/edits.hpp"
#include "engine/report.hpp"
#include "engine/search.hpp"
#include "engine/state.hpp"
#include "engine/walk.hpp"

namespace tavik::engine {
namespace {

constexpr const char* kModule = "tavik._engine";

// The instance layout puts the object header first, so a PyObject* of this type can be
// reinterpreted as a CoreObject. The state and the report maker are raw pointers that core_new
// sets and core_dealloc deletes.
struct CoreObject {
  PyObject ob_base;
  State* state;
  ReportMaker* report;
};

// Created by the first call to core_type and reused after that. Each call hands out a new
// reference to it.
PyTypeObject* g_core_type = nullptr;

// Only valid for objects allocated by this type, whose first member is the object header.
CoreObject& core_of(PyObject* self) noexcept {
  return *reinterpret_cast<CoreObject*>(self);
}

/// Runs a method's body on the engine's state: refused while a walk runs, and no C++ exception
/// gets out.
template <class F>
PyObject* method(PyObject* self, F&& body) noexcept {
  // Null is the result guarded_call falls back to. The busy flag is also forced on by core_clear
  // and core_dealloc, so Python code they trigger that calls back into the core gets the same
  // RuntimeError.
  return cpython::guarded_call(kModule, static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    State& s = *core_of(self).state;
    if (s.busy) {
      PyErr_SetString(PyExc_RuntimeError, "the engine is computing");
      return nullptr;
    }
    return body(s);
  });
}

// Used by the METH_FASTCALL methods, which receive a bare argument count. For example, add called
// with 6 arguments raises "Core.add() takes 7 arguments (6 given)".
bool nargs_is(Py_ssize_t nargs, Py_ssize_t expected, const char* name) noexcept {
  if (nargs == expected) return true;
  PyErr_Format(PyExc_TypeError, "Core.%s() takes %zd arguments (%zd given)", name, expected, nargs);
  return false;
}

// Maps None in an optional argument to null, the form the edit functions take for an absent
// function, equality or deps.
PyObject* or_null(PyObject* o) noexcept {
  return o == Py_None ? nullptr : o;
}

// Turns a success flag into a method result: None on success, or null leaving the callee's
// exception set.
PyObject* done(bool ok) noexcept {
  if (!ok) return nullptr;
  Py_RETURN_NONE;
}

// Builds a str from a view's pointer and length, so no terminator is needed.
PyObject* str_of(std::string_view text) noexcept {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

/// A new list of the ids of `nodes` sorted into place order; null with an exception set.
PyObject* in_order(const State& s, std::span<const Index> nodes) {
  // Sorts a copy so the graph's own list keeps its order. Sorting by position gives topological
  // order; for example, nodes at positions 7, 2 and 5 come out as 2, 5, 7.
  Indices sorted(nodes.begin(), nodes.end());
  std::sort(sorted.begin(), sorted.end(),
            [&](Index a, Index b) { return s.graph.position(a) < s.graph.position(b); });
  return id_list(s, sorted);
}

/// Raises `error` (a new reference, or null with an exception already set); null.
PyObject* raise(PyObject* error) noexcept {
  // A null input means the caller's maker already set an exception, so it is passed through
  // untouched.
  if (error == nullptr) return nullptr;
  // The instance's own type is used as the exception type, so the given object itself is raised.
  // PyErr_SetObject keeps its own reference, which is why the one passed in is dropped.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
  Py_DECREF(error);
  return nullptr;
}

// ---- methods -------------------------------------------------------------------------------

PyObject* core_kind(PyObject* self, PyObject* id) noexcept {
  return method(self, [&](State& s) -> PyObject* {
    Index i = kNoNode;
    // lookup returns false only with an exception set, and an id with no node leaves i at kNoNode.
    // That case answers None here instead of raising.
    if (!lookup(s, id, i)) return nullptr;
    if (i == kNoNode) Py_RETURN_NONE;
    // kKindNames is indexed by the kind's enum value.
    return str_of(kKindNames[static_cast<std::size_t>(s.graph.kind(i))]);
  });
}

PyObject* core_unknown(PyObject* self, PyObject* ids) noexcept {
  return method(self, [&](State& s) -> PyObject* {
    // Items are then read with PyTuple_GetItem, which gives borrowed references, so only a real
    // tuple is accepted.
    if (!PyTuple_Check(ids)) return PyErr_Format(PyExc_TypeError, "ids must be a tuple");
    const Py_ssize_t n = PyTuple_Size(ids);
    for (Py_ssize_t k = 0; k < n; ++k) {
      PyObject* id = PyTuple_GetItem(ids, k);
      Index i = kNoNode;
      // A non-str entry, including a str subclass, counts as unknown at its own place instead of
      // raising. For example, ("a", 3) with "a" defined returns 1.
      if (!PyUnicode_CheckExact(id)) return PyLong_FromSsize_t(k);
      if (!lookup(s, id, i)) return nullptr;
      if (i == kNoNode) return PyLong_FromSsize_t(k);
    }
    // -1 when every entry names a node; an empty tuple also gives -1.
    return PyLong_FromLong(-1);
  });
}

// add(id, kind, deps, fn, equal, value, catch)
PyObject* core_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return method(self, [&](State& s) -> PyObject* {
    if (!nargs_is(nargs, 7, "add")) return nullptr;
    // The catch flag is converted first, so a failing __bool__ stops the call before any other
    // argument is used.
    const int catches = PyObject_IsTrue(args[6]);
    if (catches < 0) return nullptr;
    Py_ssize_t size = 0;
    // A non-str kind gives a null name, and so the same ValueError as an unknown kind name.
    const char* name = PyUnicode_Check(args[1]) ? PyUnicode_AsUTF8AndSize(args[1], &size) : nullptr;
    const auto kind = name != nullptr
                          ? parse_kind(std::string_view(name, static_cast<std::size_t>(size)))
                          : std::nullopt;
    if (!kind) return PyErr_Format(PyExc_ValueError, "invalid kind %R", args[1]);
    // Argument order: id, parsed kind, deps, fn and equal with None turned into null, the input's
    // first value as given, and the catch flag.
    return done(
        add(s, args[0], *kind, args[2], or_null(args[3]), or_null(args[4]), args[5], catches != 0));
  });
}

// redefine(id, deps or None, fn or None): the cycle the deps would close, or None
PyObject* core_redefine(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return method(self, [&](State& s) -> PyObject* {
    Index i = kNoNode;
    // known raises for an id with no node, so after this line i names a live node.
    if (!nargs_is(nargs, 3, "redefine") || !known(s, args[0], i)) return nullptr;
    PyRef cycle;
    // The int result has three cases. Negative means an exception is set. Zero means the deps
    // would close a cycle, which is returned and nothing is changed. Positive means the change was
    // applied.
    const int outcome = redefine(s, i, or_null(args[1]), or_null(args[2]), cycle);
    if (outcome < 0) return nullptr;
    // The cycle's reference passes to the caller.
    if (outcome == 0) return cycle.release();
    Py_RETURN_NONE;
  });
}

// remove(id, cascade): the removed ids
PyObject* core_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return method(self, [&](State& s) -> PyObject* {
    Index i = kNoNode;
    if (!nargs_is(nargs, 2, "remove") || !known(s, args[0], i)) return nullptr;
    // The cascade flag is read after the id is checked, so an unknown id is reported before a bad
    // flag.
    const int cascade = PyObject_IsTrue(args[1]);
    return cascade < 0 ? nullptr : remove(s, i, cascade != 0);
  });
}

PyObject* core_dependents(PyObject* self, PyObject* id) noexcept {
  return method(self, [&](State& s) -> PyObject* {
    Index i = kNoNode;
    // The graph's dependents list is used unsorted; in_order sorts a copy by position.
    return known(s, id, i) ? in_order(s, s.graph.dependents(i)) : nullptr;
  });
}

PyObject* core_deps(PyObject* self, PyObject* id) noexcept {
  return method(self, [&](State& s) -> PyObject* {
    Index i = kNoNode;
    return known(s, id, i) ? deps_as_given(s, i) : nullptr;
  });
}

PyObject* core_order(PyObject* self, PyObject*) noexcept {
  return method(self, [&](State& s) -> PyObject* {
    Indices placed;
    // Size minus dead is the count of live nodes, which is the expected number of placed entries.
    placed.reserve(s.graph.size() - s.graph.dead());
    // Positions run from 0 to order_size. A position holding kNoNode is skipped, so the list is
    // the live nodes in position order.
    for (std::uint32_t p = 0; p < s.graph.order_size(); ++p) {
      if (const Index i = s.graph.at(p); i != kNoNode) placed.push_back(i);
    }
    return id_list(s, placed);
  });
}

// set(id, value)
PyObject* core_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return method(self, [&](State& s) -> PyObject* {
    Index i = kNoNode;
    if (!nargs_is(nargs, 2, "set") || !known(s, args[0], i)) return nullptr;
    // Only inputs have a settable value.
    if (s.graph.kind(i) != NodeKind::Input) {
      return PyErr_Format(PyExc_ValueError, "%R is not an input", args[0]);
    }
    // The old value stays alive until the lambda returns, so any Python code its release runs sees
    // the slot already holding the new value and marked dirty.
    PyRef old = std::move(s.nodes[i].fn_or_pending);  // dropped last
    // For an input, fn_or_pending holds the value that the next evaluation takes up; borrow takes
    // a new reference to the caller's object.
    s.nodes[i].fn_or_pending = PyRef::borrow(args[1]);
    // Marking the input dirty makes the next stabilize or read revisit it and what depends on it.
    s.mark_dirty(i);
    Py_RETURN_NONE;
  });
}

PyObject* core_set_many(PyObject* self, PyObject* items) noexcept {
  return method(self, [&](State& s) { return done(set_values(s, items)); });
}

PyObject* core_invalidate(PyObject* self, PyObject* ids) noexcept {
  return method(self, [&](State& s) { return done(invalidate(s, ids)); });
}

PyObject* core_stabilize(PyObject* self, PyObject* progress) noexcept {
  return method(self, [&](State& s) -> PyObject* {
    const auto start = std::chrono::steady_clock::now();
    // A non-positive result from deliver, meaning a stopped delivery or callbacks that raised,
    // fails the whole call with no report. The record is then kept, so the next report still
    // covers these changes.
    if (!stabilize(s, or_null(progress)) || deliver(s) <= 0) return nullptr;
    // The seconds cover both the walk and the delivery of the watchers.
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    PyObject* report = core_of(self).report->make(s, seconds.count());
    // The record is cleared only after a report object was built, so a failed report loses
    // nothing.
    if (report != nullptr) s.record.clear(s.nodes);
    return report;
  });
}

PyObject* core_read(PyObject* self, PyObject* id) noexcept {
  return method(self, [&](State& s) -> PyObject* {
    Index i = kNoNode;
    // read brings the node and its upstream up to date; after it, the slot should hold either a
    // value or a failure.
    if (!known(s, id, i) || !read(s, i)) return nullptr;
    // What the read found, taken before callbacks can change it.
    const Slot& slot = s.nodes[i];
    // The value is taken into a local reference before deliver, because callbacks may set,
    // redefine or remove this node.
    PyRef value = PyRef::borrow(slot.value.get());
    PyRef error;
    if (!value) {
      // A slot with neither a value nor a failure after a successful read is reported as a
      // SystemError instead of returning null without an exception.
      if (!slot.failed())
        return PyErr_Format(PyExc_SystemError, "%s: a read without a value", kModule);
      // error_of builds the node's error as a new reference, or gives null with an exception set.
      error = PyRef::steal(s.error_of(i));
      if (!error) return nullptr;
    }
    // Watchers are told even when the node failed. An error from delivery replaces the read's own
    // result.
    if (deliver(s) <= 0) return nullptr;
    // A failed node's error is raised only after delivery succeeded.
    return value ? value.release() : raise(error.release());
  });
}

// peek(id): (value,), () for a node never computed; raises a failed node's error.
PyObject* core_peek(PyObject* self, PyObject* id) noexcept {
  return method(self, [&](State& s) -> PyObject* {
    Index i = kNoNode;
    if (!known(s, id, i)) return nullptr;
    const Slot& slot = s.nodes[i];
    // An input with a pending value answers with that value, so a set is visible before the next
    // evaluation.
    if (s.graph.kind(i) == NodeKind::Input && slot.fn_or_pending) {
      return PyTuple_Pack(1, slot.fn_or_pending.get());
    }
    if (slot.value) return PyTuple_Pack(1, slot.value.get());
    if (slot.failed()) return raise(s.error_of(i));
    // The empty tuple tells "never computed" apart from a computed value of None, which comes back
    // as (None,).
    return PyTuple_New(0);
  });
}

PyObject* core_is_current(PyObject* self, PyObject* id) noexcept {
  return method(self, [&](State& s) -> PyObject* {
    Index i = kNoNode;
    if (!known(s, id, i)) return nullptr;
    // A node that is dirty itself is not current.
    if (s.is_dirty(i)) Py_RETURN_FALSE;
    // With no dirty nodes anywhere, nothing upstream can be pending, so the cone walk is skipped.
    if (s.dirty_at.empty()) Py_RETURN_TRUE;
    // cone_to_visit fills the state's reused due list with what an evaluation of i would visit. An
    // empty list means no pending change reaches the node.
    cone_to_visit(s, i, s.due);
    return PyBool_FromLong(s.due.empty() ? 1 : 0);
  });
}

// watch(id, handle, callback, on_error)
PyObject* core_watch(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return method(self, [&](State& s) -> PyObject* {
    Index i = kNoNode;
    if (!nargs_is(nargs, 4, "watch") || !known(s, args[0], i)) return nullptr;
    // The watcher is stamped with the current clock, so delivery only calls it for changes stamped
    // after this call.
    return done(add_watcher(s, i, args[1], args[2], args[3]));
  });
}

// unwatch(id, handle): nothing if the node or the watcher is gone
PyObject* core_unwatch(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return method(self, [&](State& s) -> PyObject* {
    Index i = kNoNode;
    // lookup instead of known: an id with no node is not an error here.
    if (!nargs_is(nargs, 2, "unwatch") || !lookup(s, args[0], i)) return nullptr;
    // For an unknown id, the || short-circuits and remove_watcher is not called. remove_watcher
    // also returns true for a handle it does not find, so both cases give None.
    return done(i == kNoNode || remove_watcher(s, i, args[1]));
  });
}

// watching(id, handle)
PyObject* core_watching(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return method(self, [&](State& s) -> PyObject* {
    Index i = kNoNode;
    if (!nargs_is(nargs, 2, "watching") || !lookup(s, args[0], i)) return nullptr;
    // An unknown id or handle gives False instead of raising.
    return PyBool_FromLong(i != kNoNode && has_watcher(s, i, args[1]) ? 1 : 0);
  });
}

PyObject* core_failure(PyObject* self, PyObject* id) noexcept {
  return method(self, [&](State& s) -> PyObject* {
    Index i = kNoNode;
    if (!known(s, id, i)) return nullptr;
    const Slot& slot = s.nodes[i];
    if (!slot.failed()) Py_RETURN_NONE;
    // The origin and error are kept in the slot's extra record; PyTuple_Pack takes its own
    // references to them.
    return PyTuple_Pack(2, slot.extra->failure_origin.get(), slot.extra->failure_error.get());
  });
}

PyObject* core_explain(PyObject* self, PyObject* id) noexcept {
  return method(self, [&](State& s) -> PyObject* {
    Index i = kNoNode;
    return known(s, id, i) ? explanation(s, i) : nullptr;
  });
}

PyObject* core_state(PyObject* self, PyObject* id) noexcept {
  return method(self, [&](State& s) -> PyObject* {
    Index i = kNoNode;
    if (!known(s, id, i)) return nullptr;
    // kStateNames is indexed by the state's enum value.
    return str_of(kStateNames[static_cast<std::size_t>(s.graph.state(i))]);
  });
}

// nodes(): (id, kind, outcome, deps as given) of every node, in the order of definition.
PyObject* core_nodes(PyObject* self, PyObject*) noexcept {
  return method(self, [&](State& s) -> PyObject* {
    // If a later step fails, the partly built list is dropped with out.
    PyRef out = PyRef::steal(PyList_New(0));
    if (!out) return nullptr;
    // Slots are scanned by index, which is definition order. Slots that are not alive are skipped.
    for (Index i = 0; i < s.nodes.size(); ++i) {
      if (!s.graph.alive(i)) continue;
      const Slot& slot = s.nodes[i];
      PyRef deps = PyRef::steal(deps_as_given(s, i));
      if (!deps) return nullptr;
      // "(OssO)" builds a 4-tuple. The id and deps get new references, and the kind and outcome
      // names are read as terminated C strings.
      PyRef row = PyRef::steal(Py_BuildValue(
          "(OssO)", slot.id.get(), kKindNames[static_cast<std::size_t>(s.graph.kind(i))].data(),
          kOutcomeNames[static_cast<std::size_t>(slot.outcome)], deps.get()));
      if (!row || PyList_Append(out.get(), row.get()) < 0) return nullptr;
    }
    return out.release();
  });
}

// len() of a Core is the count of live nodes. It skips the busy check, so it also works during a
// walk.
Py_ssize_t core_length(PyObject* self) noexcept {
  const State& s = *core_of(self).state;
  return static_cast<Py_ssize_t>(s.graph.size() - s.graph.dead());
}

// The getters read the state without the busy check, so callbacks running during a walk can use
// them.
PyObject* core_get_busy(PyObject* self, void*) noexcept {
  return PyBool_FromLong(core_of(self).state->busy ? 1 : 0);
}

PyObject* core_get_thread(PyObject* self, void*) noexcept {
  const State& s = *core_of(self).state;
  if (!s.busy) Py_RETURN_NONE;
  // The thread ident is reported only while busy; otherwise the result is None.
  return PyLong_FromUnsignedLong(s.thread);
}

PyObject* core_get_computing(PyObject* self, void*) noexcept {
  const State& s = *core_of(self).state;
  if (s.computing == kNoNode) Py_RETURN_NONE;
  // computing is checked against kNoNode, not busy, and the node's id is returned as a new
  // reference.
  return PyRef::borrow(s.nodes[s.computing].id.get()).release();
}

// ---- life cycle and garbage collection -----------------------------------------------------

PyObject* core_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return cpython::guarded_call(kModule, static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    PyObject* report_type = nullptr;
    PyObject* failure = nullptr;
    PyObject* node_error = nullptr;
    PyObject* equal = nullptr;
    // Exactly four positional arguments are required, and keywords are rejected. PyArg_UnpackTuple
    // sets its own error for a wrong count, so the keyword message is set only when no error is
    // pending.
    if ((kwargs != nullptr && PyDict_Size(kwargs) != 0) ||
        !PyArg_UnpackTuple(args, "Core", 4, 4, &report_type, &failure, &node_error, &equal)) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "Core() takes no keywords");
      return nullptr;
    }
    // equal may be None; failure and node_error must be callables.
    if (!PyCallable_Check(failure) || !PyCallable_Check(node_error) ||
        (equal != Py_None && !PyCallable_Check(equal))) {
      PyErr_SetString(PyExc_TypeError, "Core(): failure, node_error and equal are callables");
      return nullptr;
    }
    // The report maker and state stay in unique_ptrs until the object exists, so any early return
    // frees them.
    auto report = std::make_unique<ReportMaker>();
    if (!report->init(report_type)) return nullptr;
    auto state = std::make_unique<State>();  // its graph is keyed from the OS's random source
    state->failure = PyRef::borrow(failure);
    state->node_error = PyRef::borrow(node_error);
    state->equal = PyRef::borrow(or_null(equal));
    // The type's own allocation slot is used, and a null result frees the report maker and state
    // through their unique_ptrs.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return nullptr;
    CoreObject& core = core_of(self);
    // Ownership moves into the object only after allocation succeeded; from here, core_dealloc
    // frees both.
    core.state = state.release();
    core.report = report.release();
    return self;
  });
}

int core_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  // Instances of a heap type hold a reference to it, so the collector must see the type.
  Py_VISIT(Py_TYPE(self));
  const CoreObject& core = core_of(self);
  // The null checks cover an object whose parts are not set or were already freed by core_dealloc.
  if (core.report != nullptr) Py_VISIT(core.report->type());
  if (core.state == nullptr) return 0;
  const State& s = *core.state;
  Py_VISIT(s.equal.get());
  Py_VISIT(s.failure.get());
  Py_VISIT(s.node_error.get());
  // Every slot from nodes.all() is visited, with no alive check.
  for (const Slot& slot : s.nodes.all()) {
    Py_VISIT(slot.id.get());
    Py_VISIT(slot.value.get());
    Py_VISIT(slot.fn_or_pending.get());
    if (const Extra* extra = slot.extra.get()) {
      // These five are the Python references an extra record holds, and core_clear drops the same
      // five.
      for (const PyRef* ref : {&extra->equal, &extra->failure_origin, &extra->failure_error,
                               &extra->explained, &extra->watchers}) {
        Py_VISIT(ref->get());
      }
    }
  }
  return 0;
}

// Drops the references that can take part in a cycle. The slots stay, without functions or
// values; while the references go, calls back into the core are refused.
int core_clear(PyObject* self) noexcept {
  CoreObject& core = core_of(self);
  if (core.state == nullptr) return 0;
  State& s = *core.state;
  const bool busy = s.busy;
  // busy is forced on while references drop, so destructors that call back into the core get a
  // RuntimeError instead of half-cleared slots. The earlier flag is restored afterwards.
  s.busy = true;
  for (Slot& slot : s.nodes.all()) {
    // Each reference is moved into a local that dies at the end of its block, so the slot field is
    // already null when the object's destructor runs.
    PyRef value = std::move(slot.value);
    PyRef fn = std::move(slot.fn_or_pending);
    if (Extra* extra = slot.extra.get()) {
      PyRef equal = std::move(extra->equal);
      PyRef origin = std::move(extra->failure_origin);
      PyRef error = std::move(extra->failure_error);
      PyRef explained = std::move(extra->explained);
      PyRef watchers = std::move(extra->watchers);
    }
  }
  {
    // The engine-wide callables are dropped after every slot's references.
    PyRef equal = std::move(s.equal);
    PyRef failure = std::move(s.failure);
    PyRef node_error = std::move(s.node_error);
  }
  s.busy = busy;
  return 0;
}

void core_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  // Untracking first keeps the collector from traversing the object while it is torn down.
  PyObject_GC_UnTrack(self);
  CoreObject& core = core_of(self);
  core_clear(self);
  if (core.state != nullptr) {
    // busy stays set while the state is deleted, so Python code run by the remaining references is
    // refused.
    core.state->busy = true;
    delete core.state;
    core.state = nullptr;
  }
  delete core.report;
  core.report = nullptr;
  // The type's free slot pairs with the allocator slot used in core_new.
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  // The instance's reference to its heap type is dropped last, using the type read before the
  // memory was freed.
  Py_DECREF(type);
}

// ---- the type ------------------------------------------------------------------------------

template <class F>
PyCFunction as_cfunction(F* f) noexcept {
  // The cast goes through a plain function pointer type instead of casting directly between the
  // two function types. Each entry's METH flag tells CPython the real signature.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Each docstring opens with a signature line ended by "--", which CPython exposes as
// __text_signature__.
PyMethodDef g_methods[] = {
    {"kind", as_cfunction(core_kind), METH_O,
     "kind($self, id, /)\n--\n\nThe node's kind, or None for an unknown id."},
    {"unknown", as_cfunction(core_unknown), METH_O,
     "unknown($self, ids, /)\n--\n\n"
     "The place of the first entry of `ids` that is not the exact str id of a node, or -1."},
    {"add", as_cfunction(core_add), METH_FASTCALL,
     "add($self, id, kind, deps, fn, equal, value, catch, /)\n--\n\n"
     "Define a node; `value` is an input's first value, `catch` makes a derived node get\n"
     "Failures in place of failed dependencies."},
    {"redefine", as_cfunction(core_redefine), METH_FASTCALL,
     "redefine($self, id, deps, fn, /)\n--\n\n"
     "Change a node's deps and/or function (None: unchanged) and make it recompute; the\n"
     "cycle the deps would close (nothing changed), or None."},
    {"remove", as_cfunction(core_remove), METH_FASTCALL,
     "remove($self, id, cascade, /)\n--\n\n"
     "Remove a node that nothing depends on, or with `cascade` the node and everything\n"
     "downstream of it; the removed ids in topological order."},
    {"dependents", as_cfunction(core_dependents), METH_O,
     "dependents($self, id, /)\n--\n\nThe nodes that depend on the node, in topological order."},
    {"deps", as_cfunction(core_deps), METH_O,
     "deps($self, id, /)\n--\n\nThe node's dependencies as given (repeats kept)."},
    {"order", as_cfunction(core_order), METH_NOARGS,
     "order($self, /)\n--\n\nEvery node's id, in topological order."},
    {"set", as_cfunction(core_set), METH_FASTCALL,
     "set($self, id, value, /)\n--\n\nChange an input's value."},
    {"set_many", as_cfunction(core_set_many), METH_O,
     "set_many($self, items, /)\n--\n\nChange the inputs of a list of (id, value) pairs: all or "
     "none."},
    {"invalidate", as_cfunction(core_invalidate), METH_O,
     "invalidate($self, ids, /)\n--\n\n"
     "Force the nodes of a tuple of ids to recompute at their next evaluation: all or none."},
    {"stabilize", as_cfunction(core_stabilize), METH_O,
     "stabilize($self, progress, /)\n--\n\n"
     "Bring every node up to date, then tell the watchers; a `report` of the lists\n"
     "schedule, computed, changed, cut_off, reused and failed since the last report, and\n"
     "the seconds it took. `progress(done, seen)` (or None) is called during the walk."},
    {"read", as_cfunction(core_read), METH_O,
     "read($self, id, /)\n--\n\n"
     "The node's value after bringing what it depends on up to date, then telling the\n"
     "watchers; raises the `node_error` of a node that failed."},
    {"peek", as_cfunction(core_peek), METH_O,
     "peek($self, id, /)\n--\n\n"
     "(value,) as it stands, or () if never computed; raises the error of a failed node."},
    {"is_current", as_cfunction(core_is_current), METH_O,
     "is_current($self, id, /)\n--\n\nWhether no change is pending upstream of the node."},
    {"watch", as_cfunction(core_watch), METH_FASTCALL,
     "watch($self, id, handle, callback, on_error, /)\n--\n\n"
     "Add a watcher of the node, known by `handle`."},
    {"unwatch", as_cfunction(core_unwatch), METH_FASTCALL,
     "unwatch($self, id, handle, /)\n--\n\nRemove the watcher known by `handle`, if any."},
    {"watching", as_cfunction(core_watching), METH_FASTCALL,
     "watching($self, id, handle, /)\n--\n\nWhether the node has the watcher `handle`."},
    {"failure", as_cfunction(core_failure), METH_O,
     "failure($self, id, /)\n--\n\nThe node's failure as (origin, error), or None."},
    {"explain", as_cfunction(core_explain), METH_O,
     "explain($self, id, /)\n--\n\n"
     "(reason, changed dependencies) of the node's last call, or None if never called."},
    {"state", as_cfunction(core_state), METH_O,
     "state($self, id, /)\n--\n\nThe node's state: clean, or dirty when the next evaluation\n"
     "reaching it will visit it."},
    {"nodes", as_cfunction(core_nodes), METH_NOARGS,
     "nodes($self, /)\n--\n\n(id, kind, outcome, deps) of every node, in definition order."},
    {nullptr, nullptr, 0, nullptr},
};

// Every setter is null, so all three properties are read-only.
PyGetSetDef g_getset[] = {
    {"busy", core_get_busy, nullptr, "Whether a walk is running.", nullptr},
    {"computing", core_get_computing, nullptr, "The node whose function runs, or None.", nullptr},
    {"thread", core_get_thread, nullptr, "The ident of the thread running the walk, or None.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr char kCoreDoc[] =
    "Core(report, failure, node_error, equal, /)\n--\n\n"
    "The native part of an engine: per-node values, functions and equalities over a\n"
    "kernel graph, and the walk that brings them up to date.";

// Py_sq_length makes len() work on a Core; traverse and clear take effect because the spec sets
// Py_TPFLAGS_HAVE_GC.
PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kCoreDoc)},
    {Py_tp_new, reinterpret_cast<void*>(core_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(core_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(core_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(core_clear)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {Py_sq_length, reinterpret_cast<void*>(core_length)},
    {0, nullptr},
};

// The basic size is the CoreObject layout, with no per-item size.
PyType_Spec g_spec = {
    "tavik._engine.Core", sizeof(CoreObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, g_slots,
};

}  // namespace

PyObject* core_type() noexcept {
  if (g_core_type == nullptr) {
    PyObject* type = PyType_FromSpec(&g_spec);
    if (type == nullptr) return nullptr;
    g_core_type = reinterpret_cast<PyTypeObject*>(type);  // this reference is never dropped
  }
  // Returns a new reference for each caller, while the cached one stays.
  return PyRef::borrow(reinterpret_cast<PyObject*>(g_core_type)).release();
}

}  // namespace tavik::engine
