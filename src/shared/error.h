#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <utility>

namespace quillmesh::shared {

// A failure below the RPC layer. The message may reach clients, so it never holds a secret.
struct Error {
  std::string message;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// A failed Result: `return fail("bad port: {}", port);`.
template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error{fmt::format(format, std::forward<Args>(args)...)});
}

// Passes on the error of a failed result as that of a result with another value type.
template <typename T, typename E>
std::unexpected<E> errorOf(const std::expected<T, E>& failed) {
  return std::unexpected(failed.error());
}

// The message of every operation that ran out of its deadline; clients read it in a provider's
// probe status, so it keeps this spelling.
inline constexpr char kDeadlineExceeded[] = "context deadline exceeded";

}  // namespace quillmesh::shared
