// The edits of an engine: definitions, changes of inputs, invalidations, redefinitions and
// removals. Each either completes or changes nothing: false (or -1) with an exception set, and
// every allocation made before the first change. None calls user code while the engine is
// inconsistent; references an edit drops are dropped once it is consistent again.
#pragma once

#include "engine/state.hpp"

namespace tavik::engine {

/// The node with exactly the id `id` (a str), or kNoNode; false with an exception set if `id` is
/// not a str.
bool lookup(const State& s, PyObject* id, Index& out) noexcept;
/// As lookup, with KeyError(id) for an unknown id.
bool known(const State& s, PyObject* id, Index& out) noexcept;

/// Defines a node: `deps` a tuple of known ids; `fn` a source's read or a derived node's
/// function; `equal` or null; `value` an input's first value; `catches`: a derived node called
/// with Failures in place of failed dependencies.
bool add(State& s, PyObject* id, NodeKind kind, PyObject* deps, PyObject* fn, PyObject* equal,
         PyObject* value, bool catches) noexcept;
/// Gives `i` new deps (a tuple of known ids, or null: unchanged) and/or a new function (null:
/// unchanged), and makes it recompute; an input (given both) becomes a reactive node whose value
/// is kept as the one its first computation is compared with. 1 done; 0 refused because the
/// deps would close a cycle, whose ids are then in `cycle`; -1 with an exception set.
int redefine(State& s, Index i, PyObject* deps, PyObject* fn, PyRef& cycle) noexcept;
/// Removes `i` (which nothing may depend on unless `cascade`) and, with `cascade`, every node
/// downstream of it; nothing else is recomputed. A new list of the removed ids in place order;
/// null with an exception set.
PyObject* remove(State& s, Index i, bool cascade) noexcept;
/// Changes the value of the inputs of `items`, a list of (id, value) pairs: all or none.
bool set_values(State& s, PyObject* items) noexcept;
/// Forces the nodes of the tuple `ids` to recompute, or for inputs to count as changed: all or
/// none.
bool invalidate(State& s, PyObject* ids) noexcept;

}  // namespace tavik::engine
