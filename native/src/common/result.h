#pragma once

#include <tl/expected.hpp>

namespace wrenfold {

// One alias for every fallible function, so that moving to std::expected is one edit.
template <typename T, typename E>
using Result = tl::expected<T, E>;

template <typename E>
using Unexpected = tl::unexpected<E>;

template <typename E>
[[nodiscard]] Unexpected<std::decay_t<E>> fail(E&& error) {
    return Unexpected<std::decay_t<E>>(std::forward<E>(error));
}

}  // namespace wrenfold
