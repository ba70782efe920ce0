#include "config_manager/document.hpp"

#include "config_manager/json_text.hpp"
#include "util/nesting.hpp"
#include "util/scan.hpp"
#include "util/strings.hpp"

#include <yaml-cpp/yaml.h>

#include <cmath>

namespace kestro::config_manager {

using nlohmann::json;

namespace {

// A YAML document may expand aliases without bound; refuse such bombs. A
// settings file holds a few dozen values, so a hundred thousand nodes is far
// beyond any real one, and a bomb is refused before it has cost much memory.
constexpr size_t kMaxNodes = 100000;

// The empty text counts as null, so a plain key with nothing after its colon reads as null. The
// match is by exact spelling: "nULL" stays a string.
bool IsNullWord(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Leaves b untouched when the word is no boolean, so callers may read b only after a true result.
bool ParseBoolWord(const std::string& s, bool& b) {
  if (s == "true" || s == "True" || s == "TRUE") {
    b = true;
    return true;
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    b = false;
    return true;
  }
  return false;
}

// Accepts decimal digits with an optional sign, or unsigned 0x and 0o forms. The result is int64
// where it fits, else uint64, else a double; false means the text is no integer at all.
bool ParseIntWord(const std::string& s, json& out) {
  namespace scan = util::scan;
  // Takes its view by value, so scanning does not consume the caller's. Empty input fails, which
  // is why a lone "-" or a bare "0x" is not an integer.
  auto all = [](std::string_view v, auto pred) {
    if (v.empty()) return false;
    scan::Take(v, pred);
    return v.empty();
  };
  std::string_view signless = s;
  if (!signless.empty() && (signless.front() == '-' || signless.front() == '+')) signless.remove_prefix(1);
  std::string_view prefixed = std::string_view(s).substr(std::min<size_t>(2, s.size()));
  int base = 0;
  std::string digits = s;
  if (all(signless, scan::IsDigit)) {
    // The base is fixed at ten rather than detected by strtoll, so "010" reads as 10 and not as
    // octal 8.
    base = 10;
  } else if (s.rfind("0x", 0) == 0 && all(prefixed, scan::IsHex)) {
    base = 16;
    digits = s.substr(2);
  } else if (s.rfind("0o", 0) == 0 && all(prefixed, [](char c) { return c >= '0' && c <= '7'; })) {
    base = 8;
    digits = s.substr(2);
  } else {
    return false;
  }
  // strtoll sets errno on overflow but never clears it, so a stale value would make a good number
  // look out of range.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(digits.c_str(), &end, base);
  if (errno == 0 && end && *end == '\0') {
    out = static_cast<int64_t>(v);
    return true;
  }
  // Second try for values above the int64 maximum: 18446744073709551615 fails the signed parse but
  // fits here. Negative text is kept out because strtoull would wrap it to a large positive number
  // instead of failing.
  if (digits[0] != '-') {
    errno = 0;
    unsigned long long u = std::strtoull(digits[0] == '+' ? digits.c_str() + 1 : digits.c_str(), &end, base);
    if (errno == 0 && end && *end == '\0') {
      out = static_cast<uint64_t>(u);
      return true;
    }
  }
  // Beyond 64 bits: a floating-point number, as a YAML reader gives it.
  out = std::strtod(s.c_str(), nullptr);
  return true;
}

// Also accepts bare digits such as "42", so a caller that wants integers kept as integers must try
// ParseIntWord first.
bool ParseFloatWord(const std::string& s, json& out) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    out = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // [-+]? (.digits | digits (. digits?)?) ([eE] [-+]? digits)?
  namespace scan = util::scan;
  std::string_view v = s;
  if (!scan::TakeChar(v, '-')) scan::TakeChar(v, '+');
  if (scan::TakeChar(v, '.')) {
    // A leading point needs a digit after it, so "." alone is no number, while "1." passes through
    // the other branch.
    if (scan::Take(v, scan::IsDigit) == 0) return false;
  } else {
    if (scan::Take(v, scan::IsDigit) == 0) return false;
    if (scan::TakeChar(v, '.')) scan::Take(v, scan::IsDigit);
  }
  if (scan::TakeChar(v, 'e') || scan::TakeChar(v, 'E')) {
    if (!scan::TakeChar(v, '-')) scan::TakeChar(v, '+');
    if (scan::Take(v, scan::IsDigit) == 0) return false;
  }
  // Anything left over makes the text a string: "1.2.3" stops after "1.2" and is refused, so a
  // version number stays text.
  if (!v.empty()) return false;
  out = std::strtod(s.c_str(), nullptr);
  return true;
}

// The order matters: integers are tried before floats, since the float parser would take "42" as
// well and turn it into 42.0. What no parser claims stays a string.
json ResolvePlain(const std::string& s) {
  json out;
  bool b;
  if (IsNullWord(s)) return nullptr;
  if (ParseBoolWord(s, b)) return b;
  if (ParseIntWord(s, out)) return out;
  if (ParseFloatWord(s, out)) return out;
  return s;
}

// The length of the UTF-8 sequence at s[i] and its code point; 0 when the
// bytes there are no valid sequence.
size_t Utf8Seq(const std::string& s, size_t i, char32_t& cp) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  // Checks the bound before reading, so a sequence cut off at the end of the text is invalid
  // rather than read past.
  auto cont = [&](size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // Lead bytes C0 and C1 are left out because they could only start overlong forms of ASCII.
  // Example: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    cp = (char32_t(c & 0x1F) << 6) | (at(i + 1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    unsigned char c1 = at(i + 1);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return 0;  // overlong, surrogate
    cp = (char32_t(c & 0x0F) << 12) | (char32_t(c1 & 0x3F) << 6) | (at(i + 2) & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    unsigned char c1 = at(i + 1);
    if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return 0;  // overlong, beyond U+10FFFF
    cp = (char32_t(c & 0x07) << 18) | (char32_t(c1 & 0x3F) << 12) | (char32_t(at(i + 2) & 0x3F) << 6) |
         (at(i + 3) & 0x3F);
    return 4;
  }
  return 0;
}

// Texts of the document tree are valid UTF-8, as a JSON reader's are:
// bytes that are no UTF-8 become U+FFFD when read, and are written as U+FFFD
// should a value set by the program hold any. Written as they were, they
// could even make the file read as UTF-16.
std::string ValidUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = Utf8Seq(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Advances by a single byte, so the next one is tested as a possible start of its own. E2 82
      // followed by "A" becomes two U+FFFD and then the "A", which is not swallowed.
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

// The containers from the document's top down to the node being converted.
// An alias may name a node that contains it; walking into it again would
// never end, so that is refused, as is nesting beyond the common limit.
using Ancestors = std::vector<YAML::Node>;

// On success n is pushed onto above and the caller must pop it once its children are done. On
// error nothing is pushed.
Err Enter(const YAML::Node& n, Ancestors& above) {
  for (const auto& a : above) {
    // Compares node identity, not content, so two equal but separate lists inside each other are
    // no cycle.
    if (a.is(n)) return model::New("yaml: an alias refers to a node that contains it (a recursive alias)");
  }
  if (above.size() >= util::kMaxNesting)
    return model::Errorf("yaml: the document is nested deeper than {} levels", util::kMaxNesting);
  above.push_back(n);
  return nullptr;
}

// Fills out from n, sharing one budget and one ancestor list across the recursion. After an error,
// above keeps its entries, so the whole conversion must be given up, as ParseYAMLDocument does.
Err Convert(const YAML::Node& n, json& out, size_t& budget, Ancestors& above) {
  // The budget counts upward, and an aliased node counts again on each visit: a list of ten
  // scalars referenced ten times costs 10 * 11 = 110 nodes. That is what stops alias expansion.
  if (++budget > kMaxNodes) return model::New("yaml: document is too large (too many nodes)");
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      out = nullptr;
      return nullptr;
    case YAML::NodeType::Scalar: {
      const std::string& tag = n.Tag();
      const std::string s = ValidUtf8(n.Scalar());
      // yaml-cpp gives quoted scalars the tag "!", so a quoted "true" or "8080" stays a string and
      // skips ResolvePlain.
      if (tag == "!" || tag == "tag:yaml.org,2002:str") {
        out = s;
      } else if (tag == "tag:yaml.org,2002:int") {
        if (!ParseIntWord(s, out)) return model::Errorf("yaml: cannot decode !!str `{}` as a !!int", s);
      } else if (tag == "tag:yaml.org,2002:float") {
        // The integer parser is the fallback for forms the float syntax lacks, such as 0x10, which
        // the next step turns from 16 into 16.0.
        if (!ParseFloatWord(s, out) && !ParseIntWord(s, out))
          return model::Errorf("yaml: cannot decode !!str `{}` as a !!float", s);
        if (out.is_number_integer()) out = out.get<double>();
      } else if (tag == "tag:yaml.org,2002:bool") {
        bool b;
        if (!ParseBoolWord(s, b)) return model::Errorf("yaml: cannot decode !!str `{}` as a !!bool", s);
        out = b;
      } else if (tag == "tag:yaml.org,2002:null") {
        out = nullptr;
      } else {
        out = ResolvePlain(s);
      }
      return nullptr;
    }
    case YAML::NodeType::Sequence: {
      if (Err e = Enter(n, above)) return e;
      out = json::array();
      for (const auto& item : n) {
        json v;
        if (Err e = Convert(item, v, budget, above)) return e;
        out.push_back(std::move(v));
      }
      // Popping here lets a later sibling alias the same node; only a node still open above the
      // current one is a cycle.
      above.pop_back();
      return nullptr;
    }
    case YAML::NodeType::Map: {
      if (Err e = Enter(n, above)) return e;
      out = json::object();
      for (const auto& kv : n) {
        std::string key;
        if (kv.first.IsScalar()) {
          key = ValidUtf8(kv.first.Scalar());
        } else if (kv.first.IsNull()) {
          // A null key takes the text "null", so it shares a slot with a key spelled that way.
          key = "null";
        } else {
          return model::New("yaml: invalid map key: only scalar keys are supported");
        }
        json v;
        if (Err e = Convert(kv.second, v, budget, above)) return e;
        // Assignment means a later entry with the same key text replaces an earlier one.
        out[key] = std::move(v);
      }
      above.pop_back();
      return nullptr;
    }
  }
  out = nullptr;
  return nullptr;
}

// When two keys differ only in case, the one visited last wins. Objects iterate in byte order and
// capitals sort first, so "port" beats "Port" wherever they stood in the file.
json LowerTopKeys(const json& in) {
  json out = json::object();
  for (auto it = in.begin(); it != in.end(); ++it) out[util::AsciiLower(it.key())] = it.value();
  return out;
}

std::string KindOf(const YAML::Node& n) { return n.Type() == YAML::NodeType::Sequence ? "a list" : "a single value"; }

}  // namespace

Result<json> ParseYAMLDocument(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Fail(model::Errorf("While parsing config: yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return Fail(model::Errorf("While parsing config: yaml: {}", e.what()));
  }
  // An empty file, or one with nothing but comments, is valid and gives no settings instead of an
  // error.
  if (!root.IsDefined() || root.IsNull()) return json::object();
  if (!root.IsMap()) {
    return Fail(model::Errorf("While parsing config: yaml: the document must be a mapping of keys to values, got {}",
                              KindOf(root)));
  }
  json tree;
  size_t budget = 0;
  Ancestors above;
  try {
    if (Err e = Convert(root, tree, budget, above)) return Fail(model::Wrapf(e, "While parsing config: {}", e));
  } catch (const std::exception& e) {
    return Fail(model::Errorf("While parsing config: yaml: {}", e.what()));
  }
  return LowerTopKeys(tree);
}

Result<json> ParseJSONDocument(const std::string& text) {
  // Numbers keep their text where a double would change it (json_text.hpp).
  auto parsed = ParseJSONKeepingNumbers(text);
  if (!parsed) return Fail(model::Wrapf(parsed.error(), "While parsing config: {}", parsed.error()));
  const json& tree = *parsed;
  // Anything but an object is refused, a bare null included, whereas the YAML reader takes null as
  // an empty document.
  if (!tree.is_object()) return Fail(model::New("While parsing config: the document must be a JSON object"));
  return LowerTopKeys(tree);
}

bool YAMLPlainIsNonString(const std::string& s) {
  json v = ResolvePlain(s);
  if (!v.is_string()) return true;
  // Words that older YAML readers take for booleans.
  static const char* words[] = {"y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no",
                                "No", "NO", "on",  "On",  "ON",  "off", "Off", "OFF"};
  for (const char* w : words) {
    if (s == w) return true;
  }
  return false;
}

namespace {

// Code points a YAML reader does not take as plain text: C1 controls, the
// line breaks NEL, LS and PS, the byte order mark and the non-characters.
bool SpecialCodePoint(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF;
}

// Errs on the side of quoting: any leading indicator character is enough, even where YAML would
// allow it plain, as in "-a".
bool NeedsQuotes(const std::string& s) {
  if (s.empty()) return true;
  if (YAMLPlainIsNonString(s)) return true;
  static const std::string indicators = "-?:,[]{}#&*!|>'\"%@`";
  if (indicators.find(s[0]) != std::string::npos) return true;
  // A reader strips blanks around a plain scalar, so they would be lost without quotes.
  if (s.front() == ' ' || s.back() == ' ' || s.front() == '\t' || s.back() == '\t') return true;
  // A colon followed by a space would start a mapping and a space before # a comment. "a:b" and
  // "a#b" hold neither and can stay plain.
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) return true;
  if (s.back() == ':') return true;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = Utf8Seq(s, i, cp);
    if (n == 0 || cp < 0x20 || cp == 0x7f || SpecialCodePoint(cp)) return true;
    i += n;
  }
  return false;
}

// A double-quoted scalar of valid UTF-8 text.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = Utf8Seq(s, i, cp);
    const bool stray = n == 0;  // callers pass valid text; never emit a stray byte anyway
    if (stray) {
      n = 1;
      cp = 0xFFFD;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (cp < 0x20 || cp == 0x7f) {
          out += fmt::format("\\x{:02X}", static_cast<unsigned>(cp));
        } else if (SpecialCodePoint(cp)) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
        } else if (stray) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(s, i, n);
        }
    }
    i += n;
  }
  return out + "\"";
}

// Takes scalars only: an object or array would reach get_ref and throw, so Emit deals with
// containers first.
std::string Scalar(const json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // JSON has no form for NaN or infinity and dump would print null, so the YAML words that
    // ParseFloatWord reads back are written instead.
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
    return v.dump();
  }
  std::string s = ValidUtf8(v.get_ref<const std::string&>());
  return NeedsQuotes(s) ? Quote(s) : s;
}

// Quotes keys by the same rules as values, so a key "8080" is written in quotes.
std::string KeyText(const std::string& key) {
  std::string k = ValidUtf8(key);
  return NeedsQuotes(k) ? Quote(k) : k;
}

// Declared ahead because Emit and EmitMapBody call each other.
void Emit(const json& v, int indent, std::string& out);

// Writes each member on lines that end in a newline, with nested containers four columns deeper:
// {"a":{"b":1}} gives "a:", then "b: 1" after four spaces.
void EmitMapBody(const json& m, int indent, std::string& out) {
  std::string pad(indent, ' ');
  for (auto it = m.begin(); it != m.end(); ++it) {
    const json& val = it.value();
    std::string key = KeyText(it.key());
    // A YAML reader takes a key on the value's line only up to 1024
    // characters; a longer one is written as an explicit key on its own line.
    if (key.size() > 1000) {
      out += pad + "? " + key + "\n" + pad + ":";
    } else {
      out += pad + key + ":";
    }
    // Empty containers skip these branches, since they are written inline as {} or [] on the key's
    // line.
    if (val.is_object() && !val.empty()) {
      out += "\n";
      EmitMapBody(val, indent + 4, out);
    } else if (val.is_array() && !val.empty()) {
      out += "\n";
      Emit(val, indent + 4, out);
    } else {
      out += " ";
      Emit(val, indent, out);
      out += "\n";
    }
  }
}

// Scalars and empty containers are written without a line end, which the caller adds; a non-empty
// container ends its own last line. A caller that mixes these up gets blank or joined lines.
void Emit(const json& v, int indent, std::string& out) {
  std::string pad(indent, ' ');
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    EmitMapBody(v, indent, out);
    return;
  }
  if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    for (const auto& item : v) {
      out += pad + "-";
      if (item.is_object() && !item.empty()) {
        // First member on the dash line, the rest aligned under it.
        std::string body;
        EmitMapBody(item, indent + 2, body);
        // Drops the padding of the first line only, as the dash and space already fill it. At
        // indent 4 the body starts with six spaces; "    - " is six wide too, so the members line
        // up.
        out += " " + body.substr(indent + 2);
      } else if (item.is_array() && !item.empty()) {
        out += "\n";
        // A nested list starts on the line below its parent's dash, four columns deeper.
        Emit(item, indent + 4, out);
      } else {
        out += " ";
        Emit(item, indent, out);
        out += "\n";
      }
    }
    return;
  }
  out += Scalar(v);
}

json ToSorted(const json& v) { return v; }

}  // namespace

std::string EmitYAML(const json& doc) {
  // An empty tree still gives a valid mapping that ParseYAMLDocument reads back as no settings. A
  // tree that is no object is written the same way.
  if (!doc.is_object() || doc.empty()) return "{}\n";
  std::string out;
  EmitMapBody(ToSorted(doc), 0, out);
  return out;
}

// Expects finished JSON text, where these three characters can occur only inside strings. A JSON
// reader decodes the escapes to the same characters, so the data does not change.
std::string EscapeHTMLInJSON(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Unlike LowerTopKeys, reaches objects at every depth, including those inside arrays. String
// values keep their case, and of keys that become equal the last visited wins.
json LowerKeysDeep(const json& v) {
  if (v.is_object()) {
    json out = json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[util::AsciiLower(it.key())] = LowerKeysDeep(it.value());
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& item : v) out.push_back(LowerKeysDeep(item));
    return out;
  }
  return v;
}

}  // namespace kestro::config_manager
