#include "config_manager/json_text.hpp"

#include <cmath>
#include <vector>

namespace kestro::config_manager {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Nesting deeper than this is refused: the writer and the value tree recurse.
constexpr size_t kMaxDepth = 10000;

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
  bool number_float(json::number_float_t d, const std::string& text) {
    if (json(d).dump() == text) return put(d);
    return put(MakeRawNumber(text));
  }
  bool string(std::string& s) { return put(std::move(s)); }
  bool binary(json::binary_t& b) { return put(json::binary(std::move(b))); }
  bool start_object(std::size_t) {
    json* v = put(json::object());
    if (!v) return false;
    stack_.push_back(v);
    return stack_.size() <= kMaxDepth || tooDeep();
  }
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
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  const std::string& Error() const { return error_; }

 private:
  bool tooDeep() {
    error_ = "exceeded max depth";
    return false;
  }

  // Returns the stored value's address (never null; the bool conversion of a
  // pointer lets the event handlers return it directly).
  template <typename V>
  json* put(V&& v) {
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
  std::vector<json*> stack_;
  json* key_ = nullptr;
  std::string error_;
};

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

json MakeRawNumber(const std::string& text) {
  return json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kRawNumberSubtype);
}

Err ParseJSONKeepingNumbers(const std::string& text, json& out) {
  json root;
  KeepingNumbers sax(root);
  bool ok = false;
  try {
    ok = json::sax_parse(text, &sax);
  } catch (const std::exception& e) {
    return model::New(e.what());
  }
  if (!ok) return model::New(sax.Error().empty() ? "invalid JSON text" : sax.Error());
  out = std::move(root);
  return nullptr;
}

Err DumpJSON(const json& v, int indent, std::string& out) {
  std::string text;
  if (Err e = Dump(v, indent, 0, text)) return e;
  out = std::move(text);
  return nullptr;
}

Err DumpJSON(const ordered_json& v, int indent, std::string& out) {
  std::string text;
  if (Err e = Dump(v, indent, 0, text)) return e;
  out = std::move(text);
  return nullptr;
}

}  // namespace kestro::config_manager
