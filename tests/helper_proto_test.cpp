/*
 * Tests the helper's line protocol from both sides. request_text and response_text must produce
 * exact JSON, and read_request and read_response must read it back equal. Each accepted and
 * rejected input is pinned down, with its exact error text and the reader's line and column where
 * one is given. The file also checks the UTF-8 trimming and validity helpers and os_error_text.
 * read_first_line is driven over a socketpair, with a writer thread feeding the other end.
 */
#include "platform/macos/helper_line_io.h"
#include "platform/macos/helper_proto.h"
#include "utf8_text.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

using namespace orvanite::platform::macos;

namespace {

// The template names all six commands in order; "{}" marks where the rejected command name goes.
const std::string UNKNOWN_CMD =
    "unknown variant `{}`, expected one of `ping`, `heartbeat`, `status`, `setMode`, "
    "`setTarget`, `restoreAllAuto`";

// Replaces the first "{}" with s, so unknown_cmd("Ping") yields "unknown variant `Ping`, expected
// one of `ping`, ..."; the placeholder is always present in the constant, so find never returns
// npos here.
std::string unknown_cmd(const std::string& s) {
  std::string t = UNKNOWN_CMD;
  return t.replace(t.find("{}"), 2, s);
}

}  // namespace

// Writing puts "cmd" first, then the variant's members in declared order, and the u32 maximum
// 4294967295 is written in full for both id and rpm.
TEST(HelperProtoWrite, RequestsInWireOrder) {
  struct Case {
    Request request;
    const char* text;
  } cases[] = {
      {Request::Ping{}, R"({"cmd":"ping"})"},
      {Request::Heartbeat{}, R"({"cmd":"heartbeat"})"},
      {Request::Status{}, R"({"cmd":"status"})"},
      {Request::SetMode{0, HelperFanMode::Auto}, R"({"cmd":"setMode","id":0,"mode":"auto"})"},
      {Request::SetMode{3, HelperFanMode::Manual}, R"({"cmd":"setMode","id":3,"mode":"manual"})"},
      {Request::SetTarget{1, 6000}, R"({"cmd":"setTarget","id":1,"rpm":6000})"},
      {Request::SetTarget{4294967295u, 4294967295u},
       R"({"cmd":"setTarget","id":4294967295,"rpm":4294967295})"},
      {Request::RestoreAllAuto{}, R"({"cmd":"restoreAllAuto"})"},
  };
  for (const auto& c : cases) {
    // Checks both directions: the exact text written, then that reading that same text gives back
    // an equal Request.
    EXPECT_EQ(request_text(c.request), c.text);
    auto back = read_request(c.text);
    // ASSERT rather than EXPECT, so a failed read stops the test before *back dereferences an
    // error result.
    ASSERT_TRUE(back) << c.text << ": " << back.error();
    EXPECT_EQ(*back, c.request) << c.text;
  }
}

// The Response initializers are {ok, error, root, pong}; an empty optional is left out of the
// text, and the members present keep that order.
TEST(HelperProtoWrite, ResponsesLeaveAbsentMembersOut) {
  struct Case {
    Response response;
    const char* text;
  } cases[] = {
      {{true, {}, {}, {}}, R"({"ok":true})"},
      {{true, {}, true, true}, R"({"ok":true,"root":true,"pong":true})"},
      {{true, {}, false, {}}, R"({"ok":true,"root":false})"},
      {{false, "invalid SMC key", {}, {}}, R"({"ok":false,"error":"invalid SMC key"})"},
      {{false, "a \"q\"\n\x01 é/", {}, {}}, R"({"ok":false,"error":"a \"q\"\n\u0001 é/"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(response_text(c.response), c.text);
    auto back = read_response(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error();
    EXPECT_EQ(*back, c.response) << c.text;
  }
}

// The reader takes members in any order and ignores unknown ones. It also accepts mode as a
// one-key map with a null value, -0 as 0, and white space around the value. A positional array is
// read as the command followed by its members.
TEST(HelperProtoRead, AcceptedRequests) {
  struct Case {
    const char* text;
    Request want;
  } cases[] = {
      {R"({"rpm":3000,"id":1,"cmd":"setTarget","extra":true})", Request::SetTarget{1, 3000}},
      {R"({"cmd":"setMode","id":2,"mode":{"manual":null}})",
       Request::SetMode{2, HelperFanMode::Manual}},
      {R"({"cmd":"setTarget","id":0,"rpm":4294967295})", Request::SetTarget{0, 4294967295u}},
      {R"({"cmd":"setTarget","id":-0,"rpm":0})", Request::SetTarget{0, 0}},
      // Members a variant does not have are not looked at, repeated or not.
      {R"({"cmd":"ping","id":"x","id":[{}],"mode":7})", Request::Ping{}},
      {R"({"x":{"y":[1,2.5e3,-7,null,"\ud83d\ude00"]},"cmd":"heartbeat"})", Request::Heartbeat{}},
      {" \t{ \"cmd\" : \"status\" }\r\n ", Request::Status{}},
      // Positional forms: the command, then the members in order.
      {R"(["setMode",0,"manual"])", Request::SetMode{0, HelperFanMode::Manual}},
      {R"(["setTarget",1,2000])", Request::SetTarget{1, 2000}},
      {R"(["restoreAllAuto",1,2])", Request::RestoreAllAuto{}},
  };
  for (const auto& c : cases) {
    auto r = read_request(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

// The prefix {"cmd":"ping","x": is 18 characters, so with 127 opening brackets the text is 145
// long and the recursion error is reported at column 145, the last bracket.
TEST(HelperProtoRead, RejectedRequests) {
  const std::string nest(127, '[');
  struct Case {
    // std::string, not const char*, because the last case is built by concatenating nest.
    std::string text;
    std::string want;
  } cases[] = {
      // The command, with the reader's position.
      {R"({"cmd":"Ping"})", unknown_cmd("Ping") + " at line 1 column 13"},
      {R"({"cmd":"pïng"})", unknown_cmd("pïng") + " at line 1 column 13"},
      {R"({"cmd":"ping","cmd":"ping"})", "duplicate field `cmd` at line 1 column 19"},
      {R"({})", "missing field `cmd` at line 1 column 2"},
      {R"({"id":1})", "missing field `cmd` at line 1 column 8"},
      {R"([])", "missing field `cmd` at line 1 column 2"},
      {R"({"cmd":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 8"},
      {R"({"cmd":null})", "invalid type: null, expected variant identifier at line 1 column 11"},
      {R"({"cmd":{}})", "invalid type: map, expected variant identifier at line 1 column 7"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Request at line 1 column 1"},
      {R"("ping")",
       "invalid type: string \"ping\", expected internally tagged enum Request at line 1 column 6"},
      // The members of setMode and setTarget, without a position.
      {R"({"cmd":"setTarget","id":1,"rpm":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"cmd":"setTarget","id":1,"rpm":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"cmd":"setTarget","id":1,"rpm":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"cmd":"setTarget","id":1,"rpm":1e3})",
       "invalid type: floating point `1000.0`, expected u32"},
      {R"({"cmd":"setTarget","id":"1","rpm":5})", "invalid type: string \"1\", expected u32"},
      {R"({"cmd":"setTarget","id":null,"rpm":5})", "invalid type: null, expected u32"},
      {R"({"cmd":"setTarget","id":1})", "missing field `rpm`"},
      {R"({"cmd":"setMode","mode":"auto"})", "missing field `id`"},
      {R"({"cmd":"setMode","id":1,"id":2,"mode":"auto"})", "duplicate field `id`"},
      {R"({"cmd":"setMode","id":1,"mode":"Auto"})",
       "unknown variant `Auto`, expected `auto` or `manual`"},
      {R"({"cmd":"setMode","id":1,"mode":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"cmd":"setMode","id":1,"mode":{"manual":1}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"cmd":"setMode","id":1,"mode":{}})", "invalid value: map, expected map with a single key"},
      {R"(["setMode",1])",
       "invalid length 1, expected struct variant Request::SetMode with 2 elements"},
      {R"(["setTarget"])",
       "invalid length 0, expected struct variant Request::SetTarget with 2 elements"},
      {R"(["setTarget",1,2,3])", "invalid length 3, expected fewer elements in array"},
      // Text that is not one JSON value.
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"cmd":"ping"} x)", "trailing characters at line 1 column 16"},
      {R"({"cmd":"ping"}{})", "trailing characters at line 1 column 15"},
      {R"({"cmd":"ping")", "EOF while parsing an object at line 1 column 13"},
      {R"({"cmd" "ping"})", "expected `:` at line 1 column 8"},
      {R"({"cmd":"ping",})", "trailing comma at line 1 column 15"},
      {R"({cmd:1})", "key must be a string at line 1 column 2"},
      {R"({"cmd":"ping","x":[1,2})", "expected `,` or `]` at line 1 column 23"},
      {R"({"cmd":"ping","x":01})", "invalid number at line 1 column 20"},
      {R"({"cmd":"ping","x":1e400})", "number out of range at line 1 column 23"},
      {R"({"cmd":"ping","x":"\ud800"})", "unexpected end of hex escape at line 1 column 26"},
      {R"({"cmd":"ping","x":tru})", "expected ident at line 1 column 22"},
      {"{\"cmd\":\"ping\",\n\"x\":-}", "invalid number at line 2 column 6"},
      {R"({"cmd":"ping","x":)" + nest, "recursion limit exceeded at line 1 column 145"},
  };
  // ASSERT_FALSE first, so r.error() is only read from a failed result.
  for (const auto& c : cases) {
    auto r = read_request(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.want) << c.text;
  }
}

// For responses, null counts as absent, and unknown members are skipped even when they hold an
// unpaired surrogate escape. The positional form is [ok, error, root, pong].
TEST(HelperProtoRead, Responses) {
  struct Case {
    const char* text;
    Response want;
  } cases[] = {
      {R"({"ok":true,"pong":true})", {true, {}, {}, true}},
      {R"({"pong":false,"root":true,"ok":false,"error":"x"})", {false, "x", true, false}},
      {R"({"ok":false,"error":null,"root":null})", {false, {}, {}, {}}},
      // Unknown members are skipped whatever they hold.
      {R"({"ok":true,"extra":[{"a":[1,{"b":null}],"c":"\ud800"}],"root":false})",
       {true, {}, false, {}}},
      {R"([true,"x",false,null])", {true, "x", false, {}}},
  };
  for (const auto& c : cases) {
    auto r = read_response(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

// Every response error carries a position, including type errors in known members.
TEST(HelperProtoRead, RejectedResponses) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({})", "missing field `ok` at line 1 column 2"},
      {R"({"root":true})", "missing field `ok` at line 1 column 13"},
      {R"({"ok":true,"ok":true})", "duplicate field `ok` at line 1 column 15"},
      {R"({"ok":true,"error":null,"error":"x"})", "duplicate field `error` at line 1 column 31"},
      {R"({"ok":1})", "invalid type: integer `1`, expected a boolean at line 1 column 7"},
      {R"({"ok":false,"error":5})", "invalid type: integer `5`, expected a string at line 1 column 21"},
      {R"({"ok":true,"root":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 23"},
      {"null", "invalid type: null, expected struct Response at line 1 column 4"},
      {R"([true])", "invalid length 1, expected struct Response with 4 elements at line 1 column 6"},
      {R"([true,null,null,null,5])",
       "invalid length 5, expected fewer elements in array at line 1 column 23"},
      {R"({"ok":true,"x":[1,]})", "expected value at line 1 column 19"},
      {R"({"ok":true,"x":"a)", "EOF while parsing a string at line 1 column 17"},
      {"x", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = read_response(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.want) << c.text;
  }
}

// trim_white_space strips Unicode white space, not just ASCII, from both ends only. A zero-width
// space and an incomplete trailing sequence are kept as they are.
TEST(Utf8Text, TrimWhiteSpaceAndValidity) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"  {\"ok\":true} \n", "{\"ok\":true}"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},   // U+00A0 and U+3000 are white space
      {"\xC2\xA0name two\t", "name two"},  // inner white space stays
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not
      {"\t\r\n ", ""},
      {"x \xC2", "x \xC2"},  // a broken tail is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(orvanite::text::trim_white_space(c.in), c.want);

  EXPECT_TRUE(orvanite::text::is_valid_utf8("plain, é, \xF0\x9F\x98\x80"));
  // Rejected byte sequences, in order: an overlong encoding, a surrogate, a code point above
  // U+10FFFF, a truncated sequence and a byte that never appears in UTF-8.
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xFF"}) {
    EXPECT_FALSE(orvanite::text::is_valid_utf8(bad)) << bad;
  }
  // The expected text is the system's message for EAGAIN plus " (os error N)", and it assumes
  // EAGAIN equals 11.
  EXPECT_EQ(os_error_text(EAGAIN), "Resource temporarily unavailable (os error 11)");
}

// read_first_line returns the first line with its line feed, or everything up to end of stream
// when no line feed comes. An empty stream gives an empty line and no error.
TEST(HelperProtoText, FirstLineOfAStream) {
  struct Case {
    std::string sent;
    // Zero means no limit: the 3 * HELPER_READ_BUFFER line is read whole. With max set to
    // HELPER_READ_BUFFER, HELPER_READ_BUFFER - 1 bytes plus the line feed still fit, but one byte
    // more sets too_long and empties the line.
    size_t max;
    std::string line;
    bool too_long;
    // A line with bytes that are not UTF-8 comes back empty, with invalid_utf8 set.
    bool invalid;
  } cases[] = {
      {"{\"ok\":true}\nmore after the line", 0, "{\"ok\":true}\n", false, false},
      {"no line feed", 0, "no line feed", false, false},
      {"", 0, "", false, false},
      {std::string(HELPER_READ_BUFFER - 1, 'a') + "\n", HELPER_READ_BUFFER,
       std::string(HELPER_READ_BUFFER - 1, 'a') + "\n", false, false},
      {std::string(HELPER_READ_BUFFER, 'a') + "\n", HELPER_READ_BUFFER, "", true, false},
      {std::string(3 * HELPER_READ_BUFFER, 'a') + "\n", 0,
       std::string(3 * HELPER_READ_BUFFER, 'a') + "\n", false, false},
      {"bad \xFF\n", 0, "", false, true},
  };
  for (const auto& c : cases) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The write runs in its own thread because the largest cases can exceed what the socket
    // buffers hold, and a single-threaded write-then-read would block.
    std::thread writer([&] {
      size_t off = 0;
      while (off < c.sent.size()) {
        ssize_t n = ::write(sv[1], c.sent.data() + off, c.sent.size() - off);
        // On a failed or zero write the loop stops, but the close below still runs, so the reader
        // sees end of stream.
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(sv[1]);
    });
    LineRead r = read_first_line(sv[0], c.max);
    ::close(sv[0]);
    // Joined only after the read, so writing and reading overlap.
    writer.join();
    EXPECT_EQ(r.error, 0);
    // Only the first 40 bytes of the input go into failure messages, keeping the large cases
    // readable.
    EXPECT_EQ(r.line, c.line) << c.sent.substr(0, 40);
    EXPECT_EQ(r.too_long, c.too_long) << c.sent.substr(0, 40);
    EXPECT_EQ(r.invalid_utf8, c.invalid) << c.sent.substr(0, 40);
  }
}
