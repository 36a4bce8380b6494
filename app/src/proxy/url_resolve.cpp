#include "qel_app/proxy/url_resolve.hpp"

#include <algorithm>
#include <string>

#include "qel_core/text.hpp"

namespace qel_app::proxy {

namespace {

// What the page's script trims from a URL before resolving it: white space as its engine knows
// it, which leaves out U+0085 and takes in the byte-order mark.
bool is_script_space(char32_t c) { return c == 0xFEFF || (c != 0x85 && qel_core::text::is_white_space(c)); }

// The player resolves every entry with an RFC 1808 resolver that removes dot segments from every
// path it builds, absolute entries included, and otherwise copies the text as it stands (no case
// folding, no percent-encoding). It works on reversed paths with two regular expressions; the
// loops below reproduce those expressions' matches exactly, including their quirks.

struct UrlParts {
  std::string_view scheme, net_loc, path, params, query, fragment;
};

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

UrlParts parse_url(std::string_view u) {
  UrlParts p;
  std::size_t i = 0;
  while (i < u.size() && is_scheme_char(u[i])) ++i;
  if (i > 0 && i < u.size() && u[i] == ':') {
    p.scheme = u.substr(0, i + 1);
    u.remove_prefix(i + 1);
  }
  if (u.starts_with("//")) {
    const std::size_t e = std::min(u.find_first_of("/?#", 2), u.size());
    p.net_loc = u.substr(0, e);
    u.remove_prefix(e);
  }
  // The path runs to the last "/" before any "?" or "#", then to the next ";", "?" or "#".
  const std::size_t qf = std::min(u.find_first_of("?#"), u.size());
  const std::size_t last_slash = u.substr(0, qf).rfind('/');
  const std::size_t seg = last_slash == std::string_view::npos ? 0 : last_slash + 1;
  const std::size_t pe = std::min(u.find_first_of(";?#", seg), u.size());
  p.path = u.substr(0, pe);
  u.remove_prefix(pe);
  if (u.starts_with(';')) {
    const std::size_t e = std::min(u.find_first_of("?#"), u.size());
    p.params = u.substr(0, e);
    u.remove_prefix(e);
  }
  if (u.starts_with('?')) {
    const std::size_t e = std::min(u.find('#'), u.size());
    p.query = u.substr(0, e);
    u.remove_prefix(e);
  }
  p.fragment = u;  // empty, or starting with "#"
  return p;
}

// On the reversed path: every "/." or leading "." that is followed by "/", removed left to right.
std::string drop_dot_segments(const std::string& r) {
  std::string out;
  out.reserve(r.size());
  std::size_t p = 0;
  while (p < r.size()) {
    std::size_t len = 0;
    if (r[p] == '/' && p + 2 < r.size() && r[p + 1] == '.' && r[p + 2] == '/') {
      len = 2;
    } else if (p == 0 && r.size() >= 2 && r[0] == '.' && r[1] == '/') {
      len = 1;
    }
    if (len) {
      p += len;
    } else {
      out.push_back(r[p]);
      ++p;
    }
  }
  return out;
}

// Tries to match ("/" or start) "../" not followed by "../", then [^/]* followed by "/", where the
// optional lead "/" sits at `p` (`with_slash`) or the match begins at the very start.
std::size_t match_dot_dot_at(const std::string& r, std::size_t p, bool with_slash) {
  std::size_t i = p;
  if (with_slash) {
    if (r[i] != '/') return 0;
    ++i;
  } else if (p != 0) {
    return 0;
  }
  if (r.compare(i, 3, "../") != 0) return 0;
  i += 3;
  if (r.compare(i, 3, "../") == 0) return 0;
  const std::size_t slash = r.find('/', i);
  if (slash == std::string::npos) return 0;
  return slash - p;
}

// One pass of the global replacement of parent segments on the reversed path.
std::string drop_parent_segments_once(const std::string& r) {
  std::string out;
  out.reserve(r.size());
  std::size_t p = 0;
  while (p < r.size()) {
    std::size_t len = match_dot_dot_at(r, p, true);
    if (!len) len = match_dot_dot_at(r, p, false);
    if (len) {
      p += len;
    } else {
      out.push_back(r[p]);
      ++p;
    }
  }
  return out;
}

std::string normalize_path(std::string_view path) {
  std::string r(path.rbegin(), path.rend());
  r = drop_dot_segments(r);
  for (;;) {
    std::string next = drop_parent_segments_once(r);
    const bool same = next.size() == r.size();
    r = std::move(next);
    if (same) break;
  }
  return std::string(r.rbegin(), r.rend());
}

std::string build(std::string_view scheme, std::string_view net_loc, std::string_view path,
                  std::string_view params, std::string_view query, std::string_view fragment) {
  std::string out;
  out.reserve(scheme.size() + net_loc.size() + path.size() + params.size() + query.size() +
              fragment.size());
  out.append(scheme).append(net_loc).append(path).append(params).append(query).append(fragment);
  return out;
}

}  // namespace

std::string resolve_seg(std::string_view playlist_url, std::string_view entry) {
  const std::string base_text = qel_core::text::sanitize_utf8(playlist_url);
  const std::string rel_text = qel_core::text::sanitize_utf8(entry);
  const std::string_view base_s = qel_core::text::trim_code_points(base_text, is_script_space);
  const std::string_view rel_s = qel_core::text::trim_code_points(rel_text, is_script_space);

  if (rel_s.empty()) {
    const UrlParts b = parse_url(base_s);
    return build(b.scheme, b.net_loc, normalize_path(b.path), b.params, b.query, b.fragment);
  }
  const UrlParts rel = parse_url(rel_s);
  if (!rel.scheme.empty()) {
    return build(rel.scheme, rel.net_loc, normalize_path(rel.path), rel.params, rel.query,
                 rel.fragment);
  }
  UrlParts base = parse_url(base_s);
  if (base.net_loc.empty() && !base.path.empty() && base.path.front() != '/') {
    // A base without "//" is read as if its first path segment were the host.
    const std::string_view bp = base.path;
    const std::size_t e = std::min(bp.find_first_of("/?#"), bp.size());
    base.net_loc = bp.substr(0, e);
    base.path = bp.substr(e);
  }
  if (!base.net_loc.empty() && base.path.empty()) base.path = "/";

  std::string_view net_loc = rel.net_loc;
  std::string_view params = rel.params;
  std::string_view query = rel.query;
  std::string path;
  bool have_path = false;
  if (rel.net_loc.empty()) {
    net_loc = base.net_loc;
    if (rel.path.empty() || rel.path.front() != '/') {
      if (rel.path.empty()) {
        // An entry of only a query or fragment keeps the base path as it stands.
        path = std::string(base.path);
        have_path = true;
        if (rel.params.empty()) {
          params = base.params;
          if (rel.query.empty()) query = base.query;
        }
      } else {
        const std::size_t slash = base.path.rfind('/');
        const std::string_view dir =
            slash == std::string_view::npos ? std::string_view() : base.path.substr(0, slash + 1);
        path = normalize_path(std::string(dir).append(rel.path));
        have_path = true;
      }
    }
  }
  if (!have_path) path = normalize_path(rel.path);
  return build(base.scheme, net_loc, path, params, query, rel.fragment);
}

}  // namespace qel_app::proxy
