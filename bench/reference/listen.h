// The listening socket of a benchmark reference: one per thread, the kernel spreading connections
// over them.
#pragma once

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <memory>
#include <vector>

inline boost::asio::ip::tcp::acceptor listenReusingPort(boost::asio::io_context& io,
                                                        unsigned short port) {
  using boost::asio::ip::tcp;
  tcp::acceptor acceptor(io, tcp::v4());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  const int on = 1;
  ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), port});
  acceptor.listen(boost::asio::socket_base::max_listen_connections);
  return acceptor;
}

// An acceptor on one port for each of `contexts`, the port chosen by the kernel.
inline std::vector<boost::asio::ip::tcp::acceptor> listenOnEach(
    const std::vector<std::unique_ptr<boost::asio::io_context>>& contexts) {
  std::vector<boost::asio::ip::tcp::acceptor> acceptors;
  acceptors.push_back(listenReusingPort(*contexts[0], 0));
  const unsigned short port = acceptors[0].local_endpoint().port();
  for (std::size_t i = 1; i < contexts.size(); ++i)
    acceptors.push_back(listenReusingPort(*contexts[i], port));
  return acceptors;
}
