// Memory that may not be there: the one place where the standard library's
// std::bad_alloc becomes an outcome. Room for a container is taken here,
// before work that needs it, so that running out of memory is a failure the
// caller reports like any other, never an exception that ends the process.
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>

// True once container can hold capacity elements: until it holds more, no
// insertion reallocates, so none can throw.
template <typename Container>
bool reserveNothrow(Container& container, size_t capacity) {
  if (capacity <= container.capacity()) return true;
  if (capacity > container.max_size()) return false;
  try {
    container.reserve(capacity);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

// Room for count more elements than container holds now.
template <typename Container>
bool reserveMore(Container& container, size_t count) {
  return count <= container.max_size() - container.size() &&
         reserveNothrow(container, container.size() + count);
}
