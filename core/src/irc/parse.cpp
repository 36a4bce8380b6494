// The line parser. Works on views into the line and allocates only what the event keeps.
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <vector>

#include "qel_core/irc/client.hpp"
#include "qel_core/service/channel.hpp"
#include "qel_core/text.hpp"

namespace qel_core::irc {

using chat::Badge;
using chat::ChatMessage;
using chat::ChatPart;

// A key seen twice keeps its first position and takes the later value, in both storage modes. A
// non-empty index_ is the sole sign that the tags have moved from inline_ to overflow_, so it is
// tested first here and in find.
void TagMap::insert(std::string_view key, std::string_view value) {
  if (!index_.empty()) {
    // size_ equals overflow_.size() in this mode, so the number stored for a new key is the slot
    // that emplace_back fills below. The two must grow together.
    const auto [it, fresh] = index_.try_emplace(key, size_);
    if (!fresh) {
      overflow_[it->second].second = value;
      return;
    }
    overflow_.emplace_back(key, value);
    ++size_;
    return;
  }
  for (std::size_t i = 0; i < size_; ++i) {
    if (inline_[i].first == key) {
      inline_[i].second = value;
      return;
    }
  }
  if (size_ < kInline) {
    inline_[size_++] = Item{key, value};
    return;
  }
  // The inline array is full at this point, so copying the whole of it moves only live items.
  // Afterwards inline_ keeps stale copies that nothing reads, because the index is no longer
  // empty.
  overflow_.reserve(kInline * 2);
  overflow_.assign(inline_.begin(), inline_.end());
  index_.reserve(kInline * 2);
  for (std::size_t i = 0; i < size_; ++i) index_.emplace(overflow_[i].first, i);
  index_.emplace(key, size_);
  overflow_.emplace_back(key, value);
  ++size_;
}

// A tag that is present without a value gives an empty view, not nullopt, and callers make use of
// the difference. The view points into the parsed line or into the map's block of unescaped
// values, so it is good only while both live.
std::optional<std::string_view> TagMap::find(std::string_view key) const {
  if (!index_.empty()) {
    const auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return overflow_[it->second].second;
  }
  for (std::size_t i = 0; i < size_; ++i) {
    if (inline_[i].first == key) return inline_[i].second;
  }
  return std::nullopt;
}

namespace {

// Writes the unescaped `value` at `out` and returns its length (never more than the value's).
std::size_t unescape_to(std::string_view value, char* out) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '\\') {
      out[n++] = c;
      continue;
    }
    if (++i == value.size()) break;  // a lone backslash at the end is dropped
    switch (value[i]) {
      case ':': out[n++] = ';'; break;
      case 's': out[n++] = ' '; break;
      case 'r': out[n++] = '\r'; break;
      case 'n': out[n++] = '\n'; break;
      default: out[n++] = value[i]; break;  // "\\" and any other escaped character
    }
  }
  return n;
}

}  // namespace

// The tags and the rest are views into `line`, which must outlive the result. A line that does not
// start with '@', or has no space after its tags, is returned whole as the rest with no tags.
SplitTags split_tags(std::string_view line) {
  SplitTags out;
  const std::size_t space = line.empty() || line[0] != '@' ? std::string_view::npos : line.find(' ');
  if (space == std::string_view::npos) {
    out.rest = line;
    return out;
  }
  std::string_view tags = line.substr(1, space - 1);
  out.rest = line.substr(space + 1);
  // Unescaped values are never longer than they stand on the line, so one block the size of the
  // tag text holds them all and never moves.
  char* spare = nullptr;
  // The block is allocated only when some value may need unescaping; otherwise every view points
  // straight into the line. The map holds it by shared pointer, which keeps the unescaped views
  // valid for as long as the map is in use.
  if (tags.find('\\') != std::string_view::npos) {
    out.tags.unescaped_ = std::shared_ptr<char[]>(new char[tags.size()]);
    spare = out.tags.unescaped_.get();
  }
  while (true) {
    // Pieces are cut before anything is unescaped: the escape \: stands for a semicolon, and
    // unescaping first would turn it into a false separator. At the last piece semi is npos and
    // substr takes all that remains.
    const std::size_t semi = tags.find(';');
    const std::string_view piece = tags.substr(0, semi);
    const std::size_t eq = piece.find('=');
    // A piece without '=' is skipped, while "key=" is stored with an empty value. Only the first
    // '=' separates, so a value may contain more of them.
    if (eq != std::string_view::npos) {
      std::string_view value = piece.substr(eq + 1);
      if (spare != nullptr && value.find('\\') != std::string_view::npos) {
        const std::size_t n = unescape_to(value, spare);
        value = std::string_view(spare, n);
        // Moving past the bytes just written lays the values end to end, so a later one does not
        // overwrite a view already stored.
        spare += n;
      }
      out.tags.insert(piece.substr(0, eq), value);
    }
    if (semi == std::string_view::npos) break;
    tags.remove_prefix(semi + 1);
  }
  return out;
}

namespace {

// These stand in when the color tag is missing or malformed: the first for chat messages, the
// second for notices.
constexpr std::string_view kDefaultPrivmsgColor = "#9147ff";
constexpr std::string_view kDefaultNoticeColor = "#f0c040";

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Counts the bytes that begin a character, so the two bytes C3 A9 count as one. Emote ranges are
// given in these units, not in bytes.
std::size_t count_code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += !is_continuation(c);
  return n;
}

// Walks code-point positions forward through a text, restarting from the front when asked for
// an earlier position (only overlapping ranges do that).
class CodePointCursor {
public:
  explicit CodePointCursor(std::string_view s) : s_(s) {}
  // Byte offset of code point `cp`, or the text's size when `cp` is past the end.
  std::size_t byte_of(std::size_t cp) {
    if (cp < cp_) {
      cp_ = 0;
      byte_ = 0;
    }
    // byte_ is kept as the offset of code point cp_. With the text "aéb", byte_of(2) steps over
    // one byte and then two, and returns 3. Continuing from the last position means ascending
    // requests walk the text once in total.
    while (cp_ < cp && byte_ < s_.size()) {
      ++byte_;
      while (byte_ < s_.size() && is_continuation(s_[byte_])) ++byte_;
      ++cp_;
    }
    return byte_;
  }

private:
  std::string_view s_;
  std::size_t cp_ = 0;
  std::size_t byte_ = 0;
};

// An unsigned decimal with an optional leading '+'; nothing when empty, signed, non-numeric or
// too large.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  return text::parse_decimal<std::uint64_t>(s, {.plus = true});
}

// One use of an emote: both ends are code-point positions and `end` is included. The values come
// unchecked from the tag, so `end` may lie before `start` or beyond the text. `id` is a view into
// the tags.
struct Range {
  std::uint64_t start;
  std::uint64_t end;
  std::string_view id;
};

// Empty pieces are passed on too: "a,,b" gives "a", "" and "b", and an empty input gives one empty
// piece. A return inside the callback skips just that piece, not the rest of the walk.
template <class F>
void for_each_piece(std::string_view s, char sep, F&& f) {
  while (true) {
    const std::size_t at = s.find(sep);
    f(s.substr(0, at));
    if (at == std::string_view::npos) return;
    s.remove_prefix(at + 1);
  }
}

// Small-buffer storage for the emote ranges of one message: almost every line has only a few.
class RangeList {
public:
  void push(Range r) {
    if (size_ < inline_.size()) {
      inline_[size_++] = r;
      return;
    }
    // The seventeenth range copies the first sixteen to the heap, and from then on begin() uses
    // the heap alone. The ranges stay contiguous for sorting, but pointers taken before a push may
    // no longer be valid after it.
    if (heap_.empty()) heap_.assign(inline_.begin(), inline_.end());
    heap_.push_back(r);
    ++size_;
  }
  Range* begin() { return heap_.empty() ? inline_.data() : heap_.data(); }
  Range* end() { return begin() + size_; }
  std::size_t size() const { return size_; }

private:
  std::array<Range, 16> inline_{};
  std::vector<Range> heap_;
  std::size_t size_ = 0;
};

std::string emote_url(std::string_view image_base, std::string_view id) {
  std::string url;
  // 14 and 17 are the lengths of the two fixed path pieces appended below, so the string is
  // allocated at most once.
  url.reserve(image_base.size() + 14 + id.size() + 17);
  url.append(image_base).append("/emoticons/v2/").append(id).append("/default/dark/2.0");
  return url;
}

// An empty value counts as missing, so a blank display name falls back to the nick.
std::string_view tag_or(const TagMap& tags, std::string_view key, std::string_view fallback) {
  auto v = tags.find(key);
  return v && !v->empty() ? *v : fallback;
}

std::string_view color_or(const TagMap& tags, std::string_view fallback) {
  auto v = tags.find("color");
  return v && is_hex_color(*v) ? *v : fallback;
}

// Nanoseconds since the epoch in lower-case hex; "1" before the epoch.
std::string clock_id() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  if (ns <= 0) return "1";
  std::array<char, 32> buf{};
  // A 64-bit number has at most 16 hex digits, so the buffer is large enough and the conversion
  // cannot fail; that is why its error code is ignored.
  auto [p, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), static_cast<std::uint64_t>(ns), 16);
  (void)ec;
  return std::string(buf.data(), p);
}

// An id tag is used as it stands, even when empty; the clock supplies an id only when the tag is
// absent.
std::string message_id(const TagMap& tags) {
  if (auto id = tags.find("id")) return std::string(*id);
  return clock_id();
}

// From ":nick!u@h PRIVMSG #c :hi" this skips the source and returns "PRIVMSG". A source with
// nothing after it gives an empty view, which matches no command in parse_line.
std::string_view command_of(std::string_view rest) {
  if (!rest.empty() && rest[0] == ':') {
    const std::size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return {};
    rest.remove_prefix(sp + 1);
  }
  return rest.substr(0, rest.find(' '));
}

std::optional<IrcEvent> parse_privmsg(const TagMap& tags, std::string_view rest, std::string_view image_base) {
  if (!rest.empty() && rest[0] == ':') rest.remove_prefix(1);
  const std::size_t sp = rest.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = rest.substr(0, sp);
  // Without a '!' the find gives npos and the whole prefix is the nick.
  const std::string_view nick = prefix.substr(0, prefix.find('!'));
  std::string_view after = rest.substr(sp + 1);
  constexpr std::string_view kPrivmsg = "PRIVMSG ";
  // The first word was taken as the source whether or not it had a colon. A PRIVMSG without a
  // source therefore fails here and gives no event.
  if (!after.starts_with(kPrivmsg)) return std::nullopt;
  after.remove_prefix(kPrivmsg.size());
  std::string_view channel;
  std::string_view text;
  // The first " :" ends the parameters; later ones belong to the text, so "#c :a :b" gives the
  // channel "#c" and the text "a :b".
  if (const std::size_t sc = after.find(" :"); sc != std::string_view::npos) {
    channel = after.substr(0, sc);
    text = after.substr(sc + 2);
  } else {
    // Without the colon the text is the last parameter, a single word; the first is the channel.
    std::vector<std::string_view> params;
    for_each_piece(after, ' ', [&](std::string_view p) {
      if (!p.empty()) params.push_back(p);
    });
    if (params.size() < 2) return std::nullopt;
    channel = params.front();
    text = params.back();
  }

  bool action = false;
  // The literal is split because A and C are hex digits: written in one piece, the escape would
  // swallow them.
  constexpr std::string_view kAction = "\x01" "ACTION ";
  if (text.size() > kAction.size() && text.starts_with(kAction) && text.back() == '\x01') {
    action = true;
    // Takes off the opening marker and the closing \x01. This happens before parse_parts, so emote
    // positions are counted from the first character of the visible text.
    text = text.substr(kAction.size(), text.size() - kAction.size() - 1);
  }
  while (!channel.empty() && channel[0] == '#') channel.remove_prefix(1);

  // Everything the message keeps is copied into strings of its own, since the views end with the
  // line and its tags.
  ChatMessage m;
  m.id = message_id(tags);
  m.display_name = std::string(tag_or(tags, "display-name", nick));
  m.login = std::string(nick);
  m.color = std::string(color_or(tags, kDefaultPrivmsgColor));
  m.channel = std::string(channel);
  m.badges = parse_badges(tags.find("badges"), image_base);
  m.parts = parse_parts(text, tags.find("emotes"), image_base);
  m.notice = false;
  m.action = action;
  return IrcEvent{IrcEvent::Message{std::move(m)}};
}

std::optional<IrcEvent> parse_usernotice(const TagMap& tags, std::string_view rest, std::string_view image_base) {
  const bool has_source = !rest.empty() && rest[0] == ':';
  if (has_source) rest.remove_prefix(1);
  std::string_view user_msg;
  if (const std::size_t sc = rest.find(" :"); sc != std::string_view::npos) {
    user_msg = rest.substr(sc + 2);
  } else {
    // As for PRIVMSG: without the colon the message is the last parameter, a single word,
    // when there is one besides the channel.
    std::vector<std::string_view> words;
    for_each_piece(rest, ' ', [&](std::string_view p) {
      if (!p.empty()) words.push_back(p);
    });
    // The source's colon is gone but its name is still the first word. ":src USERNOTICE #c hi" has
    // four words, which meets 2 + 2 and gives "hi"; without the message there are three and
    // user_msg stays empty.
    const std::size_t params_from = has_source ? 2 : 1;  // past the source and the command
    if (words.size() >= params_from + 2) user_msg = words.back();
  }

  std::string system;
  if (auto sm = tags.find("system-msg")) system = std::string(*sm);  // unescaped with the tags
  if (system.empty()) system = user_msg.empty() ? std::string("notice") : std::string(user_msg);

  ChatMessage m;
  const auto emotes = tags.find("emotes");
  // When the system text is itself the user's message, it is shown once instead of twice, and the
  // emote ranges apply to it directly.
  if (user_msg.empty() || user_msg == system) {
    m.parts = parse_parts(system, emotes, image_base);
  } else {
    system.append(": ");
    // Emote positions count from the start of the user's own message. The system text therefore
    // goes in as a separate part, and the message is parsed alone; joining the two first would
    // shift every range.
    m.parts.push_back(ChatPart::text(std::move(system)));
    auto body = parse_parts(user_msg, emotes, image_base);
    m.parts.insert(m.parts.end(), std::make_move_iterator(body.begin()), std::make_move_iterator(body.end()));
  }
  auto dn = tags.find("display-name");
  // Only an absent tag gives the fixed name; unlike in parse_privmsg, an empty one is kept.
  m.display_name = dn ? std::string(*dn) : std::string("Twitch");
  auto login = tags.find("login");
  m.login = login ? std::string(*login) : std::string();
  m.color = std::string(color_or(tags, kDefaultNoticeColor));
  m.id = message_id(tags);
  m.badges = parse_badges(tags.find("badges"), image_base);
  m.notice = true;
  m.action = false;
  return IrcEvent{IrcEvent::Message{std::move(m)}};
}

}  // namespace

// Accepts "#rgb" and "#rrggbb" in either case. The length is checked first, so reading color[0] is
// valid even for an empty tag.
bool is_hex_color(std::string_view color) {
  if (color.size() != 4 && color.size() != 7) return false;
  if (color[0] != '#') return false;
  for (std::size_t i = 1; i < color.size(); ++i) {
    const char c = color[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Cuts the text at ranges written as "id:start-end,start-end/id:start-end". The text "hi Kappa yo"
// with "25:3-7" gives the text "hi ", an emote for "Kappa" and the text " yo". The result has at
// least one part, even for an empty text.
std::vector<ChatPart> parse_parts(std::string_view text, std::optional<std::string_view> emotes,
                                  std::string_view image_base) {
  std::vector<ChatPart> parts;
  if (!emotes || emotes->empty()) {
    parts.push_back(ChatPart::text(std::string(text)));
    return parts;
  }

  RangeList ranges;
  for_each_piece(*emotes, '/', [&](std::string_view piece) {
    const std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view id = piece.substr(0, colon);
    for_each_piece(piece.substr(colon + 1), ',', [&](std::string_view item) {
      const std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) return;
      auto start = parse_unsigned(item.substr(0, dash));
      auto end = parse_unsigned(item.substr(dash + 1));
      // A malformed range is skipped alone; the others of the same emote still count.
      if (!start || !end) return;
      ranges.push(Range{*start, *end, id});
    });
  });
  // The tag groups ranges by emote, not by position, while the loop below builds the parts from
  // left to right. Being stable, the sort leaves ranges with equal starts in tag order.
  std::stable_sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });

  const std::uint64_t len = count_code_points(text);
  CodePointCursor cursor_bytes(text);
  const auto slice = [&](std::uint64_t from, std::uint64_t to) {  // code points [from, to)
    // Positions are clamped to the text's length before they are narrowed to size_t, so a huge
    // number from the tag cannot be cut down to a small, plausible one.
    const std::size_t b0 = cursor_bytes.byte_of(static_cast<std::size_t>(std::min(from, len)));
    const std::size_t b1 = cursor_bytes.byte_of(static_cast<std::size_t>(std::min(to, len)));
    return text.substr(b0, b1 - b0);
  };
  // Each range adds at most the text before it and the emote itself, and one tail may follow.
  parts.reserve(ranges.size() * 2 + 1);

  std::uint64_t cursor = 0;
  for (const Range& r : ranges) {
    if (cursor < r.start && cursor < len) parts.push_back(ChatPart::text(std::string(slice(cursor, r.start))));
    if (r.end >= r.start && r.start < len) {
      // r.start < len means the text has at least one code point, so len - 1 cannot wrap. A range
      // that runs past the end is shortened to it: 3-99 in a text of eight code points ends at 7.
      const std::uint64_t last = std::min(r.end, len - 1);
      parts.push_back(ChatPart::emote(std::string(slice(r.start, last + 1)), emote_url(image_base, r.id)));
    }
    // Adding one to the largest value would wrap the cursor to 0, and the whole text would be
    // added again as the tail.
    cursor = r.end == std::numeric_limits<std::uint64_t>::max() ? r.end : r.end + 1;
  }
  if (cursor < len) parts.push_back(ChatPart::text(std::string(slice(cursor, len))));
  // A text with no code points passes none of the tests against len, so its single part is added
  // here.
  if (parts.empty()) parts.push_back(ChatPart::text(std::string(text)));
  return parts;
}

// Each item is a name and a value parted by the first slash; items without one are skipped. Order
// and duplicates are kept, and a missing tag is treated like an empty one.
std::vector<Badge> parse_badges(std::optional<std::string_view> badges, std::string_view image_base) {
  std::vector<Badge> out;
  if (!badges || badges->empty()) return out;
  for_each_piece(*badges, ',', [&](std::string_view item) {
    const std::size_t slash = item.find('/');
    if (slash == std::string_view::npos) return;
    const std::string_view name = item.substr(0, slash);
    out.push_back(Badge{std::string(name), std::string(item.substr(slash + 1)),
                        chat::hardcoded_badge_cdn(name, image_base)});
  });
  return out;
}

// Commands not handled here give nullopt, and the session then forwards nothing. `split` owns any
// unescaped values, so it has to stay alive until the event has copied what it needs.
std::optional<IrcEvent> parse_line(std::string_view line, std::string_view image_base) {
  SplitTags split = split_tags(line);
  const std::string_view command = command_of(split.rest);
  const TagMap& tags = split.tags;
  if (command == "PRIVMSG") return parse_privmsg(tags, split.rest, image_base);
  if (command == "USERNOTICE") return parse_usernotice(tags, split.rest, image_base);
  if (command == "ROOMSTATE") {
    auto room = tags.find("room-id");
    // Without a room id the line has nothing to report, so no event is made.
    if (!room || room->empty()) return std::nullopt;
    return IrcEvent{IrcEvent::RoomId{std::string(*room)}};
  }
  if (command == "USERSTATE" || command == "GLOBALUSERSTATE") {
    IrcEvent::UserState us;
    us.badges = parse_badges(tags.find("badges"), image_base);
    // An empty name or a malformed colour is not copied, which leaves that field as it was
    // initialised.
    if (auto dn = tags.find("display-name"); dn && !dn->empty()) us.display_name = std::string(*dn);
    if (auto c = tags.find("color"); c && is_hex_color(*c)) us.color = std::string(*c);
    return IrcEvent{std::move(us)};
  }
  return std::nullopt;
}

std::optional<std::string> pong_frame(std::string_view line) {
  if (line.size() <= 3 || !line.starts_with("PING")) return std::nullopt;
  std::string out;
  out.reserve(line.size() + 2);
  // Whatever follows the four letters is sent back unchanged, space included: "PING :abc" becomes
  // "PONG :abc" and a line end. The incoming line has already lost its own line end in the reader.
  out.append("PONG").append(line.substr(4)).append("\r\n");
  return out;
}

std::string encode_privmsg(std::string_view channel, std::string_view text) {
  const std::string ch = service::normalize_channel(channel);
  std::string out;
  out.reserve(12 + ch.size() + text.size());
  out.append("PRIVMSG #").append(ch).append(" :");
  // A line break inside the text would end the frame early, and the server would read the rest as
  // another command. Each CR and each LF becomes one space, so a CR LF pair leaves two.
  for (char c : text) out += (c == '\r' || c == '\n') ? ' ' : c;
  out.append("\r\n");
  return out;
}

}  // namespace qel_core::irc
