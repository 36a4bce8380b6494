// The media proxy route of the local server: GET /proxy?url=<encoded absolute URL>.
//
// The page's HLS player fetches every playlist and segment through here. The target must be an
// http or https URL on the allow-list (carried by `AdSkip`); known advertising segments are
// refused without going upstream; playlists are fetched whole, cleaned of advertising entries and
// sent in one piece; segments are streamed through piece by piece as they arrive.
#pragma once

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
boost::asio::awaitable<qel_core::Result<void>> serve_proxy(std::string_view target,
                                                           const std::shared_ptr<qel_core::http::HttpClient>& http,
                                                           AdSkip& ads, Stream& s,
                                                           bool keep_alive);

}  // namespace qel_app::proxy
