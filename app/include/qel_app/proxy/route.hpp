// The media proxy route of the local server: GET /proxy?url=<encoded absolute URL>.
//
// The page's HLS player fetches every playlist and segment through here. The target must be an
// http or https URL on the allow-list (carried by `AdSkip`); known advertising segments are
// refused without going upstream; playlists are fetched whole, cleaned of advertising entries and
// sent in one piece; segments are streamed through piece by piece as they arrive.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qel_app/proxy/hls.hpp"
#include "qel_app/proxy/server.hpp"
#include "qel_core/error.hpp"

namespace qel_core::http {
class HttpClient;
}

namespace qel_app::proxy {

// Answers one proxy request on `s`. Success means the answer is complete and the connection may
// go on as the request's keep-alive flag says; an error means the connection must end now: a
// write failed, or the answer was one that closes it (the 502 answers, a segment whose upstream
// failed part-way).
//
// Redirects are followed here, at most 10, each hop checked against the allow-list again; the
// client given must not follow them itself. Without a client every fetch answers 502.
// `upstream_limit` bounds the whole fetch, hops and body together (ServerOptions).
//
// Every upstream failure the player meets is one boot-log line, "proxy: playlist <URL> ..." or
// "proxy: segment <URL> ...", the URL without its query (the same fault of a URL, its status or
// the client's words but for their numbers, named within the last minute is not named again;
// see UpstreamNotes): "failed: <the client's text>" (the 502
// answers), "answered <status>" (relayed), "cut ..." (a body that ended early) and, for a
// playlist answered with success, "is not a playlist (...)" (relayed as it came). A page that
// goes away before its answer is written is no upstream failure and is not logged.
struct ProxyLimits {
  std::chrono::milliseconds upstream_limit{kUpstreamLimit};
  // Where repeats of a failure are kept quiet; none: every failure is logged.
  UpstreamNotes* notes = nullptr;
};

boost::asio::awaitable<qel_core::Result<void>> serve_proxy(std::string_view target,
                                                           const std::shared_ptr<qel_core::http::HttpClient>& http,
                                                           AdSkip& ads, Stream& s,
                                                           bool keep_alive, ProxyLimits limits);

}  // namespace qel_app::proxy
