#pragma once
// The thread-count rule.

#include <cstdint>
#include <optional>

namespace trov_arrow {

/// The number of processors this process may run on (affinity set reduced
/// to the cgroup CPU quota); 1 when it cannot be determined.
std::uint64_t available_threads();

/// Applies the thread-count rule: absent means `available_threads()`.
std::uint64_t resolve_threads(std::optional<std::uint64_t> threads);

}  // namespace trov_arrow
