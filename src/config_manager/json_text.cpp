/*
 * Parses JSON text into nlohmann value trees and writes trees back without changing how a number
 * was spelled. One parse path feeds the parser's events to a handler that builds the tree itself
 * and swaps a number that would reprint differently for a tagged binary value; the other is
 * nlohmann's own parse behind a nesting check. The writer is one recursive template for sorted and
 * ordered trees, needed because nlohmann's dump() would print the tagged values as objects of
 * bytes. Both parse paths word their syntax errors through the same function and refuse the same
 * depth.
 */
#include "config_manager/json_text.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "util/nesting.hpp"

namespace kestro::config_manager {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Nesting deeper than this is refused: the writer and the value tree recurse.
constexpr size_t kMaxDepth = util::kMaxNesting;

std::string TooDeepText() { return fmt::format("invalid JSON: nested deeper than {} levels", kMaxDepth); }

// The order of the tests matters: get_binary() throws on a value that is not binary, and subtype()
// only means something once has_subtype() holds.
template <typename J>
bool IsRaw(const J& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kRawNumberSubtype;
}

// Builds the value tree, like nlohmann's own DOM builder, but keeps the text
// of numbers that a double would not reproduce.
class KeepingNumbers {
 public:
  explicit KeepingNumbers(json& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool b) { return put(b); }
  bool number_integer(json::number_integer_t n) { return put(n); }
  bool number_unsigned(json::number_unsigned_t n) { return put(n); }
  // The parser also sends integers beyond 64 bits here. The test is a trial reprint: "1.5" prints
  // as 1.5 and stays a double, while "1.50" prints as 1.5 too, differs from its text and is kept
  // raw.
  bool number_float(json::number_float_t d, const std::string& text) {
    if (json(d).dump() == text) return put(d);
    return put(MakeRawNumber(text));
  }
  bool string(std::string& s) { return put(std::move(s)); }
  bool binary(json::binary_t& b) { return put(json::binary(std::move(b))); }
  // The depth is checked after the push, so exactly kMaxDepth open containers are accepted and the
  // next one stops the parse. Returning false ends sax_parse without a parse_error call, hence the
  // separate tooDeep_ flag.
  bool start_object(std::size_t) {
    json* v = put(json::object());
    if (!v) return false;
    stack_.push_back(v);
    return stack_.size() <= kMaxDepth || tooDeep();
  }
  // operator[] creates the member as null or finds the existing one, so a repeated key overwrites
  // its earlier value: the last one wins.
  bool key(std::string& k) {
    key_ = &(*stack_.back())[k];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    json* v = put(json::array());
    if (!v) return false;
    stack_.push_back(v);
    return stack_.size() <= kMaxDepth || tooDeep();
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // Only the position is kept here; Error() builds the message later, when it is given the whole
  // text to find the line and the word.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    position_ = position;
    failed_ = true;
    return false;
  }

  // Empty when the text parsed; otherwise a text for the user.
  std::string Error(std::string_view text) const {
    if (tooDeep_) return TooDeepText();
    if (failed_) return JSONSyntaxError(text, position_);
    return "";
  }

 private:
  bool tooDeep() {
    tooDeep_ = true;
    return false;
  }

  // Returns the stored value's address (never null; the bool conversion of a
  // pointer lets the event handlers return it directly).
  template <typename V>
  json* put(V&& v) {
    // With no container open this is the top-level value, which may be a scalar as well as an
    // object or array.
    if (stack_.empty()) {
      root_ = json(std::forward<V>(v));
      return &root_;
    }
    json* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(json(std::forward<V>(v)));
      return &parent->back();
    }
    *key_ = json(std::forward<V>(v));
    return key_;
  }

  json& root_;
  // The open containers, innermost last. The pointers stay valid because only the innermost
  // container grows: an array cannot reallocate while one of its elements is still open.
  std::vector<json*> stack_;
  // The slot the next value fills when the innermost container is an object. It is stale after a
  // nested container closes, but key() sets it again before the next member's value arrives.
  json* key_ = nullptr;
  bool failed_ = false, tooDeep_ = false;
  std::size_t position_ = 0;
};

// Appends v to out, where level is the depth of v itself. With indent 4 the members of the top
// object start after 4 spaces, those one level down after 8, and each closing bracket returns to
// its container's own level. On an error out holds partial text, which DumpJSON drops.
template <typename J>
Err Dump(const J& v, int indent, int level, std::string& out) {
  auto newline = [&](int lvl) {
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(indent) * static_cast<size_t>(lvl), ' ');
  };
  const char* colon = indent < 0 ? ":" : ": ";
  switch (v.type()) {
    case J::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return nullptr;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(level + 1);
        // Keys go through the same replacing dump as text values, so invalid UTF-8 in a key does
        // not throw.
        out += J(it.key()).dump(-1, ' ', false, J::error_handler_t::replace);
        out += colon;
        if (Err e = Dump(it.value(), indent, level + 1, out)) return e;
      }
      newline(level);
      out.push_back('}');
      return nullptr;
    }
    case J::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return nullptr;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(level + 1);
        if (Err e = Dump(item, indent, level + 1, out)) return e;
      }
      newline(level);
      out.push_back(']');
      return nullptr;
    }
    case J::value_t::binary: {
      if (IsRaw(v)) {
        const auto& b = v.get_binary();
        out.append(b.begin(), b.end());
        return nullptr;
      }
      return model::New("json: unsupported type: binary value");
    }
    case J::value_t::number_float: {
      double d = v.template get<double>();
      // Checked by hand because nlohmann's dump() would quietly write NaN and infinity as null.
      if (!std::isfinite(d)) return model::Errorf("json: unsupported value: {}", d);
      out += v.dump();
      return nullptr;
    }
    default:
      out += v.dump(-1, ' ', false, J::error_handler_t::replace);
      return nullptr;
  }
}

}  // namespace

bool IsRawNumber(const json& v) { return IsRaw(v); }
bool IsRawNumber(const ordered_json& v) { return IsRaw(v); }

std::string RawNumberText(const json& v) {
  if (!IsRaw(v)) return "";
  const auto& b = v.get_binary();
  return std::string(b.begin(), b.end());
}

// The text is not checked, and DumpJSON copies it verbatim, so the caller must pass a well-formed
// JSON number.
json MakeRawNumber(const std::string& text) {
  return json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kRawNumberSubtype);
}

std::string JSONSyntaxError(std::string_view text, std::size_t position) {
  // The parser counts the characters it has read, the one it stopped at
  // included.
  size_t at = position > 0 ? position - 1 : 0;
  if (at >= text.size()) return "invalid JSON: the text ends too early";
  // The parser stops inside a word (a key without quotes, a misspelt true):
  // the whole word is what the user wrote wrong.
  auto wordChar = [&](size_t i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  size_t from = at, to = at;
  while (from > 0 && wordChar(from - 1)) --from;
  while (to < text.size() && wordChar(to)) ++to;
  // A word of one character, or none, gives nothing better to show, so the message falls back to
  // the exact byte the parser stopped at.
  if (to - from < 2) from = at;
  size_t line = 1, lineStart = 0;
  for (size_t i = 0; i < from; ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  std::string shown;
  if (to - from >= 2) {
    shown = fmt::format("'{}'", text.substr(from, std::min<size_t>(to - from, 40)));
  } else {
    unsigned char c = static_cast<unsigned char>(text[at]);
    // Bytes outside printable ASCII are shown in hex, since a single byte of a UTF-8 sequence
    // would make the message itself invalid text.
    shown = c >= 0x20 && c < 0x7f ? fmt::format("'{}'", static_cast<char>(c)) : fmt::format("byte 0x{:02x}", c);
  }
  return fmt::format("invalid JSON at line {}, column {}: unexpected {}", line, from - lineStart + 1, shown);
}

Result<json> ParseJSONKeepingNumbers(const std::string& text) {
  json root;
  KeepingNumbers sax(root);
  bool ok = false;
  try {
    ok = json::sax_parse(text, &sax);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    std::string why = sax.Error(text);
    // The reason is empty when an exception ended the parse before the handler had noted a cause.
    return Fail(model::New(why.empty() ? "invalid JSON" : why));
  }
  return root;
}

Result<json> ParseJSONText(std::string_view text) {
  // The parser itself does not recurse, but copies and writes of its result do.
  if (!util::JSONNestingWithin(text)) return Fail(model::New(TooDeepText()));
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    // Other exceptions, such as the one for a number too large for a double, carry no position and
    // get the bare message below.
    return Fail(model::New(JSONSyntaxError(text, e.byte)));
  } catch (const std::exception&) {
    return Fail(model::New("invalid JSON"));
  }
}

Result<std::string> DumpJSON(const json& v, int indent) {
  std::string text;
  if (Err e = Dump(v, indent, 0, text)) return Fail(e);
  return text;
}

Result<std::string> DumpJSON(const ordered_json& v, int indent) {
  std::string text;
  if (Err e = Dump(v, indent, 0, text)) return Fail(e);
  return text;
}

}  // namespace kestro::config_manager
