/*
 * Answers signed download links with a file that it reads from the gateway. serve validates the
 * query, the expiry and the signature, takes a slot from the shared counter and hands over to
 * serveFile, which connects, reads with retries, finds the entry for the path, decodes and checks
 * its base64 text, and streams the whole file or one byte range. The checks run from cheap to
 * costly, so a bad link reaches neither the counter nor the gateway. Response headers have to be
 * set before the body or an error is written. The slot lives in the frame of serve and so covers
 * the whole transfer.
 */
#include "tasks/artifact_download.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>

#include "session/artifacts.h"
#include "shared/args.h"
#include "shared/crypto.h"
#include "shared/net/json_response.h"
#include "shared/query.h"
#include "shared/text.h"

namespace quillmesh::tasks {
namespace {

using shared::Json;
using shared::StringArg;
using shared::trimView;
using shared::net::HttpExchange;

namespace download_code {
inline constexpr int kLinkExpired = -32041;
inline constexpr int kInvalidSignature = -32042;
inline constexpr int kReadFailed = -32043;
// Used both when the gateway reports the file as not found and when its reply lists no entry for
// the path.
inline constexpr int kMissing = -32044;
inline constexpr int kBusy = -32045;
// Covers three cases, each sent with status 413: an entry that is not base64, one with blank
// content, and a file that is over the limit once decoded.
inline constexpr int kTooLarge = -32046;
inline constexpr int kInvalidBase64 = -32047;
inline constexpr int kChecksumMismatch = -32048;
inline constexpr int kInvalidRange = -32049;
}  // namespace download_code

constexpr char kOpenClawProvider[] = "openclaw";

// Callers co_return this call, so nothing after a refusal can write a second answer to the same
// exchange.
void refuse(HttpExchange& exchange, int status, int code, std::string_view message) {
  shared::net::WriteJSONError(exchange, nullptr, status, code, message);
}

// The first entry of the reply for the file, or null. Its content is not copied.
Json* firstOpenClawArtifactForPath(Json& payload, std::string_view remoteWorkingDirectory,
                                   std::string_view artifactScope, std::string_view relativePath) {
  // The order of the keys decides which entry wins when several lists name the same path.
  for (const std::string_view key : session::kArtifactListKeys) {
    const auto list = payload.find(key);
    if (list == payload.end() || !list->is_array()) continue;
    for (Json& item : *list) {
      if (!shared::hasMembers(item)) continue;
      // Entries are filtered by scope only when the link carries one. The entry's scope goes
      // through the same function as the link's, so both are compared in one form.
      if (!artifactScope.empty() && safeOpenClawArtifactDownloadArtifactScope(
                                        StringArg(item, "artifactScope")) != artifactScope) {
        continue;
      }
      // The entry's path is first normalized against the remote working directory and then cleaned
      // by the function that serve applied to the link's path. Without both steps, two spellings
      // of one file would not compare equal.
      const std::string path = safeOpenClawArtifactDownloadRelativePath(
          session::normalizedArtifactRelativePath(item, remoteWorkingDirectory));
      // The pointer leads into the payload, so it is valid only until the payload is changed or
      // reset.
      if (path == relativePath) return &item;
    }
  }
  return nullptr;
}

// The entry's trimmed content, moved out of it, since it may be as large as the whole reply.
std::string takeContent(Json& entry) {
  const auto found = entry.find("content");
  if (found == entry.end() || !found->is_string()) return StringArg(entry, "content");
  // From here on the entry's own content is in a moved-from state and must not be read again.
  std::string content = std::move(found->get_ref<std::string&>());
  const std::string_view kept = trimView(content);
  const std::size_t start = kept.data() - content.data();
  // The tail goes first, while start still counts from the original beginning. For two spaces,
  // "QUJD" and a line break, start is 2 and the kept size 4: erase(6) drops the line break, then
  // erase(0, 2) drops the spaces. Both work within the same buffer, so no second copy of a large
  // text is made.
  content.erase(start + kept.size());
  content.erase(0, start);
  return content;
}

// A media type that the gateway gives goes into a header, where a line break would end it.
std::string contentTypeOf(const Json& entry, std::string_view relativePath) {
  std::string type = StringArg(entry, "contentType");
  if (type.empty() || shared::hasControlCharacter(type)) {
    // The fallback derives the type from the file's path, so a missing or unusable type does not
    // fail the download.
    type = session::artifactContentType(relativePath);
  }
  return type;
}

// Each value but Passed has its own refusal in serveFile, so a new value needs a case in the
// switch there.
enum class ContentCheck { Passed, NotBase64, TooLarge, ChecksumMismatch };

// Whether the bytes pass the check against `expected`, which counts only when it is 64 hex digits.
bool artifactSHA256Matches(std::string_view content, std::string_view expected) {
  // Lower-casing lets a digest written in upper-case hex match as well.
  const std::string digest = shared::toLower(trimView(expected));
  if (digest.size() != 64 || !shared::hexDecode(digest)) return true;
  return shared::hexEncode(shared::sha256(content)) == digest;
}

// Decodes `content` in place and checks it.
ContentCheck decodeAndCheck(std::string& content, std::string_view expectedSHA256) {
  // The steps depend on this order: the size limit and the checksum both apply to the decoded
  // bytes, not to the base64 text. On NotBase64 the caller must not use the content, since
  // decoding works in place.
  if (!shared::base64DecodeInPlace(content)) return ContentCheck::NotBase64;
  if (content.size() > openClawArtifactDownloadMaxBytes) return ContentCheck::TooLarge;
  if (!artifactSHA256Matches(content, expectedSHA256)) return ContentCheck::ChecksumMismatch;
  return ContentCheck::Passed;
}

// Holds one of the downloads that may keep a file in memory.
class DownloadSlot {
 public:
  // fetch_add returns the count before this download, so with a limit of 8 the eighth caller sees
  // 7 and gets a slot, while the ninth sees 8 and does not. Adding and comparing in one atomic
  // step keeps two callers from both taking the last slot. A limit of 0 refuses every download.
  DownloadSlot(std::atomic<std::size_t>& active, std::size_t limit)
      : active_(active), taken_(active.fetch_add(1) < limit) {}
  // The constructor counts a refused download too, so the decrement is unconditional. A copy would
  // decrement twice for one increment, which is why copying is deleted.
  ~DownloadSlot() { active_.fetch_sub(1); }
  DownloadSlot(const DownloadSlot&) = delete;
  DownloadSlot& operator=(const DownloadSlot&) = delete;

  bool taken() const { return taken_; }

 private:
  // Refers to the counter of ArtifactDownloads, which has to outlive the slot.
  std::atomic<std::size_t>& active_;
  const bool taken_;
};

// The first and last byte (both inclusive) of what a Range header asks of a file of `size` bytes
// (at least 1), and whether that is a part of it; none when the range cannot be served.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  // Selects status 206 over 200. It is set for any range that was asked for, even one that spans
  // the whole file.
  bool partial = false;
};

// For a file of 1000 bytes, "bytes=0-99" gives 0 to 99, "bytes=900-5000" gives 900 to 999,
// "bytes=900-" gives 900 to 999 and "bytes=-200" gives 800 to 999. serveFile answers an empty
// result with 416.
std::optional<ContentRange> openClawArtifactContentRange(std::string_view rawRange,
                                                         std::uint64_t size) {
  const std::string_view range = trimView(rawRange);
  if (range.empty()) return ContentRange{.first = 0, .last = size - 1, .partial = false};
  // Only a single range is served; a list such as "bytes=0-9,20-29" yields none.
  if (!range.starts_with("bytes=") || range.contains(',')) return std::nullopt;
  const std::string_view bounds = trimView(range.substr(6));
  const std::size_t dash = bounds.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view firstText = trimView(bounds.substr(0, dash));
  const std::string_view lastText = trimView(bounds.substr(dash + 1));

  if (!firstText.empty()) {
    const std::optional<std::int64_t> first = shared::parseInteger(firstText);
    // The sign is tested before the cast, because a negative number would turn into a huge
    // unsigned one. A start equal to the size is already past the last byte.
    if (!first || *first < 0 || static_cast<std::uint64_t>(*first) >= size) return std::nullopt;
    const auto from = static_cast<std::uint64_t>(*first);
    if (lastText.empty()) return ContentRange{.first = from, .last = size - 1, .partial = true};
    const std::optional<std::int64_t> last = shared::parseInteger(lastText);
    if (!last || *last < *first) return std::nullopt;
    // An end past the file is cut to its last byte rather than refused.
    const std::uint64_t to = std::min(static_cast<std::uint64_t>(*last), size - 1);
    return ContentRange{.first = from, .last = to, .partial = true};
  }
  // Without a first position, the number counts bytes from the end of the file. A suffix of zero
  // asks for nothing and cannot be served.
  const std::optional<std::int64_t> suffix = shared::parseInteger(lastText);
  if (!suffix || *suffix <= 0) return std::nullopt;
  const auto length = static_cast<std::uint64_t>(*suffix);
  // The comparison keeps the subtraction from wrapping: a suffix of 5000 on 1000 bytes starts at
  // 0.
  return ContentRange{
      .first = length >= size ? 0 : size - length, .last = size - 1, .partial = true};
}

// Whether a failed read means that the file is not there.
bool openClawArtifactReadMissing(const gateway::GatewayError& error, std::string_view message) {
  // The error's code, detail code and message are all searched in lower case, so a code such as
  // "ARTIFACT_NOT_FOUND" counts. The answer has two uses: it ends the retries early and turns the
  // response from 502 into 404.
  const std::string texts[] = {shared::toLower(trimView(error.Code)),
                               shared::toLower(trimView(error.DetailCode())),
                               shared::toLower(trimView(message))};
  return std::ranges::any_of(texts, [](std::string_view text) {
    return shared::contains(text, "not_found") || shared::contains(text, "not found") ||
           shared::contains(text, "no such file");
  });
}

}  // namespace

std::string artifactContentDisposition(std::string_view relativePath) {
  // Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole path is the name.
  // "assets/images/a.png" gives "a.png".
  std::string name(relativePath.substr(relativePath.rfind('/') + 1));
  // A quote would end the quoted file name, a backslash would escape the character after it, and a
  // control character could break the header line.
  std::erase_if(name, [](char c) {
    return c == '"' || c == '\\' || shared::hasControlCharacter(std::string_view(&c, 1));
  });
  std::string header = fmt::format("attachment; filename=\"{}\"", name);
  // The parameter is unsigned because a plain char may be signed, and then no byte would compare
  // as 0x80 or above.
  if (std::ranges::any_of(name, [](unsigned char c) { return c >= 0x80; })) {
    // These characters stay as they are and others are percent-encoded. The percent sign, the
    // apostrophe and the asterisk are left out of the set because they have a meaning in the
    // extended syntax. The name "é.png" in UTF-8 becomes "%C3%A9.png".
    static constexpr auto kAttrChars =
        boost::urls::grammar::alnum_chars + boost::urls::grammar::lut_chars("!#$&+-.^_`|~");
    header += "; filename*=UTF-8''" + boost::urls::encode(name, kAttrChars);
  }
  return header;
}

ArtifactDownloads::ArtifactDownloads(shared::Runtime& runtime, gateway::Service& gateway,
                                     const ArtifactDownloadSigner& signer,
                                     std::size_t maxConcurrent, const Timings& timings)
    : runtime_(runtime),
      gateway_(gateway),
      signer_(signer),
      maxConcurrent_(maxConcurrent),
      timings_(timings) {}

// The values parsed here stay in this coroutine's frame while serveFile runs, which is why
// serveFile can take them as references and views.
awaitable<void> ArtifactDownloads::serve(HttpExchange& exchange) {
  const shared::QueryValues query = shared::firstQueryValues(exchange.request().target);
  const auto parameter = [&](std::string_view key) {
    const auto found = query.find(key);
    return found == query.end() ? std::string() : shared::trim(found->second);
  };
  const std::string sessionKey = parameter("sessionKey");
  const std::string runID = parameter("runId");
  // A path that the cleaning turns into an empty text is refused below together with the missing
  // parameters.
  const std::string relativePath =
      safeOpenClawArtifactDownloadRelativePath(parameter("relativePath"));
  const std::string expires = parameter("expires");
  const std::string signature = parameter("sig");
  const std::string rawScope = parameter("artifactScope");
  const std::string artifactScope = safeOpenClawArtifactDownloadArtifactScope(rawScope);

  if (sessionKey.empty() || runID.empty() || relativePath.empty() || expires.empty() ||
      signature.empty()) {
    co_return refuse(exchange, 400, shared::rpc_code::kInvalidParams,
                     "missing artifact download parameters");
  }
  // A scope that was given but did not survive the cleaning must not pass for a link without a
  // scope, or the read would go ahead unscoped.
  if (!rawScope.empty() && artifactScope.empty()) {
    co_return refuse(exchange, 400, shared::rpc_code::kInvalidParams, "invalid artifact scope");
  }
  const std::optional<std::int64_t> expiry = shared::parseInteger(expires);
  if (!expiry || *expiry < 1) {
    co_return refuse(exchange, 400, shared::rpc_code::kInvalidParams,
                     "invalid artifact download expiry");
  }
  const auto now =
      std::chrono::floor<std::chrono::seconds>(timings_.systemNow().time_since_epoch());
  // The clock is floored to whole seconds and the comparison is strict, so a link still works
  // during the very second of its expiry.
  if (*expiry < now.count()) {
    co_return refuse(exchange, 410, download_code::kLinkExpired, "artifact download link expired");
  }
  // The signer gets the cleaned scope and path, the same values that go to the gateway below, so
  // what was checked is what is read. The expiry is passed as the text of the link, not as the
  // parsed number.
  if (!signer_.validOpenClawArtifactDownloadSignature(sessionKey, runID, artifactScope,
                                                      relativePath, expires, signature)) {
    co_return refuse(exchange, 403, download_code::kInvalidSignature,
                     "invalid artifact download signature");
  }

  // Has to stay a named local: its destructor gives the slot back on each way out, and that must
  // not happen before serveFile has finished sending.
  const DownloadSlot slot(active_, maxConcurrent_);
  if (!slot.taken()) {
    exchange.responseHeaders().set("Retry-After", "1");
    co_return refuse(exchange, 503, download_code::kBusy,
                     "too many artifact downloads in progress; try again shortly");
  }
  Json readParams = {{"sessionKey", sessionKey},
                     {"runId", runID},
                     {"relativePath", relativePath},
                     {"maxInlineBytes", openClawArtifactDownloadMaxBytes}};
  // The key is left out, not sent blank, when the link has no scope.
  if (!artifactScope.empty()) readParams["artifactScope"] = artifactScope;
  co_await serveFile(exchange, readParams, artifactScope, relativePath);
}

awaitable<void> ArtifactDownloads::serveFile(HttpExchange& exchange, const Json& readParams,
                                             std::string_view artifactScope,
                                             std::string_view relativePath) {
  // g++ 12: named, not a temporary in the co_await (shared/async.h).
  const shared::TransportSink none;

  const std::optional<shared::RPCError> unconnected =
      co_await gateway_.ensureProductionGatewayConnected(kOpenClawProvider, none);
  if (unconnected) co_return refuse(exchange, 502, unconnected->Code, unconnected->Message);

  // This returns only after the last attempt, and the download's slot stays taken through the
  // pauses between attempts.
  gateway::RequestResult read =
      co_await readOpenClawArtifactWithRetry(kOpenClawProvider, readParams, none);
  if (!read) {
    const std::string message = shared::trim(read.error().Message);
    if (openClawArtifactReadMissing(read.error(), message)) {
      co_return refuse(exchange, 404, download_code::kMissing, "artifact_missing");
    }
    co_return refuse(exchange, 502, download_code::kReadFailed,
                     message.empty() ? "openclaw artifact read failed" : message);
  }

  // A reply that is not an object becomes an empty one, so the search below finds nothing and the
  // client gets 404.
  Json payload = read->is_object() ? std::move(*read) : Json::object();
  Json* entry = firstOpenClawArtifactForPath(payload, StringArg(payload, "remoteWorkingDirectory"),
                                             artifactScope, relativePath);
  if (entry == nullptr) {
    co_return refuse(exchange, 404, download_code::kMissing, "artifact_missing");
  }
  if (StringArg(*entry, "encoding") != "base64") {
    co_return refuse(exchange, 413, download_code::kTooLarge,
                     "artifact content is not inline; maximum download size exceeded");
  }
  std::string content = takeContent(*entry);
  if (content.empty()) {
    co_return refuse(exchange, 413, download_code::kTooLarge, "artifact content unavailable");
  }
  // Both values are copied out of the entry before the payload is reset, since the entry pointer
  // dangles from then on.
  const std::string expectedSHA256 = StringArg(*entry, "sha256");
  const std::string contentType = contentTypeOf(*entry, relativePath);
  payload = nullptr;  // the rest of the reply

  // The lambda works on content by reference, so nothing here may touch content until the co_await
  // has returned. From then on it holds the decoded file.
  const auto check = [&] { return decodeAndCheck(content, expectedSHA256); };
  const ContentCheck checked = co_await runtime_.blockingIfLarge(content.size(), check);
  switch (checked) {
    case ContentCheck::NotBase64:
      co_return refuse(exchange, 502, download_code::kInvalidBase64,
                       "artifact content is not valid base64");
    case ContentCheck::TooLarge:
      co_return refuse(exchange, 413, download_code::kTooLarge,
                       "artifact exceeds maximum download size");
    case ContentCheck::ChecksumMismatch:
      co_return refuse(exchange, 502, download_code::kChecksumMismatch,
                       "artifact checksum mismatch");
    case ContentCheck::Passed:
      break;
  }

  shared::net::Headers& headers = exchange.responseHeaders();
  const std::optional<ContentRange> range =
      openClawArtifactContentRange(exchange.request().headers.get("Range"), content.size());
  if (!range) {
    headers.set("Accept-Ranges", "bytes");
    headers.set("Content-Range", fmt::format("bytes */{}", content.size()));
    co_return refuse(exchange, 416, download_code::kInvalidRange, "invalid artifact range");
  }
  if (range->partial) {
    headers.set("Content-Range",
                fmt::format("bytes {}-{}/{}", range->first, range->last, content.size()));
  }
  headers.set("Accept-Ranges", "bytes");
  headers.set("Content-Type", contentType);
  headers.set("Content-Disposition", artifactContentDisposition(relativePath));
  // Tells browsers to keep to the declared type instead of guessing one from the bytes.
  headers.set("X-Content-Type-Options", "nosniff");

  // Both ends are inclusive, hence the + 1: 800 to 999 is 200 bytes. The view points into content,
  // which lives in this frame until the last piece is written.
  const std::string_view body =
      std::string_view(content).substr(range->first, range->last - range->first + 1);
  const std::shared_ptr<shared::net::ResponseStream> stream =
      exchange.stream(range->partial ? 206 : 200, body.size());
  co_await shared::net::writeInPieces(*stream, body);
}

awaitable<gateway::RequestResult> ArtifactDownloads::readOpenClawArtifactWithRetry(
    std::string_view gatewayProvider, const Json& readParams, const shared::TransportSink& notify) {
  for (int attempt = 1;; ++attempt) {
    gateway::RequestResult result =
        co_await gateway_.manager().RequestByMode(gatewayProvider, "quillmesh.artifacts.read",
                                                  readParams, timings_.artifactReadTimeout, notify);
    // A missing file is not retried, since asking again is not expected to change the answer.
    if (result || attempt >= openClawArtifactReadAttempts ||
        openClawArtifactReadMissing(result.error(), shared::trimView(result.error().Message))) {
      co_return result;
    }
    // The pause grows with the attempt: one unit after the first failure and two after the second.
    // After the third the result is returned without a pause.
    co_await shared::sleepFor(timings_.artifactReadRetryPause * attempt);
  }
}

}  // namespace quillmesh::tasks
