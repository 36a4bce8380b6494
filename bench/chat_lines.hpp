// A generator of realistic chat traffic for the chat benchmarks: what a busy channel's chat
// connection delivers, with the full tag sets the service sends.
//
// Mix per 1,000 lines: about 90 % chat messages (a fifth of them with emote ranges, some with
// emoji and some /me actions), 4 % user notices (subscriptions, gift subs, raids), 3 % user
// and room states, 2 % PINGs and membership lines, 1 % clear-chat lines. Seeded, so every run
// sees the same lines.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qel_bench {

// Each pass of the loop draws a name, a user id and a roll out of 100, and the roll decides which
// kind of raw IRC line is appended. All draws come from one generator seeded with `seed`, so
// adding, dropping or reordering a draw changes the lines after it. The helper lambdas share that
// generator by reference, and the chat and user notice branches build their leading tags with the
// same helper. Equal seeds are only comparable within one build, because the standard leaves the
// distributions' algorithms and the evaluation order of `+` operands open.
inline std::vector<std::string> realistic_chat_lines(std::size_t count, std::uint32_t seed = 7) {
  std::mt19937 rng(seed);
  // The container must not be empty, since `size() - 1` would wrap around. The result is a
  // reference into the container, not a copy.
  auto pick = [&](const auto& v) -> const auto& { return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)]; };
  auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };
  auto hex = [&](int n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) s += d[rng() % 16];
    return s;
  };
  auto uuid = [&] { return hex(8) + "-" + hex(4) + "-" + hex(4) + "-" + hex(4) + "-" + hex(12); };

  static const std::vector<std::string> names = {"xQcFan99", "NightOwl_", "pixelpusher", "Grandmaster_Bo",
                                                 "kappa_kid", "LurkerSupreme", "ShroudedMist", "ttv_minerva",
                                                 "BeeKeeper42", "ZeroCool", "moonlight_sonata", "KEKWarrior"};
  static const std::vector<std::string> colors = {"#FF0000", "#1E90FF", "#00FF7F", "#9ACD32", "#FF69B4",
                                                  "#DAA520", "#8A2BE2", "", "#5F9EA0", "#D2691E"};
  static const std::vector<std::string> badges = {"", "subscriber/12", "subscriber/3,premium/1", "moderator/1,subscriber/24",
                                                  "vip/1,subscriber/6", "broadcaster/1,subscriber/0,partner/1",
                                                  "glhf-pledge/1", "subscriber/2006,sub-gifter/50", "turbo/1"};
  // Plain ASCII only: the message branch advances its position by `size()`, which equals the
  // number of code points only for ASCII. Some entries hold characters that HTML has to escape.
  static const std::vector<std::string> words = {"that", "was", "insane", "no", "way", "lol", "gg", "what",
                                                 "chat", "is", "this", "real", "clip", "it", "bro", "wait",
                                                 "for", "the", "next", "round", "I", "can't", "believe", "<3",
                                                 "\"quoted\"", "it's", "&", "monkaS", "catJAM", "OMEGALUL"};
  struct Emote {
    std::string code, id;
  };
  static const std::vector<Emote> emotes = {{"Kappa", "25"}, {"LUL", "425618"}, {"PogChamp", "305954156"},
                                            {"BibleThump", "86"}, {"Kreygasm", "41"}, {"4Head", "354"}};
  static const std::vector<std::string> emoji = {"\xF0\x9F\x98\x82", "\xF0\x9F\x94\xA5", "\xE2\x9D\xA4\xEF\xB8\x8F",
                                                 "\xF0\x9F\x91\x80"};

  auto common_tags = [&](const std::string& name, const std::string& user_id) {
    std::string b = pick(badges);
    // The month count, 1 to 40, is drawn only for subscriber badges and independently of the
    // number in the badge, so `subscriber/12` may come with `subscriber/31` here.
    std::string info = b.find("subscriber/") != std::string::npos ? "subscriber/" + std::to_string(rng() % 40 + 1) : "";
    // The subscriber and mod flags are derived from the chosen badges so the tags agree. The
    // result has no leading `@` and no closing `;`, which callers must supply. Timestamps are
    // drawn separately per line and do not rise with line order.
    return "badge-info=" + info + ";badges=" + b + ";color=" + pick(colors) + ";display-name=" + name +
           ";user-id=" + user_id + ";tmi-sent-ts=" + std::to_string(1765800000000ULL + rng() % 100000000) +
           ";room-id=71092938;subscriber=" + (b.find("subscriber") != std::string::npos ? "1" : "0") +
           ";turbo=0;mod=" + (b.find("moderator") != std::string::npos ? "1" : "0") + ";user-type=";
  };

  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t n = 0; n < count; ++n) {
    const std::string name = pick(names);
    std::string login = name;
    // The cast matters because `std::tolower` is undefined for negative `char` values.
    for (auto& c : login) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string user_id = std::to_string(10000000 + rng() % 900000000);
    // A roll of 0 to 89 gives a chat message, 90 to 93 a user notice, 94 to 96 a state line, 97 or
    // 98 a PING or JOIN, and 99 a clear-chat line. Each branch appends exactly one line, so the
    // result holds `count` lines.
    const int roll = static_cast<int>(rng() % 100);

    if (roll < 90) {
      // A chat message: words, emotes at code-point positions, perhaps emoji and /me.
      std::string body;
      std::size_t cps = 0;
      std::vector<std::string> ranges;
      std::string emote_tag;
      const int len = 2 + static_cast<int>(rng() % 14);
      // Ranges grouped by emote id in order of first use. A linear search is enough with so few
      // distinct emotes.
      std::vector<std::pair<std::string, std::vector<std::string>>> by_id;
      for (int w = 0; w < len; ++w) {
        if (w) {
          body += ' ';
          ++cps;
        }
        // The emoji chance below is tried only when this one fails, so it applies to about 4.4 %
        // of tokens (0.88 × 0.05).
        if (chance(0.12)) {
          const Emote& e = pick(emotes);
          // The end position is inclusive, hence the `- 1`: `Kappa` after `gg ` starts at 3 and
          // gives `3-7`.
          const std::string range = std::to_string(cps) + "-" + std::to_string(cps + e.code.size() - 1);
          bool found = false;
          for (auto& [id, rs] : by_id)
            if (id == e.id) {
              rs.push_back(range);
              found = true;
            }
          if (!found) by_id.push_back({e.id, {range}});
          body += e.code;
          cps += e.code.size();
        } else if (chance(0.05)) {
          body += pick(emoji);
          cps += 1;
        } else {
          const std::string& wd = pick(words);
          body += wd;
          cps += wd.size();
        }
      }
      // Commas separate the ranges of one emote and slashes separate emotes: `Kappa gg Kappa LUL`
      // gives `25:0-4,9-13/425618:15-17`. Without emotes the tag value stays empty.
      for (std::size_t i = 0; i < by_id.size(); ++i) {
        if (i) emote_tag += '/';
        emote_tag += by_id[i].first + ":";
        for (std::size_t k = 0; k < by_id[i].second.size(); ++k) emote_tag += (k ? "," : "") + by_id[i].second[k];
      }
      // Wrapping comes after the ranges are computed, so they count from the text inside the
      // wrapper. The literal is split because `A` and `C` are hex digits and would otherwise be
      // read as part of the `\x01` escape.
      if (chance(0.03)) body = "\x01" "ACTION " + body + "\x01";
      out.push_back("@" + common_tags(name, user_id) + ";client-nonce=" + hex(32) + ";emotes=" + emote_tag +
                    ";first-msg=0;flags=;id=" + uuid() + ";returning-chatter=0 :" + login + "!" + login + "@" +
                    login + ".tmi.twitch.tv PRIVMSG #somestreamer :" + body);
    } else if (roll < 94) {
      static const std::vector<std::string> kinds = {"sub", "resub", "subgift", "raid"};
      const std::string& kind = pick(kinds);
      // Spaces are written as `\s`, the IRC tag escape, because a raw space would end the tag
      // section.
      std::string sys = kind == "raid" ? "15\\sraiders\\sfrom\\s" + name + "\\shave\\sjoined!"
                      : kind == "subgift" ? name + "\\sgifted\\sa\\sTier\\s1\\ssub\\sto\\sZeroCool!"
                                          : name + "\\ssubscribed\\sat\\sTier\\s1.\\sThey've\\ssubscribed\\sfor\\s" +
                                                std::to_string(rng() % 60 + 1) + "\\smonths!";
      // The cumulative months are drawn separately from the months named in the system message, so
      // the two can differ.
      std::string line = "@" + common_tags(name, user_id) + ";emotes=;flags=;id=" + uuid() + ";login=" + login +
                         ";msg-id=" + kind + ";msg-param-cumulative-months=" + std::to_string(rng() % 60 + 1) +
                         ";msg-param-sub-plan=1000;system-msg=" + sys + " :tmi.twitch.tv USERNOTICE #somestreamer";
      // Only a resub carries a trailing user message; the other kinds end at the channel name. Its
      // `Kappa` has no range, as the emotes tag above is empty.
      if (kind == "resub") line += " :" + pick(words) + " " + pick(words) + " Kappa";
      out.push_back(line);
    } else if (roll < 97) {
      if (chance(0.5)) {
        out.push_back("@badge-info=;badges=moderator/1;color=#1E90FF;display-name=Me;emote-sets=0,300374282;mod=1;"
                      "subscriber=0;user-type=mod :tmi.twitch.tv USERSTATE #somestreamer");
      } else {
        out.push_back("@emote-only=0;followers-only=-1;r9k=0;room-id=71092938;slow=0;subs-only=0 "
                      ":tmi.twitch.tv ROOMSTATE #somestreamer");
      }
    } else if (roll < 99) {
      out.push_back(chance(0.5) ? "PING :tmi.twitch.tv" : ":" + login + "!" + login + "@" + login + ".tmi.twitch.tv JOIN #somestreamer");
    } else {
      out.push_back("@ban-duration=600;room-id=71092938;target-user-id=" + user_id + ";tmi-sent-ts=1765800000000 "
                    ":tmi.twitch.tv CLEARCHAT #somestreamer :" + login);
    }
  }
  return out;
}

}  // namespace qel_bench
