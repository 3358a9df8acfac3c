/*
 * Pins the STOMP text the agent writes and the way it reads frames from its peer, byte for byte.
 * The builder tests compare finished frames with literal ones, and the parser tests start from
 * literal text and look at the command, headers and body. One test sends a built frame back
 * through the parser to compare its stated length with its body. The rest cover a very large
 * frame, the agreed heart-beat interval and the shortening of keys. The literals carry the s
 * suffix where a NUL belongs to the text, since a plain C string would end there.
 */
#include "link/stomp_protocol.hpp"

#include <gtest/gtest.h>

using namespace korvane::link;
using namespace std::string_literals;

namespace {

TEST(StompFrames, BuildersWriteExactlyTheDialect) {
  struct Case {
    const char* name;
    std::string frame;
    std::string expected;
  };
  // content-length is worked out from the serialized body without the closing NUL: {"a": 1} is 8
  // bytes. The same text passed as a JSON string gains two outer quotes and two backslashes, which
  // makes 12. In the non-ASCII row each escaped character takes 6 bytes, so four of them plus 13
  // plain bytes make 37.
  const std::vector<Case> cases = {
      {"connect with apikey", create_connect_frame({{"apikey", "k-123"}}),
       "CONNECT\naccept-version:1.2,1.1\nheart-beat:10000,10000\napikey:k-123\n\n\0"s},
      {"connect, headers in given order", create_connect_frame({{"b", "2"}, {"a", "1"}}),
       "CONNECT\naccept-version:1.2,1.1\nheart-beat:10000,10000\nb:2\na:1\n\n\0"s},
      {"subscribe default id", create_subscribe_frame("/topic/message/k"),
       "SUBSCRIBE\nid:sub-1\ndestination:/topic/message/k\n\n\0"s},
      {"subscribe other id", create_subscribe_frame("/d", "sub-9"), "SUBSCRIBE\nid:sub-9\ndestination:/d\n\n\0"s},
      {"send object", create_send_frame("/ws/hello", Json{{"a", 1}}),
       "SEND\ndestination:/ws/hello\ncontent-type:application/json\ncontent-length:8\n\n{\"a\": 1}\0"s},
      {"send text value is a JSON string", create_send_frame("/ws/hello", Json("{\"a\": 1}")),
       "SEND\ndestination:/ws/hello\ncontent-type:application/json\ncontent-length:12\n\n\"{\\\"a\\\": 1}\"\0"s},
      {"send non-ASCII escaped, length in bytes", create_send_frame("/d", Json{{"ad", "Çağrı ✅"}}),
       "SEND\ndestination:/d\ncontent-type:application/json\ncontent-length:37\n\n"
       "{\"ad\": \"\\u00c7a\\u011fr\\u0131 \\u2705\"}\0"s},
      {"send extra header after content-length", create_send_frame("/d", Json::array(), {{"x", "y"}}),
       "SEND\ndestination:/d\ncontent-type:application/json\ncontent-length:2\nx:y\n\n[]\0"s},
      {"disconnect default receipt", create_disconnect_frame(), "DISCONNECT\nreceipt:receipt-123\n\n\0"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.frame, c.expected) << c.name;
    // The NUL ends the frame on the wire, so it must be inside the string and count in its size.
    EXPECT_EQ(c.frame.back(), '\0') << c.name;
    // Lines end with LF alone; the parser below does not accept CR LF either.
    EXPECT_EQ(c.frame.find('\r'), std::string::npos) << c.name;
  }
}

TEST(StompFrames, ContentLengthCountsTheBodyBytes) {
  // Four-byte, two-byte and null values together: a length counted in characters of the source
  // text would differ from the bytes sent.
  const std::string frame = create_send_frame("/d", Json{{"emoji", "🚀 ğüşİ"}, {"n", nullptr}});
  const auto parsed = parse_stomp_frame(frame);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(std::to_string(parsed.body->size()), parsed.header("content-length"));
  // The escaped body is pure ASCII, so its byte count and its character count are the same. The
  // loop variable is unsigned because a plain char may be negative and would pass the comparison
  // wrongly.
  for (unsigned char c : *parsed.body) EXPECT_LT(c, 0x80);
}

TEST(StompFrames, Parsing) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    // The defaults let a row for rejected text stop after ok, as there is nothing else to expect
    // from it.
    std::string command = {};
    Headers headers = {};
    std::string body = {};
  };
  // Headers are compared as an ordered list, so a repeated name must update its first entry in
  // place: a:1, b:2, a:3 reads as a=3, b=2. The body ends at the last byte that is not NUL,
  // whatever content-length says; a NUL in the middle, or one followed by a line end, is kept.
  const std::vector<Case> cases = {
      {"message with blanks around names and values",
       "MESSAGE\ndestination:/topic/message/k\n  subscription :  sub-1  \n\n{\"type\": \"x\"}\0"s, true, "MESSAGE",
       {{"destination", "/topic/message/k"}, {"subscription", "sub-1"}}, "{\"type\": \"x\"}"},
      {"value keeps later colons", "CONNECTED\nserver:host:1\n\n\0"s, true, "CONNECTED", {{"server", "host:1"}}, ""},
      {"repeated header keeps first place and last value", "MESSAGE\na:1\nb:2\na:3\n\nx"s, true, "MESSAGE",
       {{"a", "3"}, {"b", "2"}}, "x"},
      {"only trailing NULs removed", "MESSAGE\n\na\0b\0\0"s, true, "MESSAGE", {}, "a\0b"s},
      {"line end after NUL stays", "MESSAGE\n\nbody\0\n"s, true, "MESSAGE", {}, "body\0\n"s},
      {"content-length ignored", "MESSAGE\ncontent-length:2\n\nlonger body\0"s, true, "MESSAGE",
       {{"content-length", "2"}}, "longer body"},
      {"non-ASCII body", "MESSAGE\n\n{\"ad\": \"Çağrı\"}\0"s, true, "MESSAGE", {}, "{\"ad\": \"Çağrı\"}"},
      {"no empty line", "CONNECTED\nversion:1.2\0"s, false},
      {"header without colon", "CONNECTED\nversion 1.2\n\n\0"s, false},
      {"CR LF is not understood", "CONNECTED\r\nversion:1.2\r\n\r\n\0"s, false},
      {"heart-beat", "\n"s, false},
      {"empty", ""s, false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_stomp_frame(c.text);
    EXPECT_EQ(parsed.ok(), c.ok) << c.name;
    // Rejected text must leave no partial result: a caller that looks at command, headers or body
    // finds them empty.
    if (!c.ok) {
      EXPECT_FALSE(parsed.command) << c.name;
      EXPECT_FALSE(parsed.body) << c.name;
      EXPECT_TRUE(parsed.headers.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(parsed.command, c.command) << c.name;
    EXPECT_EQ(parsed.headers, c.headers) << c.name;
    EXPECT_EQ(parsed.body, c.body) << c.name;
  }
}

TEST(StompFrames, ParsedCrLfConnectedIsNotConnected) {
  // A CR LF header block has no LF LF pair only when every line uses CR LF;
  // with a trailing LF LF the command keeps its CR and is not "CONNECTED".
  const auto parsed = parse_stomp_frame("CONNECTED\r\nversion:1.2\r\n\n\0"s);
  // The command is taken up to the LF, so it reads "CONNECTED\r" and a plain comparison with
  // "CONNECTED" fails.
  EXPECT_NE(parsed.command, "CONNECTED");
}

TEST(StompFrames, AMillionHeaderLinesAreReadInOnePass) {
  // A peer may send a frame of millions of distinct header lines within the
  // message size limit; reading it must not take time growing with the square
  // of their number (the test's time limit is what catches that).
  constexpr int kNames = 1'000'000;
  std::string frame = "MESSAGE\n";
  for (int i = 0; i < kNames; ++i) frame += "h" + std::to_string(i) + ":" + std::to_string(i) + "\n";
  // A repeat of the very first name, after a million others, forces a lookup across the whole set.
  // It must not add an entry: h0 stays in front, now with "last", and the count remains one
  // million.
  frame += "h0:last\n\nbody\0"s;
  const auto parsed = parse_stomp_frame(frame);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed.headers.size(), static_cast<std::size_t>(kNames));
  EXPECT_EQ(parsed.headers.front(), (std::pair<std::string, std::string>{"h0", "last"}));
  EXPECT_EQ(parsed.headers.back(), (std::pair<std::string, std::string>{"h999999", "999999"}));
  EXPECT_EQ(parsed.header("h500000"), "500000");
  EXPECT_EQ(parsed.body, "body");
}

// What the agent must send after CONNECTED answered its "heart-beat:10000,10000".
TEST(StompFrames, AgreedHeartBeatIsTheLargerOfOfferAndWishOrNone) {
  // The second number is how often the peer wants to hear from the agent. It is raised to the
  // agent's own 10000 when smaller ("0,4000" gives 10000) and used as it is when larger
  // ("4000,30000" gives 30000). A wish of 0, a missing half or an unreadable or negative number
  // means no heart-beat, and a huge one is cut to 86,400,000 ms, which is one day.
  const struct {
    const char* header;  // nullptr: no heart-beat header
    long long ms;        // 0: none
  } rows[] = {
      {"10000,10000", 10000}, {"0,4000", 10000}, {"4000,30000", 30000}, {"0,0", 0},      {"10000,0", 0},
      {nullptr, 0},           {"", 0},           {"5000", 0},           {"1,abc", 0},    {"1, 20000", 20000},
      {"1,-5", 0},            {"1,999999999999", 86'400'000},
  };
  for (const auto& r : rows) {
    std::string text = "CONNECTED\nversion:1.2\n";
    if (r.header) text += std::string("heart-beat:") + r.header + "\n";
    // The NUL is added as a char because appending the literal "\0" would add nothing.
    const auto agreed = korvane::link::agreed_heart_beat(korvane::link::parse_stomp_frame(text + "\n" + '\0'));
    // No agreement comes back as an empty result, which is mapped to 0 to match the table.
    EXPECT_EQ(agreed ? agreed->count() : 0, r.ms) << (r.header ? r.header : "(none)");
  }
}

TEST(MaskedKey, FirstEightCharactersThenDots) {
  EXPECT_EQ(mask_key("abcdefghijklmnop"), "abcdefgh...");
  EXPECT_EQ(mask_key("abc"), "abc...");
  EXPECT_EQ(mask_key(""), "...");
  // Characters are counted, not bytes: eight ç take 16 bytes in UTF-8, and a cut after 8 bytes
  // would show only four.
  EXPECT_EQ(mask_key("çççççççççç"), "çççççççç...");
}

}  // namespace
