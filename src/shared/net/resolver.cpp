/*
 * Turns a host into IP addresses: a literal is parsed in place, and a name goes to getaddrinfo,
 * handed to the runtime as blocking work. The answer returns through a shared one-shot that the
 * waiting coroutine and the lookup both hold, so either may finish first.
 */
#include "shared/net/resolver.h"

#include <netdb.h>

#include <boost/asio/ip/tcp.hpp>

namespace quillmesh::shared::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

Result<Addresses> lookUp(const std::string& host) {
  // Without a socket type, getaddrinfo would list an address once per type, and so several times.
  const addrinfo hints{.ai_socktype = SOCK_STREAM};
  addrinfo* found = nullptr;
  if (const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); status != 0) {
    return fail("lookup {}: {}", host, ::gai_strerror(status));
  }
  Addresses addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    addresses.push_back(endpoint.address());
  }
  ::freeaddrinfo(found);
  return addresses;
}

}  // namespace

std::optional<asio::ip::address> parseAddress(std::string_view text) {
  boost::system::error_code error;
  // Only an IPv6 address has a colon: one parse, where make_address tries IPv6 first.
  const asio::ip::address address = text.contains(':')
                                        ? asio::ip::address(asio::ip::make_address_v6(text, error))
                                        : asio::ip::address(asio::ip::make_address_v4(text, error));
  return error ? std::nullopt : std::optional(address);
}

awaitable<Result<Addresses>> resolve(Runtime& runtime, const std::string& host,
                                     SteadyTime deadline) {
  if (const auto literal = parseAddress(host)) co_return Addresses(1, *literal);
  // getaddrinfo cannot be interrupted, so a caller that gives up leaves it behind.
  const auto answer = std::make_shared<OneShot<Result<Addresses>>>();
  // Copies host, since the caller's string may be gone before the lookup starts or ends.
  runtime.postBlocking([answer, host] { answer->set(lookUp(host)); });
  if (deadline == SteadyTime::max()) co_return co_await answer->wait();
  std::optional<Result<Addresses>> found = co_await answer->waitFor(deadline - steadyNow());
  // The late answer lands in the one-shot and is freed with it.
  if (!found) co_return fail(kDeadlineExceeded);
  co_return std::move(*found);
}

}  // namespace quillmesh::shared::net
