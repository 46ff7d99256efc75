// What an evaluation reports and why a node was last computed: the lists a walk fills, by node,
// and the Python objects built from them when asked.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "core/graph.hpp"
#include "cpython/python.hpp"
#include "engine/nodes.hpp"

namespace tavik::engine {

struct State;
using Indices = std::vector<NodeIndex>;

/// What the evaluations since the last report did: each node visited, once, in the order of its
/// first visit; its slot's flags say whether it was computed or changed, its outcome how its
/// last visit ended. A node is listed at most once, so the list is bounded by the nodes.
class Recorder {
 public:
  /// Room for one more node, so that the `visit` that follows cannot throw.
  void reserve() {
    if (visited_.size() == visited_.capacity()) {
      visited_.reserve(visited_.capacity() < 16 ? 16 : 2 * visited_.capacity());
    }
  }
  /// A walk starts, or the order changed: unless the list is empty, it may no longer be in place
  /// order.
  void disorder() noexcept {
    if (!visited_.empty()) in_order_ = false;
  }
  /// Records a visit of `i` (room must have been made).
  void visit(Slot& slot, NodeIndex i, bool computed, bool changed) noexcept {
    if ((slot.flags & Slot::kVisited) == 0) visited_.push_back(i);
    slot.flags |=
        Slot::kVisited | (computed ? Slot::kComputed : 0) | (changed ? Slot::kChanged : 0);
  }
  /// The nodes visited, in place order when in_order() (else in no order); may hold removed ones.
  Indices& visited() noexcept { return visited_; }
  bool in_order() const noexcept { return in_order_; }
  void sorted() noexcept { in_order_ = true; }
  /// Forgets the visits: the flags they set are cleared; a large list gives its memory back.
  void clear(Nodes& nodes) noexcept {
    for (const NodeIndex i : visited_) {
      nodes[i].flags &=
          static_cast<std::uint8_t>(~(Slot::kVisited | Slot::kComputed | Slot::kChanged));
    }
    if (visited_.capacity() > kKept) {
      Indices().swap(visited_);
    } else {
      visited_.clear();
    }
    in_order_ = true;
  }

 private:
  static constexpr std::size_t kKept = 4096;
  Indices visited_;
  bool in_order_ = true;
};

/// Makes the report of the recorder's visits: an instance of a slotted class whose first seven
/// slots are the six lists and the seconds, filled through the slots themselves, without running
/// the class's Python code. Each list is in place order: schedule every node visited; computed
/// those called; failed those whose last visit failed; changed the others that changed; cut_off
/// the remaining computed ones, reused the remaining others (inputs are in neither).
class ReportMaker {
 public:
  /// Takes the class; false with an exception set if it has not the seven slots.
  bool init(PyObject* type) noexcept;
  /// A new report of the recorder's visits (sorting them into place order first); null with an
  /// exception set, the recorder unchanged but for that order.
  PyObject* make(State& s, double seconds) const noexcept;
  PyObject* type() const noexcept { return type_.get(); }

 private:
  static constexpr std::size_t kFields = 7;
  cpython::PyRef type_;
  std::array<cpython::PyRef, kFields> slots_;
  std::array<descrsetfunc, kFields> set_{};
};

/// A new list of the ids of `nodes`; null with an exception set.
PyObject* id_list(const State& s, const Indices& nodes) noexcept;
/// A new list of the ids of the dependencies that had changed before the node's last call, in
/// deps order; null with an exception set.
PyObject* changed_deps(const State& s, NodeIndex i) noexcept;
/// A new (reason, changed deps) tuple of the node's last call, or None; null with an exception.
PyObject* explanation(const State& s, NodeIndex i) noexcept;
/// A new tuple of the node's deps as given (repeats kept); null with an exception set.
PyObject* deps_as_given(const State& s, NodeIndex i) noexcept;

}  // namespace tavik::engine
