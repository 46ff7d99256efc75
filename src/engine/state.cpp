/*
 * Out-of-line operations of the engine state: growing the slot array ahead of one more node,
 * keeping only the slots that survive a renumbering, building the exception a read of a failed
 * node raises, and redoing the dirty places of a span whose order changed.
 */
#include "engine/state.hpp"

#include <algorithm>

namespace tavik::engine {

void Nodes::reserve_one_more() {
  if (slots_.size() == slots_.capacity()) {
    // Grows by half, at least to 16: a full capacity of 16 becomes 24.
    slots_.reserve(std::max<std::size_t>(16, slots_.capacity() + slots_.capacity() / 2));
  }
}

void Nodes::adopt(std::span<const NodeIndex> map, std::vector<Slot>& fresh) noexcept {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    // Survivors keep their relative order, matching the renumbering in `map`.
    if (map[i] != kNoNode) fresh.push_back(std::move(slots_[i]));
  }
  slots_.swap(fresh);
  fresh.clear();
}

PyObject* State::error_of(Index i) const noexcept {
  const Slot& slot = nodes[i];
  if (!node_error || !slot.failed()) {
    PyErr_SetString(PyExc_SystemError, "tavik._engine: no error to raise");
    return nullptr;
  }
  PyObject* error = slot.extra->failure_error.get();
  PyObject* made = PyObject_CallFunctionObjArgs(node_error.get(), slot.id.get(),
                                                slot.extra->failure_origin.get(), error, nullptr);
  if (made == nullptr) return nullptr;
  if (!PyExceptionInstance_Check(made)) {
    Py_DECREF(made);
    PyErr_SetString(PyExc_TypeError, "node_error must make an exception");
    return nullptr;
  }
  // The slot keeps its own reference, since the cause call takes one.
  Py_INCREF(error);
  PyException_SetCause(made, error);  // steals `error`; suppresses the context
  return made;
}

void State::replace_span(std::uint32_t from, std::uint32_t to) noexcept {
  // Inclusive span; holes and clean nodes are erased so `dirty_at` keeps only Dirty places.
  for (std::uint32_t p = from; p <= to; ++p) {
    const Index n = graph.at(p);
    if (n != kNoNode && is_dirty(n)) {
      dirty_at.insert(p);
    } else {
      dirty_at.erase(p);
    }
  }
}

}  // namespace tavik::engine
