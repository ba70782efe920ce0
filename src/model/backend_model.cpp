/*
 * Converts the platform API's records to and from JSON. A request passes through its ToJSON into
 * an ordered object, which Marshal turns into text. An answer goes the other way: Decode picks
 * DecodeRecord or DecodeList by the type of its output, ParseJSON builds the tree, and a Read
 * overload moves the members across through a Reader. The Reader holds the first fault, and nested
 * records share it, so one wrong member fails the whole answer. Faults travel as returned text,
 * empty meaning success, and the caller's output is assigned only after everything has been read.
 */
#include "model/backend_model.hpp"

#include <fmt/format.h>

#include <cctype>
#include <limits>

#include "util/nesting.hpp"

namespace kestro::backend_model {

using nlohmann::json;
using nlohmann::ordered_json;

// ---- requests ---------------------------------------------------------------

ordered_json ToJSON(const PostPackageSearchRequest& r) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // members in the text sent. The same holds for each request below.
  ordered_json j = ordered_json::object();
  j["query"] = r.Query;
  j["sort"] = r.Sort;
  return j;
}

// Writes package, version and force even when they are empty or false; env alone can be missing.
ordered_json ToJSON(const PostPackageInstallRequest& r) {
  ordered_json j = ordered_json::object();
  j["package"] = r.Package;
  j["version"] = r.Version;
  j["force"] = r.Force;
  // An empty name is left out rather than sent as "", so the receiver sees no env member at all.
  if (!r.Env.empty()) j["env"] = r.Env;
  // A property map that was never filled still travels as an object.
  j["props"] = r.Props.is_null() ? ordered_json::object() : ordered_json(r.Props);
  return j;
}

ordered_json ToJSON(const PostPackageGetRequest& r) {
  ordered_json j = ordered_json::object();
  j["package"] = r.Package;
  return j;
}

ordered_json ToJSON(const PostPackageStatusRequest& r) {
  ordered_json j = ordered_json::object();
  j["package"] = r.Package;
  return j;
}

ordered_json ToJSON(const PostEnvironmentRequest& r) {
  ordered_json j = ordered_json::object();
  j["default"] = r.Default;
  j["name"] = r.Name;
  return j;
}

namespace {
// Shared body of the update and delete requests for an environment. Each identifier is sent only
// when set; with both empty the result is {}, and no error is raised here.
ordered_json SlugAndId(const std::string& slug, const std::string& id) {
  ordered_json j = ordered_json::object();
  if (!slug.empty()) j["slug"] = slug;
  if (!id.empty()) j["id"] = id;
  return j;
}
}  // namespace

ordered_json ToJSON(const PutEnvironmentRequest& r) { return SlugAndId(r.Slug, r.Id); }
ordered_json ToJSON(const DeleteEnvironmentRequest& r) { return SlugAndId(r.Slug, r.Id); }

// The account slug, account name and environment are dropped when empty. The other four members
// are sent even as "", so a forgotten value reaches the platform as an empty string.
ordered_json ToJSON(const PostCloudRequest& r) {
  ordered_json j = ordered_json::object();
  j["roleArnId"] = r.RoleArnId;
  j["cloudFormationStackId"] = r.CloudFormationStackId;
  j["accountId"] = r.AccountId;
  if (!r.AccountSlug.empty()) j["accountSlug"] = r.AccountSlug;
  if (!r.AccountName.empty()) j["accountName"] = r.AccountName;
  j["provider"] = r.Provider;
  if (!r.Environment.empty()) j["environment"] = r.Environment;
  return j;
}

ordered_json ToJSON(const PostVendorSetupRequest& r) {
  ordered_json j = ordered_json::object();
  j["vendor"] = r.Vendor;
  // The nested object comes from the cloud request's own ToJSON, so its omission rules and member
  // order hold here too.
  j["cloud"] = ToJSON(r.Cloud);
  return j;
}

ordered_json ToJSON(const GetTaskStatusRequest& r) {
  ordered_json j = ordered_json::object();
  j["taskId"] = r.Task;
  return j;
}

std::string Marshal(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// ---- responses as JSON ------------------------------------------------------

json ToJSON(const Package& r) {
  // Plain json sorts its keys, so unlike in the requests the order written here has no effect on
  // the output. Nothing is omitted either: empty texts and zeros are shown.
  return json{{"name", r.Name},       {"version", r.Version},          {"url", r.Url},
              {"created", r.Created}, {"verified_at", r.VerifiedAt}, {"downloads", r.Downloads}};
}

json ToJSON(const PostPackageSearchResponse& r) {
  // The list goes through the vector template, which starts from an array, so no packages gives []
  // and not null.
  return json{{"packages", ToJSON(r.Packages)}, {"results", r.Results}, {"total", r.Total}};
}

json ToJSON(const PkgVersion& r) {
  return json{{"version", r.Version}, {"downloads", r.Downloads}, {"created", r.Created}};
}

json ToJSON(const GetPackageVersionsResponse& r) {
  return json{{"package_info", ToJSON(r.Info)}, {"versions", ToJSON(r.Versions)}};
}

json ToJSON(const PostPackageGetResponse& r) { return json{{"version", r.Version}, {"downloaded", r.Downloaded}}; }

json ToJSON(const PostPackageStatusResponse& r) {
  return json{{"version", r.Version}, {"inUse", r.InUse}, {"downloaded", r.Downloaded}};
}

json ToJSON(const PostPackageInstallResponse& r) {
  // The error member is already a JSON value and is carried over in whatever shape it has; it
  // shows as null when the answer had none.
  return json{{"plan", r.Plan},
              {"acknowledgeUrl", r.AcknowledgeUrl},
              {"completed", r.Completed},
              {"actionRequired", r.ActionRequired},
              {"task", r.Task},
              {"blueprintDeployment", r.BlueprintDeployment},
              {"artifactDeployment", r.ArtifactDeployment},
              {"error", r.Error}};
}

json ToJSON(const Deployments& r) {
  // Started as an object on purpose: a default json is null, and with no states the loop would
  // leave it so instead of {}.
  json states = json::object();
  for (const auto& [k, v] : r.States) states[k] = v;
  return json{{"total", r.Total}, {"states", states}};
}

json ToJSON(const GetTaskStatusResponse& r) {
  return json{{"task", r.Task}, {"status", r.Status}, {"deployments", ToJSON(r.Deployments)}};
}

json ToJSON(const PostApproveDeploymentResponse& r) {
  return json{{"deployment", r.Deployment}, {"parent", r.Parent}, {"type", r.Type}, {"stage", r.Stage}};
}

json ToJSON(const EnvironmentResponse& r) {
  return json{{"id", r.Id},           {"name", r.Name},         {"slug", r.Slug},
              {"is_default", r.IsDefault}, {"is_active", r.IsActive}, {"created", r.Created},
              {"cloud_account", r.CloudAccount}};
}

json ToJSON(const CloudResponse& r) {
  return json{{"id", r.Id},          {"name", r.Name},       {"slug", r.Slug},
              {"is_active", r.IsActive}, {"created", r.Created}, {"cloud_account", r.CloudAccount},
              {"assume_role_arn", r.AssumeRoleArn}};
}

json ToJSON(const GetSetupPreflightResponse& r) {
  return json{{"cloud_provider", r.CloudProvider},
              {"arn", r.Arn},
              {"template_url", r.TemplateUrl},
              {"external_id", r.ExternalId},
              {"organization", r.Organization}};
}

// ---- decoding ---------------------------------------------------------------

std::string ParseJSON(std::string_view body, json& out) {
  // The index of the first non-blank byte serves twice: to recognise a blank body, and later to
  // tell a fault at the very start of the value from one inside it.
  size_t first = 0;
  while (first < body.size() && std::isspace(static_cast<unsigned char>(body[first]))) ++first;
  if (first == body.size()) return "unexpected end of JSON input";
  // Decoded records are copied about; a body nested deeper than any answer
  // of the platform is refused before that could exhaust the stack.
  if (!util::JSONNestingWithin(body)) return fmt::format("the answer is nested deeper than {} levels", util::kMaxNesting);
  try {
    // parse throws before the assignment takes place, so a failed parse leaves out as it was.
    out = json::parse(body.begin(), body.end());
    return "";
  } catch (const json::parse_error& e) {
    // e.byte is the 1-based position of the character that stopped the parser.
    size_t at = e.byte > 0 ? e.byte - 1 : 0;
    // A cut-off text makes the parser read past its last byte. For {"a": the size is 5 and the end
    // is met at byte 6, so at is 5 and the fault is reported as a missing end, not as a bad
    // character.
    if (at >= body.size()) return "unexpected end of JSON input";
    unsigned char c = static_cast<unsigned char>(body[at]);
    // An unprintable byte is shown as hex, for example \x01, to keep control characters out of the
    // message. The cast to unsigned char above is needed because isprint is undefined for negative
    // values.
    std::string shown = std::isprint(c) ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02x}", c);
    // For "  <html>" first is 2 and the parser stops at byte 3, so at is 2 and this message is
    // chosen; for {"a":} at is 5 and the offset form below is used. The test is <= because isspace
    // also skips vertical tab and form feed, which JSON rejects, so at can lie before first.
    if (at <= first) return fmt::format("invalid character '{}' looking for beginning of value", shown);
    return fmt::format("invalid character '{}' at offset {}", shown, at);
  } catch (const std::exception& e) {
    // Reached by faults that are not syntax errors, such as the library's out_of_range for a
    // number like 1e999.
    return e.what();
  }
}

namespace {

// Names a value's kind for the error texts. Only a floating-point number is shown with its value,
// since there the fraction or size explains the refusal: "number 1.5" does not fit an int64.
// Integers read just "number".
std::string Kind(const json& v) {
  switch (v.type()) {
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::null: return "null";
    case json::value_t::number_float: return fmt::format("number {}", v.dump());
    default: return "number";
  }
}

// Reads the members of one record; the first fault is kept.
class Reader {
 public:
  // Empty means no fault so far. Reading carries on after a fault, so whoever runs a Read must
  // check this before using the record.
  std::string err;

  // Returns nothing, which lets the readers below write "return Mismatch(...)" to record the fault
  // and leave in one step. A text "7" under downloads gives "cannot unmarshal string into field
  // Package.downloads of type int64".
  void Mismatch(const char* rec, const char* key, const json& v, const char* type) {
    if (err.empty()) err = fmt::format("cannot unmarshal {} into field {}.{} of type {}", Kind(v), rec, key, type);
  }

  // Treats a missing key and an explicit null alike, returning nullptr so that the caller leaves
  // its output at the default. The pointer refers into o and is valid only while o is alive and
  // unchanged.
  const json* Find(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return nullptr;
    return &*it;
  }

  // Accepts whole numbers that fit an int64 and leaves out untouched otherwise. Floats are refused
  // even when whole, such as 3.0.
  bool Int(const json& v, int64_t& out) {
    // Must come before the signed test, because is_number_integer is also true for unsigned
    // values, and the parser stores non-negative integers as unsigned. 9223372036854775807 passes;
    // one more is refused instead of wrapping to a negative number.
    if (v.is_number_unsigned()) {
      if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      out = static_cast<int64_t>(v.get<uint64_t>());
      return true;
    }
    if (v.is_number_integer()) {
      out = v.get<int64_t>();
      return true;
    }
    return false;
  }

  // No conversion is attempted: a number where a text is expected is a fault, not its digits.
  void Str(const json& o, const char* rec, const char* key, std::string& out) {
    const json* v = Find(o, key);
    if (!v) return;
    if (!v->is_string()) return Mismatch(rec, key, *v, "string");
    out = v->get<std::string>();
  }

  void Flag(const json& o, const char* rec, const char* key, bool& out) {
    const json* v = Find(o, key);
    if (!v) return;
    if (!v->is_boolean()) return Mismatch(rec, key, *v, "bool");
    out = v->get<bool>();
  }

  // A number too large for int64 is reported in the same words as a value of the wrong kind.
  void I64(const json& o, const char* rec, const char* key, int64_t& out) {
    const json* v = Find(o, key);
    if (!v) return;
    if (!Int(*v, out)) Mismatch(rec, key, *v, "int64");
  }

  // Bypasses Find because null is a legitimate value here and is copied like any other. Every kind
  // is accepted, so this reader cannot fail and needs no record name.
  void Any(const json& o, const char* key, json& out) {
    auto it = o.find(key);
    if (it != o.end()) out = *it;
  }

  // Reads a nested record with the same Reader, so a fault inside it lands in the same err under
  // the nested record's name. The Read overloads are declared further down; argument-dependent
  // lookup finds them when the template is instantiated.
  template <typename T>
  void Rec(const json& o, const char* rec, const char* key, T& out) {
    const json* v = Find(o, key);
    if (!v) return;
    if (!v->is_object()) return Mismatch(rec, key, *v, "object");
    Read(*this, *v, out);
  }

  // Appends one item per array element. A null element becomes a default record, so [null,
  // {"name":"a"}] gives two items, the first empty. An element of another kind ends the list
  // early, and the partly filled vector is thrown away with the record by DecodeRecord.
  template <typename T>
  void List(const json& o, const char* rec, const char* key, std::vector<T>& out) {
    const json* v = Find(o, key);
    if (!v) return;
    if (!v->is_array()) return Mismatch(rec, key, *v, "array");
    for (const auto& e : *v) {
      T item{};
      if (!e.is_null()) {
        if (!e.is_object()) return Mismatch(rec, key, e, "array of objects");
        Read(*this, e, item);
      }
      out.push_back(std::move(item));
    }
  }

  // Reads a map from state name to count. A null count is stored as 0, so
  // {"pending":2,"failed":null} gives both keys. A bad count is reported under the map's key,
  // without naming the state.
  void States(const json& o, const char* rec, const char* key, std::map<std::string, int64_t>& out) {
    const json* v = Find(o, key);
    if (!v) return;
    if (!v->is_object()) return Mismatch(rec, key, *v, "map of int64");
    for (auto it = v->begin(); it != v->end(); ++it) {
      int64_t n = 0;
      if (!it->is_null() && !Int(*it, n)) return Mismatch(rec, key, *it, "map of int64");
      out[it.key()] = n;
    }
  }
};

// The Read overloads pair each JSON key with its member; the record name serves only the error
// texts. To add a member, extend both this and the matching ToJSON, or the log will not show it.
void Read(Reader& r, const json& o, Package& out) {
  r.Str(o, "Package", "name", out.Name);
  r.Str(o, "Package", "version", out.Version);
  r.Str(o, "Package", "url", out.Url);
  r.Str(o, "Package", "created", out.Created);
  r.Str(o, "Package", "verified_at", out.VerifiedAt);
  r.I64(o, "Package", "downloads", out.Downloads);
}

void Read(Reader& r, const json& o, PkgVersion& out) {
  r.Str(o, "PkgVersion", "version", out.Version);
  r.I64(o, "PkgVersion", "downloads", out.Downloads);
  r.Str(o, "PkgVersion", "created", out.Created);
}

void Read(Reader& r, const json& o, PostPackageSearchResponse& out) {
  r.List(o, "PostPackageSearchResponse", "packages", out.Packages);
  r.I64(o, "PostPackageSearchResponse", "results", out.Results);
  r.I64(o, "PostPackageSearchResponse", "total", out.Total);
}

void Read(Reader& r, const json& o, GetPackageVersionsResponse& out) {
  r.Rec(o, "GetPackageVersionsResponse", "package_info", out.Info);
  r.List(o, "GetPackageVersionsResponse", "versions", out.Versions);
}

void Read(Reader& r, const json& o, PostPackageGetResponse& out) {
  r.Str(o, "PostPackageGetResponse", "version", out.Version);
  r.Flag(o, "PostPackageGetResponse", "downloaded", out.Downloaded);
}

void Read(Reader& r, const json& o, PostPackageStatusResponse& out) {
  r.Str(o, "PostPackageStatusResponse", "version", out.Version);
  r.Flag(o, "PostPackageStatusResponse", "inUse", out.InUse);
  r.Flag(o, "PostPackageStatusResponse", "downloaded", out.Downloaded);
}

void Read(Reader& r, const json& o, PostPackageInstallResponse& out) {
  const char* rec = "PostPackageInstallResponse";
  r.Str(o, rec, "plan", out.Plan);
  r.Str(o, rec, "acknowledgeUrl", out.AcknowledgeUrl);
  r.Flag(o, rec, "completed", out.Completed);
  r.Flag(o, rec, "actionRequired", out.ActionRequired);
  r.Str(o, rec, "task", out.Task);
  r.Str(o, rec, "blueprintDeployment", out.BlueprintDeployment);
  r.Str(o, rec, "artifactDeployment", out.ArtifactDeployment);
  // An error of any shape is kept as it is, so an unexpected form there cannot fail the decoding
  // of the other members.
  r.Any(o, "error", out.Error);
}

void Read(Reader& r, const json& o, Deployments& out) {
  r.I64(o, "Deployments", "total", out.Total);
  r.States(o, "Deployments", "states", out.States);
}

void Read(Reader& r, const json& o, GetTaskStatusResponse& out) {
  r.Str(o, "GetTaskStatusResponse", "task", out.Task);
  // The status is taken as plain text without checking it against the known states, so a new one
  // does not fail the answer.
  r.Str(o, "GetTaskStatusResponse", "status", out.Status);
  r.Rec(o, "GetTaskStatusResponse", "deployments", out.Deployments);
}

void Read(Reader& r, const json& o, PostApproveDeploymentResponse& out) {
  const char* rec = "PostApproveDeploymentResponse";
  r.Str(o, rec, "deployment", out.Deployment);
  r.Str(o, rec, "parent", out.Parent);
  r.Str(o, rec, "type", out.Type);
  r.Str(o, rec, "stage", out.Stage);
}

void Read(Reader& r, const json& o, EnvironmentResponse& out) {
  const char* rec = "EnvironmentResponse";
  r.Str(o, rec, "id", out.Id);
  r.Str(o, rec, "name", out.Name);
  r.Str(o, rec, "slug", out.Slug);
  r.Flag(o, rec, "is_default", out.IsDefault);
  r.Flag(o, rec, "is_active", out.IsActive);
  r.Str(o, rec, "created", out.Created);
  r.Str(o, rec, "cloud_account", out.CloudAccount);
}

void Read(Reader& r, const json& o, CloudResponse& out) {
  const char* rec = "CloudResponse";
  r.Str(o, rec, "id", out.Id);
  r.Str(o, rec, "name", out.Name);
  r.Str(o, rec, "slug", out.Slug);
  r.Flag(o, rec, "is_active", out.IsActive);
  r.Str(o, rec, "created", out.Created);
  r.Str(o, rec, "cloud_account", out.CloudAccount);
  r.Str(o, rec, "assume_role_arn", out.AssumeRoleArn);
}

void Read(Reader& r, const json& o, GetSetupPreflightResponse& out) {
  const char* rec = "GetSetupPreflightResponse";
  r.Str(o, rec, "cloud_provider", out.CloudProvider);
  r.Str(o, rec, "arn", out.Arn);
  r.Str(o, rec, "template_url", out.TemplateUrl);
  r.Str(o, rec, "external_id", out.ExternalId);
  r.Str(o, rec, "organization", out.Organization);
}

// Decodes an answer that must be one object. A top-level null is refused here, unlike in
// DecodeList: "cannot unmarshal null into value of type Package". The name is used only in such
// messages.
template <typename T>
std::string DecodeRecord(std::string_view body, const char* name, T& out) {
  json j;
  if (std::string e = ParseJSON(body, j); !e.empty()) return e;
  if (!j.is_object()) return fmt::format("cannot unmarshal {} into value of type {}", Kind(j), name);
  Reader r;
  // Filled in place of out, because Read goes on past a fault and may leave a half-read record;
  // out is replaced only once err is known to be empty.
  T rec{};
  Read(r, j, rec);
  if (!r.err.empty()) return r.err;
  out = std::move(rec);
  return "";
}

// Decodes an answer that must be an array, with null read as an empty list and null elements as
// default records. The name is that of the element; the message for a wrong top level adds the []
// itself.
template <typename T>
std::string DecodeList(std::string_view body, const char* name, std::vector<T>& out) {
  json j;
  if (std::string e = ParseJSON(body, j); !e.empty()) return e;
  std::vector<T> list;
  if (!j.is_null()) {
    if (!j.is_array()) return fmt::format("cannot unmarshal {} into value of type []{}", Kind(j), name);
    // One Reader can serve all elements because the loop returns at the first fault, so err is
    // empty whenever the next element starts.
    Reader r;
    for (const auto& e : j) {
      T item{};
      if (!e.is_null()) {
        if (!e.is_object()) return fmt::format("cannot unmarshal {} into value of type {}", Kind(e), name);
        Read(r, e, item);
        if (!r.err.empty()) return r.err;
      }
      list.push_back(std::move(item));
    }
  }
  // Replaces what the caller's vector held; nothing is appended to it.
  out = std::move(list);
  return "";
}

}  // namespace

// The type of the output argument selects the overload. The name passed along is a plain string
// the compiler cannot check against that type, so keep the two in step.
std::string Decode(std::string_view b, Package& o) { return DecodeRecord(b, "Package", o); }
std::string Decode(std::string_view b, PostPackageSearchResponse& o) {
  return DecodeRecord(b, "PostPackageSearchResponse", o);
}
std::string Decode(std::string_view b, GetPackageVersionsResponse& o) {
  return DecodeRecord(b, "GetPackageVersionsResponse", o);
}
std::string Decode(std::string_view b, PostPackageGetResponse& o) { return DecodeRecord(b, "PostPackageGetResponse", o); }
std::string Decode(std::string_view b, PostPackageStatusResponse& o) {
  return DecodeRecord(b, "PostPackageStatusResponse", o);
}
std::string Decode(std::string_view b, PostPackageInstallResponse& o) {
  return DecodeRecord(b, "PostPackageInstallResponse", o);
}
std::string Decode(std::string_view b, GetTaskStatusResponse& o) { return DecodeRecord(b, "GetTaskStatusResponse", o); }
std::string Decode(std::string_view b, PostApproveDeploymentResponse& o) {
  return DecodeRecord(b, "PostApproveDeploymentResponse", o);
}
// The create, update and delete answers for environments are aliases of this one type, so this
// overload serves them all.
std::string Decode(std::string_view b, EnvironmentResponse& o) { return DecodeRecord(b, "EnvironmentResponse", o); }
// Also serves the vendor setup answer, which is an alias of CloudResponse.
std::string Decode(std::string_view b, CloudResponse& o) { return DecodeRecord(b, "CloudResponse", o); }
std::string Decode(std::string_view b, GetSetupPreflightResponse& o) {
  return DecodeRecord(b, "GetSetupPreflightResponse", o);
}
// The two list overloads take the vector of the element type, so passing a single record instead
// makes the same body be required to be an object.
std::string Decode(std::string_view b, std::vector<EnvironmentResponse>& o) {
  return DecodeList(b, "EnvironmentResponse", o);
}
std::string Decode(std::string_view b, std::vector<CloudResponse>& o) { return DecodeList(b, "CloudResponse", o); }

}  // namespace kestro::backend_model
