#include "config_manager/kestro_config.hpp"

#include <filesystem>

#include "config_manager/config_manager.hpp"
#include "config_manager/document.hpp"
#include "config_manager/json_text.hpp"
#include "helpers/helpers.hpp"
#include "util/strings.hpp"

namespace kestro::config_manager {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// What a member holds, in the words of a JSON file.
std::string KindName(const json& v) {
  if (v.is_object()) return "an object";
  if (v.is_array()) return "an array";
  if (v.is_string()) return "a text";
  if (v.is_boolean()) return "true or false";
  if (v.is_null()) return "null";
  // Raw numbers are binary values to nlohmann and would fail is_number(), so they are named by
  // falling through to here.
  return "a number";
}

// Finds a member by name without regard to letter case; an exact match wins.
const json* Member(const json& obj, const std::string& name) {
  // Only the stored key is folded, so name must be given in lower case. Without an exact match the
  // first key in the map's sorted order wins: of "NAME" and "Name" that is "NAME". The returned
  // pointer points into obj and lives no longer than it.
  auto exact = obj.find(name);
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (util::AsciiLower(it.key()) == name) return &it.value();
  }
  return nullptr;
}

class Decoder {
 public:
  std::vector<std::string> errs;

  // Texts are taken leniently: numbers and booleans become their text.
  void Text(const json& obj, const std::string& key, const std::string& path, std::string& out) {
    const json* v = Member(obj, key);
    if (!v || v->is_null()) return;
    if (v->is_string()) {
      out = v->get<std::string>();
    } else if (v->is_boolean()) {
      // One character assigned as such: GCC 12 warns (-Wstringop-overflow, a
      // false positive) when it inlines the assignment of either literal.
      out.assign(1, v->get<bool>() ? '1' : '0');
    } else if (v->is_number_integer()) {
      out = std::to_string(v->get<int64_t>());
    } else if (v->is_number_unsigned()) {
      out = std::to_string(v->get<uint64_t>());
    } else if (v->is_number_float()) {
      out = fmt::format("{}", v->get<double>());
    } else if (IsRawNumber(*v)) {
      out = RawNumberText(*v);
    } else {
      errs.push_back(fmt::format("{}: expected a text, got {}", path, KindName(*v)));
    }
  }

  // Returns the member when it is an object; null when it is missing or null.
  const json* Object(const json& obj, const std::string& key, const std::string& path) {
    const json* v = Member(obj, key);
    if (!v || v->is_null()) return nullptr;
    // A wrong kind is recorded and then treated like a missing member, so callers need only the
    // null test.
    if (!v->is_object()) {
      errs.push_back(fmt::format("{}: expected an object, got {}", path, KindName(*v)));
      return nullptr;
    }
    return v;
  }

  // Decodes the entries in order, with 0-based indexes in the error paths. A skipped entry never
  // shifts the result unnoticed, because its recorded error makes the whole decode fail.
  void Packages(const json& obj, std::vector<Package>& out) {
    const json* v = Member(obj, "packages");
    if (!v || v->is_null()) return;
    // A single entry written without the list brackets still reads as a list.
    json list = v->is_array() ? *v : json::array({*v});
    for (size_t i = 0; i < list.size(); ++i) {
      const json& item = list[i];
      std::string path = fmt::format("packages[{}]", i);
      Package p;
      // A null entry becomes an empty package, which keeps the positions intact. IsValid() then
      // refuses it by its 1-based number: [null] is reported as package #1.
      if (item.is_null()) {
        out.push_back(std::move(p));
        continue;
      }
      if (!item.is_object()) {
        errs.push_back(fmt::format("{}: expected an object, got {}", path, KindName(item)));
        continue;
      }
      Text(item, "path", path + ".path", p.Path);
      Text(item, "name", path + ".name", p.Name);
      Text(item, "version", path + ".version", p.Version);
      // The object is copied, as list dies with this call. Its members are not looked at, and
      // Properties stays unset when the member is missing or null.
      if (const json* props = Object(item, "properties", path + ".properties")) p.Properties = *props;
      out.push_back(std::move(p));
    }
  }
};

// The source map is sorted, so the properties are written by name and not in the order they had in
// the file.
ordered_json Ordered(const json& v) { return ordered_json(v); }

}  // namespace

Result<KestroConfig> DecodeKestroConfig(const json& doc) {
  KestroConfig cfg;
  Decoder d;
  // Must come before the first lookup, since Member() iterates over keys, which only an object
  // has.
  if (!doc.is_object()) return Fail(model::Errorf("the manifest must be a JSON object, got {}", KindName(doc)));
  d.Text(doc, "author", "author", cfg.Author);
  d.Text(doc, "name", "name", cfg.Name);
  d.Text(doc, "description", "description", cfg.Description);
  d.Text(doc, "licence", "licence", cfg.Licence);
  d.Text(doc, "version", "version", cfg.Version);
  // Presence is what counts: an empty object still sets Repository, with both texts empty, and it
  // is then written back. The same holds for native below.
  if (const json* r = d.Object(doc, "repository", "repository")) {
    Repository repo;
    d.Text(*r, "type", "repository.type", repo.Type);
    d.Text(*r, "url", "repository.url", repo.URL);
    cfg.Repository = repo;
  }
  d.Packages(doc, cfg.Packages);
  if (const json* n = d.Object(doc, "native", "native")) {
    Native nat;
    d.Text(*n, "type", "native.type", nat.Type);
    d.Text(*n, "path", "native.path", nat.Path);
    cfg.Native = nat;
  }
  // Two faults read as "name: expected a text, got an array; packages[1]: expected an object, got
  // a text".
  if (!d.errs.empty()) {
    std::string text;
    for (const auto& e : d.errs) text += (text.empty() ? "" : "; ") + e;
    return Fail(model::New(text));
  }
  return cfg;
}

Err KestroConfig::IsValid() const {
  if (Name.empty()) return model::New("name must be included in kestro.json and cannot be empty.");
  if (Version.empty()) return model::New("version must be included in kestro.json and cannot be empty.");
  if (!helpers::IsVersionValid(Version)) {
    return model::New("`version` must follow the versioning guidelines: \"major.minor.patch[-pre-release]\".");
  }
  // Either one is enough, and a manifest may have both.
  if (Packages.empty() && !Native) {
    return model::New(
        "`kestro.json` must include either the `packages` or `native` fields.\n"
        "  - Use `kestro bprint add` to add a nested blueprint\n"
        "  - Use `kestro bprint create` to add native code");
  }
  // The type is compared exactly, so "Terraform" is refused. The path may name a folder as well as
  // a file, because FileExists accepts both.
  if (Native) {
    bool supported = false;
    for (const auto& t : kSupportedNativeTypes) supported = supported || t == Native->Type;
    if (!supported) return model::Errorf("Type `{}` is not supported by Velakestro yet.", Native->Type);
    // A relative native path is taken from the working folder, as the
    // commands that run on the manifest are started from there.
    if (!helpers::FileExists(Native->Path)) return model::Errorf("No such path: {}", Native->Path);
  }
  for (size_t i = 0; i < Packages.size(); ++i) {
    const Package& p = Packages[i];
    // A package comes either from a path or from a name and version; with a path set, even one of
    // the other two makes the source ambiguous.
    if (!p.Path.empty() && (!p.Name.empty() || !p.Version.empty())) {
      return model::Errorf("Unable to process package #{}; `path` can't co-exist with `name` and `version`.", i + 1);
    }
    if (p.Path.empty() && p.Name.empty() && p.Version.empty()) {
      return model::Errorf("Unable to process package #{}; `name` and `version` are required fields.", i + 1);
    }
  }
  return nullptr;
}

ordered_json ToOrderedJson(const Package& p) {
  ordered_json o = ordered_json::object();
  if (!p.Path.empty()) o["path"] = p.Path;
  if (!p.Name.empty()) o["name"] = p.Name;
  if (!p.Version.empty()) o["version"] = p.Version;
  // Unlike the texts above, this member is written even when absent, as null.
  o["properties"] = p.Properties ? Ordered(*p.Properties) : ordered_json(nullptr);
  return o;
}

ordered_json ToOrderedJson(const std::vector<Package>& ps) {
  ordered_json a = ordered_json::array();
  for (const auto& p : ps) a.push_back(ToOrderedJson(p));
  return a;
}

ordered_json ToOrderedJson(const Native& n) {
  ordered_json o = ordered_json::object();
  o["type"] = n.Type;
  o["path"] = n.Path;
  return o;
}

ordered_json ToOrderedJson(const Repository& r) {
  ordered_json o = ordered_json::object();
  o["type"] = r.Type;
  o["url"] = r.URL;
  return o;
}

// The five texts are written even when empty, while repository, packages and native are left out
// when unset or empty. Moving an assignment changes the order of members in the file.
ordered_json ToOrderedJson(const KestroConfig& c) {
  ordered_json o = ordered_json::object();
  o["author"] = c.Author;
  o["name"] = c.Name;
  o["description"] = c.Description;
  o["licence"] = c.Licence;
  o["version"] = c.Version;
  if (c.Repository) o["repository"] = ToOrderedJson(*c.Repository);
  if (!c.Packages.empty()) o["packages"] = ToOrderedJson(c.Packages);
  if (c.Native) o["native"] = ToOrderedJson(*c.Native);
  return o;
}

Result<std::string> KestroConfig::ToPrettyJson() const {
  auto text = DumpJSON(ToOrderedJson(*this), 4);
  if (!text) return Fail(model::Wrapf(text.error(), "failed to marshal to json, err: {}", text.error()));
  return EscapeHTMLInJSON(*text);
}

// Throws away everything the store held before. ReadKestroConfig calls this while holding its own
// lock, so Lock() has to allow nesting on one thread.
Err vCfg::SetKestroConfig(const std::string& dir) {
  auto lk = Lock();
  v = Store{};
  configFilePath_.clear();
  SetConfig("kestro", "json", dir);
  // Bound to exactly kestro.json: a sibling kestro.yaml or kestro.toml must
  // never be read as the manifest, nor overwritten with it.
  v.configFile = configFilePath_;
  return nullptr;
}

// The lock is held across reset, load and decode, so no other holder of it can rebind the store in
// between. The store stays bound to the manifest afterwards, on failure too.
Result<KestroConfig> vCfg::ReadKestroConfig(const std::string& dir) {
  auto lk = Lock();
  if (Err e = SetKestroConfig(dir)) return Fail(model::Wrapf(e, "error setting kestro config, err: {}", e));
  if (Err e = ReadConfig()) return Fail(model::Wrapf(e, "error reading kestro config file: {}", e));
  auto out = DecodeKestroConfig(Merged());
  if (!out) return Fail(model::Wrapf(out.error(), "unmarshal kestro cfg: {}", out.error()));
  return out;
}

}  // namespace kestro::config_manager
