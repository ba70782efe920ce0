// Answers decoded as the parser reads them, against the decoding they
// replaced: a document tree first, then the record's members in order. The
// two must agree on every text, of any shape, to the error reported, and
// the log's text of a record must be its document form dumped.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "model/backend_model.hpp"

namespace bm = kestro::backend_model;
using nlohmann::json;

namespace reference {

using namespace kestro::backend_model;

// The decoding the parser-driven one replaced, as it was.

std::string Kind(const json& v) {
  // A fraction carries its value in the text, so 1.5 gives "number 1.5", while whole numbers fall
  // to the default and give a bare "number". The texts become part of the error messages compared
  // below.
  switch (v.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::null:
      return "null";
    case json::value_t::number_float:
      return fmt::format("number {}", v.dump());
    default:
      return "number";
  }
}

// Reads the members of one record; the first fault is kept.
class Reader {
 public:
  // Empty while no fault was met. Reading goes on after a fault, so callers look here once a whole
  // record has been read.
  std::string err;

  void Mismatch(const char* rec, const char* key, const json& v, const char* type) {
    // The first call wins, so the order of the calls in a Read function decides which fault is
    // reported, not the order in the document.
    if (err.empty()) err = fmt::format("cannot unmarshal {} into field {}.{} of type {}", Kind(v), rec, key, type);
  }

  // Treats a null member like a missing one: both return nullptr and the field keeps the value it
  // had. The pointer goes into the document and lasts no longer than it.
  const json* Find(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return nullptr;
    return &*it;
  }

  bool Int(const json& v, int64_t& out) {
    // The unsigned test comes first because the library counts an unsigned number as an integer
    // too; 9223372036854775808 read as int64 would turn negative. Values above the int64 maximum
    // are refused here, and fractions at the end.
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

  void Str(const json& o, const char* rec, const char* key, std::string& out) {
    const json* v = Find(o, key);
    if (!v) return;
    // A wrong kind leaves the field untouched and records the fault; the decoding functions then
    // drop the whole record.
    if (!v->is_string()) return Mismatch(rec, key, *v, "string");
    out = v->get<std::string>();
  }

  void Flag(const json& o, const char* rec, const char* key, bool& out) {
    const json* v = Find(o, key);
    if (!v) return;
    if (!v->is_boolean()) return Mismatch(rec, key, *v, "bool");
    out = v->get<bool>();
  }

  void I64(const json& o, const char* rec, const char* key, int64_t& out) {
    const json* v = Find(o, key);
    if (!v) return;
    if (!Int(*v, out)) Mismatch(rec, key, *v, "int64");
  }

  // Takes a value of whatever kind and so cannot fault. It does not go through Find, so a null is
  // copied as null.
  void Any(const json& o, const char* key, json& out) {
    auto it = o.find(key);
    if (it != o.end()) out = *it;
  }

  template <typename T>
  void Rec(const json& o, const char* rec, const char* key, T& out) {
    const json* v = Find(o, key);
    if (!v) return;
    if (!v->is_object()) return Mismatch(rec, key, *v, "object");
    // The Read overloads stand below this class. The call still finds them, as it is resolved when
    // the template is instantiated and Reader lies in their namespace.
    Read(*this, *v, out);
  }

  template <typename T>
  void List(const json& o, const char* rec, const char* key, std::vector<T>& out) {
    const json* v = Find(o, key);
    if (!v) return;
    if (!v->is_array()) return Mismatch(rec, key, *v, "array");
    // A null element becomes a record of zero values and keeps its place, so [null,{}] gives two
    // entries. An element of another kind ends the reading of this list.
    for (const auto& e : *v) {
      T item{};
      if (!e.is_null()) {
        if (!e.is_object()) return Mismatch(rec, key, e, "array of objects");
        Read(*this, e, item);
      }
      out.push_back(std::move(item));
    }
  }

  // A null count is stored as 0 under its key rather than left out.
  void States(const json& o, const char* rec, const char* key, std::map<std::string, int64_t>& out) {
    const json* v = Find(o, key);
    if (!v) return;
    if (!v->is_object()) return Mismatch(rec, key, *v, "map of int64");
    // The library keeps object keys sorted, so of two bad entries "a" and "z" the fault of "a" is
    // reported, whatever their order in the text.
    for (auto it = v->begin(); it != v->end(); ++it) {
      int64_t n = 0;
      if (!it->is_null() && !Int(*it, n)) return Mismatch(rec, key, *it, "map of int64");
      out[it.key()] = n;
    }
  }
};

// In this and the following overloads the calls must stand in the member order of the record under
// test, since the first failing one gives the error text. Moving a line changes which fault wins
// when two members are wrong.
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
  // A fault inside a package is recorded before a wrong "results" or "total", because the list is
  // read first.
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
  // Kept as raw JSON, so its place in the order does not matter for faults.
  r.Any(o, "error", out.Error);
}

void Read(Reader& r, const json& o, Deployments& out) {
  r.I64(o, "Deployments", "total", out.Total);
  r.States(o, "Deployments", "states", out.States);
}

void Read(Reader& r, const json& o, GetTaskStatusResponse& out) {
  r.Str(o, "GetTaskStatusResponse", "task", out.Task);
  r.Str(o, "GetTaskStatusResponse", "status", out.Status);
  // Descends with the same Reader, so a fault in the nested members carries the name Deployments,
  // not GetTaskStatusResponse, and still yields to one found earlier in "task" or "status".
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

template <typename T>
std::string DecodeRecord(std::string_view body, const char* name, T& out) {
  json j;
  // Syntax is judged over the whole body before a member is looked at, so a parse error hides a
  // member of the wrong kind.
  if (std::string e = ParseJSON(body, j); !e.empty()) return e;
  // A top-level null fails here, unlike in DecodeList, where it means an empty list.
  if (!j.is_object()) return fmt::format("cannot unmarshal {} into value of type {}", Kind(j), name);
  Reader r;
  // Read into a fresh record and moved out at the end: a failure leaves the caller's value as it
  // was, and a success carries nothing over from it.
  T rec{};
  Read(r, j, rec);
  if (!r.err.empty()) return r.err;
  out = std::move(rec);
  return "";
}

template <typename T>
std::string DecodeList(std::string_view body, const char* name, std::vector<T>& out) {
  json j;
  if (std::string e = ParseJSON(body, j); !e.empty()) return e;
  std::vector<T> list;
  if (!j.is_null()) {
    if (!j.is_array()) return fmt::format("cannot unmarshal {} into value of type []{}", Kind(j), name);
    Reader r;
    for (const auto& e : j) {
      T item{};
      if (!e.is_null()) {
        if (!e.is_object()) return fmt::format("cannot unmarshal {} into value of type {}", Kind(e), name);
        Read(r, e, item);
        // Checked after each element, so the Reader enters the next one without a fault and the
        // first bad element ends the decoding.
        if (!r.err.empty()) return r.err;
      }
      list.push_back(std::move(item));
    }
  }
  out = std::move(list);
  return "";
}

template <typename T>
std::string Decode(std::string_view body, const char* name, T& out) {
  // The list form names its element type in the messages and ignores the name passed in.
  if constexpr (std::is_same_v<T, std::vector<EnvironmentResponse>>) {
    return DecodeList(body, "EnvironmentResponse", out);
  } else {
    return DecodeRecord(body, name, out);
  }
}

}  // namespace reference

namespace {

// Random documents near the shape of the answers: the members a record has
// and others, values of every kind (the right one most often), the same
// member twice, now and then a syntax error.
class Maker {
 public:
  // A fixed seed repeats the same documents on each run with the same standard library, so a
  // failure can be reproduced.
  explicit Maker(uint32_t seed) : rng_(seed) {}

  // Gives 0 to n - 1; n must be at least 1.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string Scalar() {
    switch (Pick(9)) {
      case 0:
        return "null";
      case 1:
        return Pick(2) ? "true" : "false";
      case 2:
        return std::to_string(Pick(2000) - 1000);
      case 3:
        // The largest uint64: a valid JSON whole number that no int64 field can hold. The next
        // case, 9223372036854775808, is one past the int64 maximum and so the smallest value to be
        // refused.
        return "18446744073709551615";
      case 4:
        return "9223372036854775808";
      case 5:
        return "1.5";
      case 6:
        // Too large for a double, so the parser itself rejects the document.
        return "1e400";
      case 7:
        return "\"\\u00e9t\\u00e9\"";
      default:
        return fmt::format("\"v{}\"", Pick(100));
    }
  }

  std::string Value(int depth, const std::vector<std::string>& keys) {
    // Past depth 3 a scalar is forced, which ends the recursion, as arrays and objects add one to
    // the depth. Otherwise six values in ten are scalars, two are objects and two are arrays.
    int k = depth > 3 ? 0 : Pick(10);
    if (k <= 5) return Scalar();
    if (k <= 7) return Object(depth + 1, keys);
    std::string out = "[";
    int n = Pick(4);
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + (Pick(3) ? Object(depth + 1, keys) : Value(depth + 1, keys));
    return out + "]";
  }

  std::string Object(int depth, const std::vector<std::string>& keys) {
    std::string out = "{";
    int n = Pick(7);
    for (int i = 0; i < n; ++i) {
      // Drawn with repetition, so a member can occur twice; about one in six gets the name
      // "other", which no Read function looks up.
      std::string key = Pick(6) ? keys[static_cast<size_t>(Pick(static_cast<int>(keys.size())))] : "other";
      out += (i ? "," : "") + json(key).dump() + ":" + Value(depth, keys);
    }
    return out + "}";
  }

  std::string Damage(std::string text) {
    // The empty test comes first because Pick needs a positive count. Eleven texts in twelve pass
    // unharmed; the rest are cut short, get a stray character or a trailing word.
    if (text.empty() || Pick(12)) return text;
    size_t at = static_cast<size_t>(Pick(static_cast<int>(text.size())));
    switch (Pick(3)) {
      case 0:
        return text.substr(0, at);
      case 1:
        return text.insert(at, "@");
      default:
        return text + " x";
    }
  }

 private:
  std::mt19937 rng_;
};

// Every member name of the records below, at every level.
const std::vector<std::string> kKeys = {"id",
                                        "name",
                                        "slug",
                                        "is_default",
                                        "is_active",
                                        "created",
                                        "cloud_account",
                                        "task",
                                        "status",
                                        "deployments",
                                        "total",
                                        "states",
                                        "done",
                                        "package_info",
                                        "versions",
                                        "version",
                                        "downloads",
                                        "url",
                                        "verified_at",
                                        "plan",
                                        "completed",
                                        "error",
                                        "packages",
                                        "results",
                                        "acknowledgeUrl",
                                        "actionRequired"};

template <typename T>
void Agree(const std::string& text, const char* name) {
  T ours{}, theirs{};
  std::string a = bm::Decode(text, ours);
  std::string b = reference::Decode(text, name, theirs);
  // One deliberate change: a number too large for a double is said to be
  // that, not in the parser library's own words.
  if (b.rfind("[json.exception.out_of_range.406] number overflow parsing '", 0) == 0)
    b = "number " + b.substr(b.find('\'') + 1, b.rfind('\'') - b.find('\'') - 1) + " is out of range";
  // The errors must match word for word. For 1e400 the rewrite above takes the text between the
  // quotes and gives "number 1e400 is out of range".
  ASSERT_EQ(a, b) << text;
  if (!a.empty()) return;
  json doc = bm::ToJSON(ours);
  ASSERT_EQ(doc, bm::ToJSON(theirs)) << text;
  std::string line;
  bm::AppendJSONText(line, ours);
  // Compact, with UTF-8 kept and invalid bytes replaced instead of raising an exception; the line
  // from AppendJSONText has to match it byte for byte.
  ASSERT_EQ(line, doc.dump(-1, ' ', false, json::error_handler_t::replace)) << text;
}

}  // namespace

TEST(BackendDecoding, AgreesWithTheDocumentTreeOnEveryShape) {
  Maker m(20270103);
  for (int round = 0; round < 2000; ++round) {
    std::string object = m.Damage(m.Object(0, kKeys));
    // The middle element may be of whatever kind, so lists with a wrong or null element between
    // two objects occur as well.
    std::string list = m.Damage("[" + m.Object(0, kKeys) + "," + m.Value(1, kKeys) + "," + m.Object(0, kKeys) + "]");
    Agree<bm::GetTaskStatusResponse>(object, "GetTaskStatusResponse");
    Agree<bm::GetPackageVersionsResponse>(object, "GetPackageVersionsResponse");
    Agree<bm::PostPackageInstallResponse>(object, "PostPackageInstallResponse");
    Agree<bm::PostPackageSearchResponse>(object, "PostPackageSearchResponse");
    Agree<bm::EnvironmentResponse>(object, "EnvironmentResponse");
    Agree<std::vector<bm::EnvironmentResponse>>(list, "EnvironmentResponse");
    // An object where a list is wanted tests the mismatch at the top level.
    Agree<std::vector<bm::EnvironmentResponse>>(object, "EnvironmentResponse");
    // ASSERT in Agree leaves only that function, so the loop has to stop itself; otherwise one
    // difference could be reported round after round.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(BackendDecoding, TheFaultReportedIsTheFirstInMemberOrder) {
  struct Case {
    std::string body, want;
  };
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      // Members in the record's order, not the document's.
      {R"({"is_default":"x","id":1})", "cannot unmarshal number into field EnvironmentResponse.id of type string"},
      // Of two members of one name the later counts, its fault and its value.
      {R"({"id":1,"id":"e1"})", ""},
      {R"({"id":"e1","id":1})", "cannot unmarshal number into field EnvironmentResponse.id of type string"},
      // Map keys sorted.
      {R"({"deployments":{"states":{"z":"1","a":true}}})",
       "cannot unmarshal bool into field Deployments.states of type map of int64"},
      // A syntax error anywhere wins over a member of the wrong kind before it.
      {R"({"task":1,"status":"x" )", "unexpected end of JSON input"},
      {R"({"task":1} x)", "invalid character 'x' at offset 11"},
  };
  // clang-format on
  for (const auto& c : cases) {
    bm::GetTaskStatusResponse task;
    bm::EnvironmentResponse env;
    // The record is picked by the body's text: one that mentions "task" or "deployments" is read
    // as a task status, the others as an environment.
    std::string why = c.body.find("task") != std::string::npos || c.body.find("deployments") != std::string::npos
                          ? bm::Decode(c.body, task)
                          : bm::Decode(c.body, env);
    // Offsets count from zero: in {"task":1} x the stray x is the character at 11.
    EXPECT_EQ(why, c.want) << c.body;
  }
}
