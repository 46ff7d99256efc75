/*
 * Turns engine state into Python objects: lists of node ids, the report of what evaluations
 * visited, why a node was last called, and a node's deps as given. ReportMaker::init must run
 * before make: it caches each report field's descriptor and setter, which make uses to fill a
 * fresh instance. Each list or tuple built here increfs every id it stores, since PyList_SetItem
 * and PyTuple_SetItem steal a reference.
 */
#include "engine/report.hpp"

#include <algorithm>
#include <cstdint>

#include "engine/state.hpp"

namespace tavik::engine {

PyObject* id_list(const State& s, const Indices& nodes) noexcept {
  PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(nodes.size())));
  if (!out) return nullptr;
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    PyObject* id = s.nodes[nodes[k]].id.get();
    Py_INCREF(id);
    PyList_SetItem(out.get(), static_cast<Py_ssize_t>(k), id);
  }
  return out.release();
}

bool ReportMaker::init(PyObject* type) noexcept {
  static constexpr const char* kNames[kFields] = {"schedule", "computed", "changed", "cut_off",
                                                  "reused",   "failed",   "seconds"};
  if (!PyType_Check(type)) {
    PyErr_SetString(PyExc_TypeError, "the report must be a class");
    return false;
  }
  for (std::size_t k = 0; k < kFields; ++k) {
    // The field is looked up on the class, which yields its descriptor; only a descriptor with a
    // setter is accepted.
    PyRef slot = PyRef::steal(PyObject_GetAttrString(type, kNames[k]));
    if (!slot) return false;
    auto set = reinterpret_cast<descrsetfunc>(PyType_GetSlot(Py_TYPE(slot.get()), Py_tp_descr_set));
    if (set == nullptr) {
      PyErr_Format(PyExc_TypeError, "the report class has no slot %s", kNames[k]);
      return false;
    }
    slots_[k] = std::move(slot);
    set_[k] = set;
  }
  type_ = PyRef::borrow(type);
  return true;
}

PyObject* ReportMaker::make(State& s, double seconds) const noexcept {
  enum List : std::size_t { Schedule, Computed, Changed, CutOff, Reused, Failed, kLists };
  Indices& visited = s.record.visited();
  // A disordered record is sorted by place once and then marked sorted, so later reports skip the
  // sort.
  if (!s.record.in_order()) {
    std::sort(visited.begin(), visited.end(), [&](NodeIndex a, NodeIndex b) {
      // Removed nodes (placed nowhere) go last; they are not listed.
      const std::uint32_t pa = s.graph.alive(a) ? s.graph.position(a) : UINT32_MAX;
      const std::uint32_t pb = s.graph.alive(b) ? s.graph.position(b) : UINT32_MAX;
      return pa < pb;
    });
    s.record.sorted();
  }
  // Picks the one list a node joins beside Schedule and Computed: an input joins Changed only if
  // changed (kLists means none); a failed node joins Failed; any other joins Changed, CutOff when
  // called without change, or Reused.
  const auto list_of = [&](NodeIndex i, bool computed) -> List {
    const Slot& slot = s.nodes[i];
    if (s.graph.kind(i) == NodeKind::Input) return slot.flags & Slot::kChanged ? Changed : kLists;
    if (slot.outcome == Outcome::Failed) return Failed;
    if (slot.flags & Slot::kChanged) return Changed;
    return computed ? CutOff : Reused;
  };
  // The first pass counts each list's size so the lists are created at exact length; the second
  // fills them in place order.
  std::array<std::size_t, kLists> sizes{};
  for (const NodeIndex i : visited) {
    if (!s.graph.alive(i)) continue;
    const bool computed = (s.nodes[i].flags & Slot::kComputed) != 0;
    ++sizes[Schedule];
    if (computed) ++sizes[Computed];
    if (const List l = list_of(i, computed); l != kLists) ++sizes[l];
  }
  std::array<PyRef, kLists> lists;
  for (std::size_t k = 0; k < kLists; ++k) {
    lists[k] = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(sizes[k])));
    if (!lists[k]) return nullptr;
  }
  std::array<Py_ssize_t, kLists> at{};
  const auto put = [&](List l, NodeIndex i) {
    PyObject* id = s.nodes[i].id.get();
    Py_INCREF(id);
    PyList_SetItem(lists[l].get(), at[l]++, id);
  };
  for (const NodeIndex i : visited) {
    if (!s.graph.alive(i)) continue;
    const bool computed = (s.nodes[i].flags & Slot::kComputed) != 0;
    put(Schedule, i);
    if (computed) put(Computed, i);
    if (const List l = list_of(i, computed); l != kLists) put(l, i);
  }

  auto* type = reinterpret_cast<PyTypeObject*>(type_.get());
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  // tp_alloc makes the instance without running __new__ or __init__; the cached setters fill its
  // fields.
  PyRef report = PyRef::steal(alloc(type, 0));
  if (!report) return nullptr;
  for (std::size_t k = 0; k < kFields; ++k) {
    // Fields 0 to 5 are the lists in List order, matching kNames; the last is seconds.
    PyRef value = k < kLists ? std::move(lists[k]) : PyRef::steal(PyFloat_FromDouble(seconds));
    if (!value || set_[k](slots_[k].get(), report.get(), value.get()) < 0) return nullptr;
  }
  return report.release();
}

PyObject* changed_deps(const State& s, NodeIndex i) noexcept {
  const Slot& slot = s.nodes[i];
  // Once the deps were replaced, a copy of the ids kept then is returned, since the bits no longer
  // match the current deps.
  if (slot.extra && slot.extra->explained) {
    return PyList_GetSlice(slot.extra->explained.get(), 0, PY_SSIZE_T_MAX);
  }
  PyRef out = PyRef::steal(PyList_New(0));
  if (!out || slot.last_reason != Reason::Dependencies) return out.release();
  const auto deps = s.graph.deps(i);
  for (std::size_t k = 0; k < deps.size(); ++k) {
    // Bit k of the unique deps: the first 64 sit in changed, the rest in wide, so k = 70 is bit 6
    // of wide[0].
    const bool changed =
        k < 64 ? (slot.changed >> k) & 1 : (slot.extra->wide[(k - 64) >> 6] >> ((k - 64) & 63)) & 1;
    if (changed && PyList_Append(out.get(), s.nodes[deps[k]].id.get()) < 0) return nullptr;
  }
  return out.release();
}

PyObject* explanation(const State& s, NodeIndex i) noexcept {
  const Slot& slot = s.nodes[i];
  if (slot.last_reason == Reason::None) Py_RETURN_NONE;
  PyRef changed = PyRef::steal(changed_deps(s, i));
  if (!changed) return nullptr;
  return Py_BuildValue("(sO)", kReasonNames[static_cast<std::size_t>(slot.last_reason)],
                       changed.get());
}

PyObject* deps_as_given(const State& s, NodeIndex i) noexcept {
  const auto deps = s.graph.deps(i);
  const Slot& slot = s.nodes[i];
  // With args set, ids repeat as originally listed: given (a, b, a), deps are [a, b] and args [0,
  // 1, 0].
  const bool mapped = slot.extra && !slot.extra->args.empty();
  const std::size_t n = mapped ? slot.extra->args.size() : deps.size();
  PyRef out = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
  if (!out) return nullptr;
  for (std::size_t k = 0; k < n; ++k) {
    PyObject* id = s.nodes[deps[mapped ? slot.extra->args[k] : k]].id.get();
    Py_INCREF(id);
    PyTuple_SetItem(out.get(), static_cast<Py_ssize_t>(k), id);
  }
  return out.release();
}

}  // namespace tavik::engine
