/*
 * Checks that the parser reads plain HTTP heads by itself exactly as it does when made to leave
 * them to Beast. Two tables of raw messages, one of requests and one of responses, say which heads
 * should be read in place. A shared template cuts each message at several points, feeds it to a
 * fresh parser under three treatments of the body, and renders what can be read afterwards as one
 * string. The strings of the two ways must be equal, and the parser must also say which way it
 * took, so that agreement alone can't hide a head that went to Beast unnoticed.
 */
#include <gmock/gmock.h>

#include <cstring>

#include "shared/net/http_parser.h"

namespace quillmesh::test {
namespace {

using namespace shared::net;

// The tables test this limit from both sides: a Content-Length of 16 is still read in place, while
// 17 goes to Beast.
constexpr std::uint64_t kMaxBodyBytes = 16;

// What is done with the body once the head is known. Keep calls nothing on the parser, so it is
// the baseline for the other two.
enum class BodyUse { Keep, Drop, Budget };

void append(InputBuffer& input, std::string_view bytes) {
  // The order matters: the room must be prepared before the copy, and the bytes become readable
  // input only with the commit.
  const auto room = input.prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  input.commit(bytes.size());
}

// All that a connection reads from the parser once `bytes` have come, the first `firstPiece` of
// them at once and the rest a byte at a time, as the server and the client use it.
template <bool isRequest>
std::string readingOf(std::string_view bytes, std::size_t firstPiece, BodyUse use, bool headOnly,
                      bool inPlace, bool& readInPlace) {
  // Declared before the parser, so it is destroyed after it. At 4 it is below the body limit of
  // 16, so a body can be within the limit and still be more than the budget.
  BodyBudget budget(4);
  HttpParser<isRequest> parser(kMaxBodyBytes);
  if (!inPlace) parser.readAllWithBeast();
  // Set before the first bytes are parsed, since it changes whether a body is expected after the
  // head.
  if (headOnly) parser.skip(true);
  InputBuffer input;
  ErrorCode error;
  bool begun = false;
  const auto parse = [&] {
    error = parser.parseBuffered(input);
    // `begun` lets the choice about the body be made only once, at the first call that finds the
    // head complete without an error.
    if (error || begun || !parser.is_header_done()) return;
    begun = true;
    if (use == BodyUse::Drop) parser.dropBody();
    if (use == BodyUse::Budget) parser.holdBodyWithin(budget);
    // Body bytes may already be in the buffer. When the whole message came as the first piece, the
    // loop below adds nothing, so without this second call nothing would read them after the
    // choice.
    error = parser.parseBuffered(input);
  };
  append(input, bytes.substr(0, firstPiece));
  parse();
  // Taken before the remaining bytes come, so it tells how the first piece alone was handled.
  readInPlace = parser.readInPlace();
  // The min keeps substr from throwing if the first piece is longer than the message; the rest is
  // then empty.
  for (const char byte : bytes.substr(std::min(firstPiece, bytes.size()))) {
    // Bytes after the end of a message are not fed. With "hello" and then a 17-byte request line,
    // a first piece of everything leaves 17 bytes in the buffer, but one that ends with the head
    // leaves 0.
    if (error || parser.is_done()) break;
    append(input, std::string_view(&byte, 1));
    parse();
  }

  std::string fields;
  // The fields are written twice, by iteration and by appendTo(), so both ways of listing them are
  // compared.
  for (const auto [name, value] : parser.headers) fields += fmt::format("[{}|{}]", name, value);
  parser.headers.appendTo(fields);
  // Beast defines keep_alive() and chunked() only once the header is done, so until then, or after
  // an error, both are given as false.
  const bool headDone = !error && parser.is_header_done();
  return fmt::format(
      "error={} left={} head={} done={} method={} target={} version={} status={} fields={} "
      "body={} keepAlive={} chunked={} overBudget={} lease={}",
      error.message(), input.size(), parser.is_header_done(), parser.is_done(), parser.method,
      parser.target, parser.version, parser.status, fields, parser.body,
      headDone && parser.keep_alive(), headDone && parser.chunked(), parser.overBudget(),
      parser.takeLease().bytes());
}

struct Head {
  std::string bytes;
  bool inPlace;  // whether a head that came whole is read without Beast
  // Stands for an answer whose body is not sent whatever its Content-Length says; the cases that
  // leave it out expect a body as usual.
  bool headOnly = false;
};

// A head read in place gives what Beast's reading gives, however its bytes come and whatever is
// done with the body; any head but the plainest is left to Beast.
template <bool isRequest>
void expectBothReadingsAgree(const std::vector<Head>& heads) {
  for (const auto& [bytes, inPlace, headOnly] : heads) {
    SCOPED_TRACE(bytes.substr(0, 120));
    const std::size_t blank = bytes.find("\r\n\r\n");
    // The 4 counts the blank line: "GET / HTTP/1.0" has 14 bytes, so its head has 18. Without a
    // blank line the whole text counts as head.
    const std::size_t headBytes = blank == std::string::npos ? bytes.size() : blank + 4;
    // Everything at once, the head alone, all but the last byte, and a cut within the head.
    for (const std::size_t firstPiece : {bytes.size(), headBytes, bytes.size() - 1, std::size_t{5}}) {
      for (const BodyUse use : {BodyUse::Keep, BodyUse::Drop, BodyUse::Budget}) {
        SCOPED_TRACE(fmt::format("first piece {}, body use {}", firstPiece, static_cast<int>(use)));
        bool readInPlace = false;
        bool readByBeast = false;
        const std::string plain =
            readingOf<isRequest>(bytes, firstPiece, use, headOnly, true, readInPlace);
        EXPECT_EQ(plain, readingOf<isRequest>(bytes, firstPiece, use, headOnly, false, readByBeast));
        // Only a head that is whole in the first piece can be read in place. For the 18-byte head
        // above, first pieces of 18, 18, 17 and 5 give true, true, false and false.
        EXPECT_EQ(readInPlace, inPlace && firstPiece >= headBytes);
        // Otherwise the comparison would set the in-place reading against itself.
        EXPECT_FALSE(readByBeast);
      }
    }
  }
}

TEST(HttpParser, ReadsPlainRequestHeadsAsBeastDoes) {
  const std::string host = "Host: h\r\n";
  // Ends without the blank line, so each case adds its own fields and closes the head itself.
  const std::string post = "POST /acp/rpc HTTP/1.1\r\n" + host;
  expectBothReadingsAgree<true>({
      {post + "Content-Type: application/json\r\nContent-Length: 5\r\n\r\nhello", true},
      {"GET / HTTP/1.0\r\n\r\n", true},
      {"GET / HTTP/1.1\r\n" + host + "\r\nGET /next HTTP/1.1\r\n" + host + "\r\n", true},
      {post + "Content-Length: 5\r\n\r\nhelloPOST / HTTP/1.1\r\n", true},
      {"OPTIONS * HTTP/1.1\r\nX-A:  \t spaced  value \t \r\nX-Empty:\r\nx_low-3:v\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nA: 1\r\nB:2\r\nC: 3 3\r\nD: \r\nE: 5 \r\nF:  6\r\nG:\t7\r\nH: 8\r\n\r\n",
       true},
      {"GET /a%20b?x=|{}&y=~ HTTP/1.1\r\n" + host + "X: a:b\"c\"\r\n\r\n", true},
      {post + "Content-Length: 0\r\n\r\n", true},
      {post + "content-LENGTH: 007\r\n\r\nsevenxx", true},
      {post + "Content-Length:  4 \t\r\n\r\nfour", true},
      {post + "Content-Length: 16\r\n\r\n0123456789abcdef", true},
      // Names that are near those of framing or connection fields, but none.
      {post + "Transfer_Encoding: chunked\r\nContent_Length: 3\r\nUpgrades: h2\r\n\r\n", true},
      {post + "Content-Lengths: 3\r\nConnection1: close\r\nTransfer-Encodinf: chunked\r\n\r\n",
       true},
      // A body beyond the limit, framings and connection fields are Beast's.
      {post + "Content-Length: 17\r\n\r\n", false},
      {post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nhi", false},
      {post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nhi", false},
      {post + "Content-Length: 1,1\r\n\r\nh", false},
      {post + "Content-Length: +1\r\n\r\nh", false},
      {post + "Content-Length: 0x1\r\n\r\nh", false},
      {post + "Content-Length:\r\n\r\n", false},
      {post + "Content-Length: 99999999999999999999\r\n\r\n", false},
      {post + "Content-Length: 1234567890123456789\r\n\r\n", false},
      {post + "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", false},
      {post + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\nhi", false},
      {"GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nconnection: Keep-Alive\r\n\r\n", false},
      {"GET / HTTP/1.1\r\n" + host + "Proxy-Connection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\n" + host + "Upgrade: websocket\r\n\r\n", false},
      // Heads that are not of the plainest kind, whether Beast takes them or not.
      {"GET / HTTP/1.1\r\nX: a\r\n folded\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nX: caf\xc3\xa9\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n", false},
      {"GET / HTTP/1.1\nHost: h\n\n", false},
      {"GET / HTTP/1.1\r\nHost: h\n\r\n", false},
      {"GET / HTTP/1.2\r\n\r\n", false},
      {"GET / HTTP/2.0\r\n\r\n", false},
      {"GET / HTTP/1.1 \r\n\r\n", false},
      {"GET  / HTTP/1.1\r\n\r\n", false},
      {"get / HTTP/1.1\r\n\r\n", false},
      {"M-SEARCH * HTTP/1.1\r\n\r\n", false},
      {"GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost : h\r\n\r\n", false},
      {"GET / HTTP/1.1\r\n: h\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nX-{}: h\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nno colon\r\n\r\n", false},
      {"\r\nGET / HTTP/1.1\r\n\r\n", false},
      {"GET / HTTP/1.1\r\n" + host, false},
      {"GET / HTTP/1.1\r\nX: " + std::string(5000, 'x') + "\r\n\r\n", false},
      {"GET / HTTP/1.1\r\n" + [] {
         std::string fields;
         // Each field is plain, from "X-0: 0" to "X-32: 32"; it is their number that leaves this
         // head to Beast.
         for (int i = 0; i < 33; ++i) fields += fmt::format("X-{}: {}\r\n", i, i);
         return fields;
       }() + "\r\n",
       false},
  });
}

TEST(HttpParser, ReadsPlainResponseHeadsAsBeastDoes) {
  const std::string json = "Content-Type: application/json\r\n";
  // A status needs three digits and a space after it, though the reason may be empty: "200 " is
  // read in place, "200", "20 OK" and "2000 OK" are not.
  expectBothReadingsAgree<false>({
      {"HTTP/1.1 200 OK\r\n" + json + "Content-Length: 2\r\n\r\n{}", true},
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}", true},
      {"HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\n", true},
      {"HTTP/1.1 404 Not\tFound here\r\nContent-Length: 3\r\n\r\nnot", true},
      {"HTTP/1.1 999 X\r\nContent-Length: 1\r\n\r\nx", true},
      {"HTTP/1.1 500 Oops\r\nServer: s\r\nContent-Length: 16\r\n\r\n0123456789abcdef", true},
      // Bodies that end with the connection or are not there, and framings, are Beast's.
      {"HTTP/1.1 200 OK\r\n" + json + "\r\nto the end", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}", false},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 2\r\n\r\n", false},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 2\r\n\r\n", false},
      {"HTTP/1.1 100 Continue\r\nContent-Length: 2\r\n\r\n", false},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", false},
      {"HTTP/1.1 199 Early\r\nContent-Length: 2\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", false, true},
      // Heads that are not of the plainest kind.
      {"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\n{}", false},
      {"HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\n{}", false},
      {"HTTP/1.1 20 OK\r\nContent-Length: 2\r\n\r\n{}", false},
      {"HTTP/1.1 200 Caf\xc3\xa9\r\nContent-Length: 2\r\n\r\n{}", false},
      {"HTTP/1.1 200 O\x01K\r\nContent-Length: 2\r\n\r\n{}", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r", false},
      {"http/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", false},
  });
}

}  // namespace
}  // namespace quillmesh::test
