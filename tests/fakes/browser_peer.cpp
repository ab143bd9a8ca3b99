/*
 * Drives a headless Chromium from a test through a small page that it serves itself. The page
 * posts the outcome of its last expression to /next and gets the next expression as the response,
 * so one request carries both directions. evaluate() queues an expression and blocks until its
 * outcome arrives; offers, answers, candidates and input events all travel as JavaScript text
 * through it.
 */
#include "fakes/browser_peer.h"

#include <unistd.h>

namespace quillmesh::test {
namespace {

// The browser's start is slow on a loaded machine.
constexpr shared::Duration kBrowserPatience = 3 * kPatience;

// The handlers are set before setLocalDescription(), which starts the gathering of candidates; a
// null candidate marks its end and resolves `gathered`. video() puts framesDecoded: 0 first, so
// the field is there before a track has statistics.
constexpr char kPage[] = R"(<!doctype html><video id="view" autoplay muted></video><script>
let peer, input, other, gathered, opened;

async function offer() {
  peer?.close();
  peer = new RTCPeerConnection();
  peer.addTransceiver('video', {direction: 'recvonly'});
  peer.ontrack = event => view.srcObject = event.streams[0];
  other = peer.createDataChannel('other');
  input = peer.createDataChannel('input');
  opened = Promise.all([other, input].map(channel => new Promise(done => channel.onopen = done)));
  const candidates = [];
  gathered = new Promise(done => peer.onicecandidate =
      event => event.candidate ? candidates.push(event.candidate) : done(candidates));
  const description = await peer.createOffer();
  await peer.setLocalDescription(description);
  return description.sdp;
}

async function video() {
  const reports = [...(await peer.getStats()).values()];
  return {framesDecoded: 0, ...reports.find(report => report.type == 'inbound-rtp')};
}

(async () => {
  for (let outcome = {};;) {
    const next = await fetch('/next', {method: 'POST', body: JSON.stringify(outcome)});
    try {
      outcome = {value: await eval(await next.text())};
    } catch (error) {
      outcome = {error: String(error)};
    }
  }
})();
</script>)";

std::vector<std::string> chromiumCommand(const std::string& profile, const std::string& url) {
  std::vector<std::string> argv = {"chromium",
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-dev-shm-usage",
                                   "--no-proxy-server",

                                   "--user-data-dir=" + profile,
                                   url};
  // Chromium does not start as root with its sandbox on.
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  return argv;
}

}  // namespace

// The site and the profile directory are declared before chromium_, so they exist when the browser
// starts and outlive it on destruction.
BrowserPeer::BrowserPeer()
    : chromium_(chromiumCommand(profile_.path(), site_.url("/")),
                {{"HOME", profile_.path()},
                 {"TMPDIR", profile_.path()},
                 {"PATH", shared::Env::fromProcess().EnvOrDefault("PATH")}}) {}

shared::awaitable<void> BrowserPeer::serve(shared::net::HttpExchange& exchange) {
  if (exchange.request().path != "/next") {
    exchange.responseHeaders().set("Content-Type", "text/html");
    co_return exchange.respond(200, kPage);
  }
  // The page's first post is an empty outcome at index 0 and waits for expression 0; the outcome
  // of expression 0 then arrives at index 1. Hence the + 1 in evaluate().
  const std::size_t index = outcomes_.add(json(exchange.request().body));
  while (expressions_.size() <= index) co_await shared::sleepFor(2ms);
  exchange.respond(200, expressions_.all()[index]);
}

Json BrowserPeer::evaluate(std::string expression) {
  const std::size_t index = expressions_.add(expression) + 1;
  if (!waitFor([&] { return outcomes_.size() > index; }, kBrowserPatience)) {
    throw std::runtime_error(fmt::format("no value for {}:\n{}", expression, chromium_.output()));
  }
  Json outcome = outcomes_.all()[index];
  if (outcome.contains("error")) throw std::runtime_error(outcome["error"].get<std::string>());
  return outcome["value"];
}

void BrowserPeer::negotiate(Client& bridge, const Json& params) {
  Json answer = bridge.result("quillmesh.desktop.offer", params);
  // Written as JSON, the SDP becomes a quoted JavaScript string with its line breaks escaped.
  evaluate(fmt::format("peer.setRemoteDescription({{type: 'answer', sdp: {}}})",
                       shared::writeJson(answer["sdpAnswer"])));
  // `gathered` is a promise, so this waits for the complete list. The candidates follow the answer
  // because they need its sessionId.
  for (const Json& candidate : evaluate("gathered")) {
    bridge.rpc("quillmesh.desktop.ice",
               {{"sessionId", answer["sessionId"]}, {"candidate", candidate}});
  }
}

void BrowserPeer::connect(Client& bridge, Json params) {
  params["sdpOffer"] = offer();
  negotiate(bridge, params);
  // The channels cannot open until the answer and candidates have led to a connection, so this
  // wait comes last.
  evaluate("opened");
}

void BrowserPeer::send(const Json& event) {
  evaluate(fmt::format("input.send(JSON.stringify({}))", shared::writeJson(event)));
}

}  // namespace quillmesh::test
