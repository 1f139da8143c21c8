/*
 * Encodes helper requests and responses as one-line JSON objects and decodes them from text, in
 * either keyed (object) or positional (array) form. read_request_value reads the command and keeps
 * the other members as Content; variant_from then builds the Request from them.
 * read_response_value reads fields straight into a Response. Errors travel as ReadError through
 * r.close_after and r.place, and read_request and read_response turn them into error text.
 */
#include "platform/macos/helper_proto.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "json_codec.h"
#include "platform/macos/helper_text_reader.h"

namespace orvanite::platform::macos {

namespace json = orvanite::json;
using helper_text::complaint;
using helper_text::Content;
using helper_text::describe;
using helper_text::Member;
using helper_text::ReadError;
using helper_text::TextReader;

namespace {

// The value of "cmd" (or the first element of the positional form).
size_t parse_cmd(TextReader& r) {
  // The name's index in CMD_NAMES is what variant_from switches on, so the two must stay in the
  // same order.
  std::string s = r.parse_string_value("variant identifier");
  for (size_t k = 0; k < Request::CMD_NAMES.size(); ++k) {
    if (Request::CMD_NAMES[k] == s) return k;
  }
  throw r.error(json::unknown_variant(s, Request::CMD_NAMES));
}

// --- the members of a variant, from the value kept as written ---------------

uint32_t member_u32(const Content& c) {
  // Only a number is accepted; range and integer checks are left to number_to, whose message
  // becomes the complaint.
  if (c.kind != Content::Kind::Number) throw complaint(json::invalid_type(describe(c), "u32"));
  uint32_t v = 0;
  std::string err;
  if (!json::number_to(c.num, v, err)) throw complaint(std::move(err));
  return v;
}

HelperFanMode mode_named(std::string_view s) {
  for (size_t k = 0; k < HELPER_FAN_MODE_NAMES.size(); ++k) {
    if (HELPER_FAN_MODE_NAMES[k] == s) return static_cast<HelperFanMode>(k);
  }
  throw complaint(json::unknown_variant(s, HELPER_FAN_MODE_NAMES));
}

HelperFanMode member_mode(const Content& c) {
  // A mode is a bare name string or a one-key map from the name to null; any other shape is
  // rejected.
  if (c.kind == Content::Kind::String) return mode_named(c.str);
  if (c.kind == Content::Kind::Map) {
    if (c.map.size() != 1) throw complaint(std::string(json::NOT_A_SINGLE_KEY_MAP));
    HelperFanMode m = mode_named(c.map.front().key);
    const Content& v = c.map.front().value;
    if (v.kind != Content::Kind::Null) throw complaint(json::invalid_type(describe(v), "unit"));
    return m;
  }
  throw complaint(json::invalid_type(describe(c), "string or map"));
}

// A two-member variant from its keyed or positional form.
template <class A, class B>
std::pair<A, B> two_members(const Content& rest, std::string_view variant, std::string_view key_a,
                            A (*read_a)(const Content&), std::string_view key_b,
                            B (*read_b)(const Content&)) {
  // Elements are read in order, so a bad first element is reported before a short length. []
  // reports length 0, one element length 1, and more than two the full count.
  if (rest.kind == Content::Kind::Seq) {
    const auto& e = rest.seq;
    const std::string expected = fmt::format("struct variant Request::{} with 2 elements", variant);
    if (e.empty()) throw complaint(json::invalid_length(0, expected));
    A a = read_a(e[0]);
    if (e.size() < 2) throw complaint(json::invalid_length(1, expected));
    B b = read_b(e[1]);
    if (e.size() > 2) throw complaint(json::too_many_elements(e.size()));
    return {a, b};
  }
  std::optional<A> a;
  std::optional<B> b;
  // Keys other than the two are ignored, and a repeated key is rejected even if both values agree.
  for (const auto& [key, value] : rest.map) {
    if (key == key_a) {
      if (a) throw complaint(json::duplicate_field(key_a));
      a = read_a(value);
    } else if (key == key_b) {
      if (b) throw complaint(json::duplicate_field(key_b));
      b = read_b(value);
    }
  }
  if (!a) throw complaint(json::missing_field(key_a));
  if (!b) throw complaint(json::missing_field(key_b));
  return {*a, *b};
}

// Cases follow CMD_NAMES indices; every index past 4 yields RestoreAllAuto. Members in rest are
// ignored for commands that take none.
Request variant_from(size_t cmd, const Content& rest) {
  switch (cmd) {
    case 0: return Request::Ping{};
    case 1: return Request::Heartbeat{};
    case 2: return Request::Status{};
    case 3: {
      auto [id, mode] = two_members<uint32_t, HelperFanMode>(rest, "SetMode", "id", member_u32,
                                                             "mode", member_mode);
      return Request::SetMode{id, mode};
    }
    case 4: {
      auto [id, rpm] = two_members<uint32_t, uint32_t>(rest, "SetTarget", "id", member_u32, "rpm",
                                                       member_u32);
      return Request::SetTarget{id, rpm};
    }
    default: return Request::RestoreAllAuto{};
  }
}

Request read_request_value(TextReader& r) {
  // End of input before any value is an EOF error.
  auto p = r.skip_ws();
  if (!p) throw r.peek_error(helper_text::EOF_VALUE);
  std::optional<size_t> cmd;
  Content rest;
  try {
    if (*p == '{') {
      {
        // The inner block ends the Depth guard before end_map reads the closing brace.
        TextReader::Depth depth(r);
        r.eat();
        rest.kind = Content::Kind::Map;
        try {
          bool first = true;
          while (auto key = r.next_key(first)) {
            // cmd may come anywhere among the members. The others are kept as written, because
            // which of them matter is known only once cmd is read.
            if (*key == "cmd") {
              if (cmd) throw complaint(json::duplicate_field("cmd"));
              r.parse_colon();
              cmd = parse_cmd(r);
            } else {
              r.parse_colon();
              rest.map.push_back(Member{std::move(*key), r.parse_any()});
            }
          }
          if (!cmd) throw complaint(json::missing_field("cmd"));
        } catch (ReadError& e) {
          // The error goes to close_after with end_map, then is rethrown unchanged to the outer
          // handler.
          r.close_after(e, [&r] { r.end_map(); });
          throw;
        }
      }
      r.end_map();
    } else if (*p == '[') {
      {
        TextReader::Depth depth(r);
        r.eat();
        rest.kind = Content::Kind::Seq;
        try {
          bool first = true;
          // In the array form the first element is the command and the rest are its members in
          // order, e.g. a set-target command followed by 1 and 2000 gives id 1, rpm 2000.
          if (!r.next_element(first)) throw complaint(json::missing_field("cmd"));
          cmd = parse_cmd(r);
          while (r.next_element(first)) rest.seq.push_back(r.parse_any());
        } catch (ReadError& e) {
          r.close_after(e, [&r] { r.end_seq(); });
          throw;
        }
      }
      r.end_seq();
    } else {
      // The scalar is parsed first so the complaint can describe what was found.
      Content scalar = r.parse_any();
      throw complaint(json::invalid_type(describe(scalar), "internally tagged enum Request"));
    }
  } catch (ReadError& e) {
    // Every ReadError from either form is passed to r.place before it leaves.
    r.place(e);
    throw;
  }
  // cmd is set here, since both branches throw without it.
  return variant_from(*cmd, rest);
}

Response read_response_value(TextReader& r) {
  auto p = r.skip_ws();
  if (!p) throw r.peek_error(helper_text::EOF_VALUE);
  Response out;
  static constexpr std::string_view EXPECTED_LENGTH = "struct Response with 4 elements";
  try {
    if (*p == '{') {
      {
        TextReader::Depth depth(r);
        r.eat();
        try {
          // Unknown keys have their values skipped, so extra fields are tolerated. Only ok is
          // required; the other three stay empty when absent.
          static constexpr std::array<std::string_view, 4> KEYS{"ok", "error", "root", "pong"};
          std::array<bool, 4> seen{};
          bool first = true;
          while (auto key = r.next_key(first)) {
            const auto it = std::find(KEYS.begin(), KEYS.end(), *key);
            if (it == KEYS.end()) {
              r.parse_colon();
              r.skip_value();
              continue;
            }
            const size_t f = static_cast<size_t>(it - KEYS.begin());
            if (seen[f]) throw complaint(json::duplicate_field(*key));
            seen[f] = true;
            r.parse_colon();
            switch (f) {
              case 0: out.ok = r.parse_bool(); break;
              case 1: out.error = r.parse_optional_string(); break;
              case 2: out.root = r.parse_optional_bool(); break;
              default: out.pong = r.parse_optional_bool(); break;
            }
          }
          if (!seen[0]) throw complaint(json::missing_field("ok"));
        } catch (ReadError& e) {
          r.close_after(e, [&r] { r.end_map(); });
          throw;
        }
      }
      r.end_map();
    } else if (*p == '[') {
      {
        TextReader::Depth depth(r);
        r.eat();
        try {
          bool first = true;
          // All four elements are required, in the order ok, error, root, pong; a short array
          // reports how many it had.
          if (!r.next_element(first)) throw complaint(json::invalid_length(0, EXPECTED_LENGTH));
          out.ok = r.parse_bool();
          if (!r.next_element(first)) throw complaint(json::invalid_length(1, EXPECTED_LENGTH));
          out.error = r.parse_optional_string();
          if (!r.next_element(first)) throw complaint(json::invalid_length(2, EXPECTED_LENGTH));
          out.root = r.parse_optional_bool();
          if (!r.next_element(first)) throw complaint(json::invalid_length(3, EXPECTED_LENGTH));
          out.pong = r.parse_optional_bool();
          size_t total = 4;
          // Extra elements are still skipped one by one so the complaint gives the full length,
          // e.g. six elements report 6.
          while (r.next_element(first)) {
            r.skip_value();
            ++total;
          }
          if (total > 4) throw complaint(json::too_many_elements(total));
        } catch (ReadError& e) {
          r.close_after(e, [&r] { r.end_seq(); });
          throw;
        }
      }
      r.end_seq();
    } else {
      throw r.invalid_type_here("struct Response");
    }
  } catch (ReadError& e) {
    r.place(e);
    throw;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writers.

void write_request(std::string& out, const Request& request) {
  // cmd comes first, and only SetMode and SetTarget add members, in the keyed form
  // read_request_value accepts.
  out += "{\"cmd\":";
  json::write_string(out, request.cmd());
  if (const auto* m = std::get_if<Request::SetMode>(&request.value)) {
    out += ",\"id\":";
    json::write_u64(out, m->id);
    out += ",\"mode\":";
    // The mode is written by the name at its enum index, the reverse of mode_named.
    json::write_string(out, HELPER_FAN_MODE_NAMES[static_cast<size_t>(m->mode)]);
  } else if (const auto* t = std::get_if<Request::SetTarget>(&request.value)) {
    out += ",\"id\":";
    json::write_u64(out, t->id);
    out += ",\"rpm\":";
    json::write_u64(out, t->rpm);
  }
  out += '}';
}

void write_response(std::string& out, const Response& response) {
  out += "{\"ok\":";
  json::write_bool(out, response.ok);
  // Unset optional fields are left out, and the reader maps their absence back to empty optionals.
  if (response.error) {
    out += ",\"error\":";
    json::write_string(out, *response.error);
  }
  if (response.root) {
    out += ",\"root\":";
    json::write_bool(out, *response.root);
  }
  if (response.pong) {
    out += ",\"pong\":";
    json::write_bool(out, *response.pong);
  }
  out += '}';
}

std::string request_text(const Request& request) {
  std::string out;
  write_request(out, request);
  return out;
}

std::string response_text(const Response& response) {
  std::string out;
  write_response(out, response);
  return out;
}

// ---------------------------------------------------------------------------
// Readers.

Result<Request> read_request(std::string_view text) {
  TextReader reader(text);
  try {
    Request request = read_request_value(reader);
    // reader.end() runs after the value, and a ReadError it throws also becomes the error text.
    reader.end();
    return request;
  } catch (const ReadError& e) {
    return err(e.text());
  }
}

Result<Response> read_response(std::string_view text) {
  TextReader reader(text);
  try {
    Response response = read_response_value(reader);
    reader.end();
    return response;
  } catch (const ReadError& e) {
    return err(e.text());
  }
}

}  // namespace orvanite::platform::macos
