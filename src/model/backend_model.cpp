/*
 * Builds the JSON bodies of requests, decodes the platform's JSON answers into typed records and
 * writes such records back out as JSON text. Decoding runs nlohmann's event parser through
 * DecodeAnswer: the Decoder passes each event to the top of a stack of frames, and each container
 * that is opened is read, or skipped, by a frame of its own or by the frame already there. The
 * Fields overloads describe a record once for both directions, with AtField visiting them to
 * decode and Members to write. Faults travel as text, an empty string meaning success, and the
 * caller's record is replaced only when the whole answer was good.
 */
#include "model/backend_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "util/nesting.hpp"

namespace kestro::backend_model {

using nlohmann::json;
using nlohmann::ordered_json;

// ---- requests ---------------------------------------------------------------

ordered_json ToJSON(const PostPackageSearchRequest& r) {
  // An ordered_json keeps its members in the order they were added, so the order of these
  // assignments is the order in the body.
  ordered_json j = ordered_json::object();
  j["query"] = r.Query;
  j["sort"] = r.Sort;
  return j;
}

ordered_json ToJSON(const PostPackageInstallRequest& r) {
  ordered_json j = ordered_json::object();
  j["package"] = r.Package;
  j["version"] = r.Version;
  j["force"] = r.Force;
  // An empty Env leaves the key out altogether, unlike props, which is present in the body either
  // way.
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
// Whichever of the two is known goes into the body; with both empty the result is still an object,
// {}, not null.
ordered_json SlugAndId(const std::string& slug, const std::string& id) {
  ordered_json j = ordered_json::object();
  if (!slug.empty()) j["slug"] = slug;
  if (!id.empty()) j["id"] = id;
  return j;
}
}  // namespace

ordered_json ToJSON(const PutEnvironmentRequest& r) { return SlugAndId(r.Slug, r.Id); }
ordered_json ToJSON(const DeleteEnvironmentRequest& r) { return SlugAndId(r.Slug, r.Id); }

ordered_json ToJSON(const PostCloudRequest& r) {
  ordered_json j = ordered_json::object();
  j["roleArnId"] = r.RoleArnId;
  j["cloudFormationStackId"] = r.CloudFormationStackId;
  j["accountId"] = r.AccountId;
  // The three optional members (accountSlug, accountName, environment) are left out when empty,
  // while the role, stack, account id and provider are sent even as empty strings.
  if (!r.AccountSlug.empty()) j["accountSlug"] = r.AccountSlug;
  if (!r.AccountName.empty()) j["accountName"] = r.AccountName;
  j["provider"] = r.Provider;
  if (!r.Environment.empty()) j["environment"] = r.Environment;
  return j;
}

ordered_json ToJSON(const PostVendorSetupRequest& r) {
  ordered_json j = ordered_json::object();
  j["vendor"] = r.Vendor;
  j["cloud"] = ToJSON(r.Cloud);
  return j;
}

ordered_json ToJSON(const GetTaskStatusRequest& r) {
  ordered_json j = ordered_json::object();
  j["taskId"] = r.Task;
  return j;
}

// Compact, on one line. The replace handler turns bytes that are not valid UTF-8 into U+FFFD; with
// nlohmann's default handler dump would throw on them.
std::string Marshal(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// ---- responses as JSON ------------------------------------------------------

json ToJSON(const Package& r) {
  // A list of pairs that each begin with a string becomes an object, and a plain json sorts its
  // keys, so the order here has no effect. The keys must stay the same as in this record's Fields
  // list further down, or the document form and the text form of AppendText drift apart.
  return json{{"name", r.Name},       {"version", r.Version},        {"url", r.Url},
              {"created", r.Created}, {"verified_at", r.VerifiedAt}, {"downloads", r.Downloads}};
}

json ToJSON(const PostPackageSearchResponse& r) {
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
  // Starting from an object makes an empty map come out as {}; a default json would be null.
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
  return json{{"id", r.Id},
              {"name", r.Name},
              {"slug", r.Slug},
              {"is_default", r.IsDefault},
              {"is_active", r.IsActive},
              {"created", r.Created},
              {"cloud_account", r.CloudAccount}};
}

json ToJSON(const CloudResponse& r) {
  return json{{"id", r.Id},
              {"name", r.Name},
              {"slug", r.Slug},
              {"is_active", r.IsActive},
              {"created", r.Created},
              {"cloud_account", r.CloudAccount},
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

namespace {

// nlohmann's code for a number beyond what a double holds ("1e400").
constexpr int kNumberOverflow = 406;

// Shared by ParseJSON and DecodeAnswer, so that both ways of reading report an overflowing number
// in the same words.
std::string NumberOutOfRange(const std::string& text) { return fmt::format("number {} is out of range", text); }

}  // namespace

// Returns the fault in words, or an empty string on success. When parsing throws, the assignment
// to out has not happened, so out keeps its earlier value.
std::string ParseJSON(std::string_view body, json& out) {
  size_t first = 0;
  while (first < body.size() && std::isspace(static_cast<unsigned char>(body[first]))) ++first;
  // Covers the empty body and one of nothing but white space; from here on first is the offset of
  // a real character.
  if (first == body.size()) return "unexpected end of JSON input";
  // Decoded records are copied about; a body nested deeper than any answer
  // of the platform is refused before that could exhaust the stack.
  if (!util::JSONNestingWithin(body))
    return fmt::format("the answer is nested deeper than {} levels", util::kMaxNesting);
  try {
    out = json::parse(body.begin(), body.end());
    return "";
  } catch (const json::parse_error& e) {
    // e.byte is the 1-based position of the character that stopped the parser.
    size_t at = e.byte > 0 ? e.byte - 1 : 0;
    // A body that ends too early is reported one place past its last byte: for the five bytes
    // {"a": the parser stops at byte 6, so at is 5, which equals the size.
    if (at >= body.size()) return "unexpected end of JSON input";
    unsigned char c = static_cast<unsigned char>(body[at]);
    // A byte that cannot be printed is shown as two hex digits, so 0x01 reads as \x01 in the
    // message.
    std::string shown = std::isprint(c) ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02x}", c);
    // A stop at the first character that is not white space means no value had begun. For two
    // blanks followed by x, first and at are both 2, and the wording without an offset is used.
    if (at <= first) return fmt::format("invalid character '{}' looking for beginning of value", shown);
    return fmt::format("invalid character '{}' at offset {}", shown, at);
  } catch (const json::out_of_range& e) {
    // "... number overflow parsing '1e400'": the number between the quotes.
    std::string what = e.what();
    size_t open = what.find('\''), close = what.rfind('\'');
    // The number is cut out only for the overflow code and only when two separate quotes were
    // found; any other range error keeps the library's own text.
    if (e.id == kNumberOverflow && open != std::string::npos && close > open)
      return NumberOutOfRange(what.substr(open + 1, close - open - 1));
    return what;
  } catch (const std::exception& e) {
    return e.what();
  }
}

namespace {

// ---- the members of each answer record ----------------------------------------
// One list of members a record, read by the decoder below (which member a
// key names, how its value is taken) and by the text form of the log. A
// visitor offers Str, Flag, I64, Any, States, Rec and List.

template <typename V>
void Fields(V& v, Package& r) {
  // The order of these calls numbers the members, here name 0 to downloads 5. RecordFrame keeps
  // its faults by that number and reports the lowest, so moving a line changes which of two faults
  // a user sees. The written text does not depend on it, since AppendText sorts by key.
  v.Str("name", r.Name);
  v.Str("version", r.Version);
  v.Str("url", r.Url);
  v.Str("created", r.Created);
  v.Str("verified_at", r.VerifiedAt);
  v.I64("downloads", r.Downloads);
}
// The pointer only selects the overload and is never followed: callers pass a null pointer of the
// record's type. The name ends up in fault texts, as in "field Package.downloads".
constexpr const char* RecordName(const Package*) { return "Package"; }

template <typename V>
void Fields(V& v, PkgVersion& r) {
  v.Str("version", r.Version);
  v.I64("downloads", r.Downloads);
  v.Str("created", r.Created);
}
constexpr const char* RecordName(const PkgVersion*) { return "PkgVersion"; }

template <typename V>
void Fields(V& v, PostPackageSearchResponse& r) {
  v.List("packages", r.Packages);
  v.I64("results", r.Results);
  v.I64("total", r.Total);
}
constexpr const char* RecordName(const PostPackageSearchResponse*) { return "PostPackageSearchResponse"; }

template <typename V>
void Fields(V& v, GetPackageVersionsResponse& r) {
  v.Rec("package_info", r.Info);
  v.List("versions", r.Versions);
}
constexpr const char* RecordName(const GetPackageVersionsResponse*) { return "GetPackageVersionsResponse"; }

template <typename V>
void Fields(V& v, PostPackageGetResponse& r) {
  v.Str("version", r.Version);
  v.Flag("downloaded", r.Downloaded);
}
constexpr const char* RecordName(const PostPackageGetResponse*) { return "PostPackageGetResponse"; }

template <typename V>
void Fields(V& v, PostPackageStatusResponse& r) {
  v.Str("version", r.Version);
  v.Flag("inUse", r.InUse);
  v.Flag("downloaded", r.Downloaded);
}
constexpr const char* RecordName(const PostPackageStatusResponse*) { return "PostPackageStatusResponse"; }

// These eight members use up kMaxFields. A record with a ninth needs that constant raised first,
// because both the faults of RecordFrame and the list in Members are arrays of that size, indexed
// without a check.
template <typename V>
void Fields(V& v, PostPackageInstallResponse& r) {
  v.Str("plan", r.Plan);
  v.Str("acknowledgeUrl", r.AcknowledgeUrl);
  v.Flag("completed", r.Completed);
  v.Flag("actionRequired", r.ActionRequired);
  v.Str("task", r.Task);
  v.Str("blueprintDeployment", r.BlueprintDeployment);
  v.Str("artifactDeployment", r.ArtifactDeployment);
  v.Any("error", r.Error);
}
constexpr const char* RecordName(const PostPackageInstallResponse*) { return "PostPackageInstallResponse"; }

// Read as a record of its own inside GetTaskStatusResponse, so a fault in here names
// Deployments.total rather than a path from the outer record.
template <typename V>
void Fields(V& v, Deployments& r) {
  v.I64("total", r.Total);
  v.States("states", r.States);
}
constexpr const char* RecordName(const Deployments*) { return "Deployments"; }

template <typename V>
void Fields(V& v, GetTaskStatusResponse& r) {
  v.Str("task", r.Task);
  v.Str("status", r.Status);
  v.Rec("deployments", r.Deployments);
}
constexpr const char* RecordName(const GetTaskStatusResponse*) { return "GetTaskStatusResponse"; }

template <typename V>
void Fields(V& v, PostApproveDeploymentResponse& r) {
  v.Str("deployment", r.Deployment);
  v.Str("parent", r.Parent);
  v.Str("type", r.Type);
  v.Str("stage", r.Stage);
}
constexpr const char* RecordName(const PostApproveDeploymentResponse*) { return "PostApproveDeploymentResponse"; }

template <typename V>
void Fields(V& v, EnvironmentResponse& r) {
  v.Str("id", r.Id);
  v.Str("name", r.Name);
  v.Str("slug", r.Slug);
  v.Flag("is_default", r.IsDefault);
  v.Flag("is_active", r.IsActive);
  v.Str("created", r.Created);
  v.Str("cloud_account", r.CloudAccount);
}
constexpr const char* RecordName(const EnvironmentResponse*) { return "EnvironmentResponse"; }

template <typename V>
void Fields(V& v, CloudResponse& r) {
  v.Str("id", r.Id);
  v.Str("name", r.Name);
  v.Str("slug", r.Slug);
  v.Flag("is_active", r.IsActive);
  v.Str("created", r.Created);
  v.Str("cloud_account", r.CloudAccount);
  v.Str("assume_role_arn", r.AssumeRoleArn);
}
constexpr const char* RecordName(const CloudResponse*) { return "CloudResponse"; }

template <typename V>
void Fields(V& v, GetSetupPreflightResponse& r) {
  v.Str("cloud_provider", r.CloudProvider);
  v.Str("arn", r.Arn);
  v.Str("template_url", r.TemplateUrl);
  v.Str("external_id", r.ExternalId);
  v.Str("organization", r.Organization);
}
constexpr const char* RecordName(const GetSetupPreflightResponse*) { return "GetSetupPreflightResponse"; }

// The most members any record has.
constexpr size_t kMaxFields = 8;

// ---- decoding, as the parser reads ----------------------------------------------
// The answer is decoded straight into its record as the parser goes, never
// into a document tree first: a tree of a 16 MiB answer takes some twenty
// times its size. The outcome is that of reading the whole document and
// then the record's members in their order: a syntax error anywhere wins
// over a member of the wrong kind, the first such member in member order
// (list elements in order, map keys sorted) is the one reported, and of two
// members of one name the later counts.

// One value the parser delivers that is no container.
struct Scalar {
  enum class Kind { Null, Bool, Int, Uint, Float, String } kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  // Points at the parser's own string, so it holds only for the duration of the event. Frames move
  // the text out of it, which is why one Scalar may be consumed only once.
  std::string* s = nullptr;

  // The parser delivers whole numbers without a minus sign as unsigned and those with one as
  // signed, so both kinds are accepted. 9223372036854775807 still fits; one more does not, and the
  // result is false with out left as it was. A float is refused even when its value is whole, such
  // as 3.0.
  bool AsInt(int64_t& out) const {
    if (kind == Kind::Int) {
      out = i;
      return true;
    }
    if (kind == Kind::Uint && u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return true;
    }
    return false;
  }

  // Const only in name for strings: the text is moved out of the parser's string, so a second call
  // would not find it again.
  json ToJSON() const {
    switch (kind) {
      case Kind::Null:
        return nullptr;
      case Kind::Bool:
        return b;
      case Kind::Int:
        return i;
      case Kind::Uint:
        return u;
      case Kind::Float:
        return d;
      case Kind::String:
        return std::move(*s);
    }
    return nullptr;
  }
};

// A float is shown with its value, since "number 1.5" explains why an int64 member refused it.
// Whole numbers read just "number", among them one too large for int64.
std::string KindText(const Scalar& v) {
  switch (v.kind) {
    case Scalar::Kind::Null:
      return "null";
    case Scalar::Kind::Bool:
      return "bool";
    case Scalar::Kind::String:
      return "string";
    case Scalar::Kind::Float:
      return fmt::format("number {}", json(v.d).dump());
    default:
      return "number";
  }
}

// A string in downloads gives "cannot unmarshal string into field Package.downloads of type
// int64".
std::string FieldMismatch(const char* rec, const char* key, const std::string& kind, const char* type) {
  return fmt::format("cannot unmarshal {} into field {}.{} of type {}", kind, rec, key, type);
}

// How many elements the one large list of an answer holds, counted before
// it is decoded, so that its records are allocated once at their number:
// grown by doubling, a list of records takes up to twice its size while it
// moves into a larger block.
struct ListHint {
  const char* member = nullptr;  // the top-level record's member; null: the answer is the list
  size_t count = 0;
};

// The answer records whose one list may be large.
constexpr const char* LargeList(const PostPackageSearchResponse*) { return "packages"; }
constexpr const char* LargeList(const GetPackageVersionsResponse*) { return "versions"; }
// Taken by every other record type, because a pointer converts to const void* only when no closer
// overload fits. DecodeAnswer tests the first character of the result, so the empty name means
// that no counting pass is made.
constexpr const char* LargeList(const void*) { return ""; }  // none

// Counts the elements of the list a hint names, in a pass of the parser
// that keeps nothing. Of two members of one name the later counts, as it
// does when decoding. A text the parser refuses is counted as far as it
// goes: the decoding pass reports it.
class ListCounter {
 public:
  explicit ListCounter(ListHint& hint) : hint_(hint) {}

  bool null() { return Element(); }
  bool boolean(bool) { return Element(); }
  bool number_integer(json::number_integer_t) { return Element(); }
  bool number_unsigned(json::number_unsigned_t) { return Element(); }
  bool number_float(json::number_float_t, const std::string&) { return Element(); }
  bool string(std::string&) { return Element(); }
  bool binary(json::binary_t&) { return Element(); }
  // Counted before the depth goes up, so that the object counts as an element of the list around
  // it and not as something within itself.
  bool start_object(std::size_t) {
    Element();
    ++depth_;
    return true;
  }
  // Only a key of the outermost object can arm the counter; a member of the same name deeper down,
  // inside a record, is at a greater depth and is ignored.
  bool key(std::string& k) {
    armed_ = depth_ == 1 && hint_.member && k == hint_.member;
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) {
    // Decided before Element runs, which clears armed_. In {"packages":[{},{}]} the object brings
    // the depth to 1, the key arms, and the array brings the depth to 2, which becomes inside_.
    // Each {} then starts at depth 2 and is counted, giving 2. Setting the count to 0 here makes a
    // repeated list start over.
    bool target = hint_.member ? depth_ == 1 && armed_ : depth_ == 0;
    Element();
    ++depth_;
    if (target) {
      inside_ = depth_;
      hint_.count = 0;
    }
    return true;
  }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Only values directly in the list count, not those inside its records, whose depth is greater.
  // A value at depth 1 also uses up the key before it.
  bool Element() {
    if (inside_ > 0 && depth_ == inside_) ++hint_.count;
    if (depth_ == 1) armed_ = false;
    return true;
  }
  // An element that closes is one level deeper than inside_, so only the end of the list itself
  // stops the counting.
  bool Close() {
    if (depth_ == inside_) inside_ = 0;
    --depth_;
    return true;
  }

  ListHint& hint_;
  int depth_ = 0;
  int inside_ = 0;  // the depth of the counted list's elements while in it
  bool armed_ = false;
};

class Decoder;

// What reads one container (or, at the bottom, the whole answer).
class Frame {
 public:
  virtual ~Frame() = default;
  virtual void Key(std::string&) {}
  virtual void Value(Decoder& d, const Scalar& v) = 0;
  // An implementation of StartObject or StartArray must either push a frame that takes the
  // matching end event or keep the container to itself and answer true for that end in EndInside.
  // Otherwise Decoder::End would pop the wrong frame.
  virtual void StartObject(Decoder& d) = 0;
  virtual void StartArray(Decoder& d) = 0;
  // The end of a container this frame keeps to itself (true), or of its own.
  virtual bool EndInside() { return false; }
  // A container read by a frame of its own ended with this fault (empty: none).
  virtual void ChildDone(std::string fault) { (void)fault; }
  // This frame's container ends: its first fault.
  virtual std::string End() { return ""; }
};

// Reads past a value of no interest, however deep.
class SkipFrame : public Frame {
 public:
  void Value(Decoder&, const Scalar&) override {}
  void StartObject(Decoder&) override { ++depth_; }
  void StartArray(Decoder&) override { ++depth_; }
  // Only containers within the skipped one raise the depth. For [[1],2] the inner array makes it 1
  // and its end answers true; the outer end then finds 0 and answers false, which lets the Decoder
  // pop this frame.
  bool EndInside() override { return depth_-- > 0; }

 private:
  int depth_ = 0;
};

// Builds a member of any kind as a document (small: the install's "error").
class AnyFrame : public Frame {
 public:
  AnyFrame(json& target, bool object) : root_(&target) {
    *root_ = object ? json::object() : json::array();
    // open_ holds the chain of containers from the root to the innermost one open. The pointers
    // stay good because only the innermost container gains elements, and a child's pointer is
    // dropped before its parent grows again.
    open_.push_back(root_);
  }
  void Key(std::string& k) override { key_ = std::move(k); }
  void Value(Decoder&, const Scalar& v) override { Add(v.ToJSON()); }
  void StartObject(Decoder&) override { open_.push_back(Add(json::object())); }
  void StartArray(Decoder&) override { open_.push_back(Add(json::array())); }
  // False once the root itself has closed, which hands control back to the frame below.
  bool EndInside() override {
    open_.pop_back();
    return !open_.empty();
  }

 private:
  // Returns where the value came to rest, so that a container just added can be opened there. In
  // an object a repeated key replaces the earlier value. One key_ serves all levels, because a key
  // is always followed at once by its own value.
  json* Add(json v) {
    json& cur = *open_.back();
    if (cur.is_array()) {
      cur.push_back(std::move(v));
      return &cur.back();
    }
    json& slot = cur[key_];
    slot = std::move(v);
    return &slot;
  }

  json* root_;
  std::vector<json*> open_;
  std::string key_;
};

// Receives the parser's events and passes them to the innermost frame. The bottom frame has to be
// pushed before parsing begins, because Top does not check for an empty stack.
class Decoder {
 public:
  // Frames call this from within their own methods. Growing the vector moves only the owning
  // pointers, never the frames, so the calling frame and the references held by others stay valid.
  void Push(std::unique_ptr<Frame> f) { frames_.push_back(std::move(f)); }
  Frame& Top() { return *frames_.back(); }

  // The parser's events.
  bool null() { return Put(Scalar{}); }
  bool boolean(bool b) {
    Scalar v;
    v.kind = Scalar::Kind::Bool;
    v.b = b;
    return Put(v);
  }
  bool number_integer(json::number_integer_t n) {
    Scalar v;
    v.kind = Scalar::Kind::Int;
    v.i = n;
    return Put(v);
  }
  bool number_unsigned(json::number_unsigned_t n) {
    Scalar v;
    v.kind = Scalar::Kind::Uint;
    v.u = n;
    return Put(v);
  }
  bool number_float(json::number_float_t n, const std::string&) {
    Scalar v;
    v.kind = Scalar::Kind::Float;
    v.d = n;
    return Put(v);
  }
  bool string(std::string& s) {
    Scalar v;
    v.kind = Scalar::Kind::String;
    v.s = &s;
    return Put(v);
  }
  // JSON text has no binary values; the parser's interface merely requires the method.
  bool binary(json::binary_t&) { return Put(Scalar{}); }
  bool start_object(std::size_t) {
    Top().StartObject(*this);
    return true;
  }
  bool key(std::string& k) {
    Top().Key(k);
    return true;
  }
  bool end_object() { return End(); }
  bool start_array(std::size_t) {
    Top().StartArray(*this);
    return true;
  }
  bool end_array() { return End(); }
  // Returning false makes sax_parse stop without throwing. For an overflow both fields are set,
  // the token being the number as it was written, so DecodeAnswer has to look at tooLarge before
  // syntaxAt.
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
    syntaxAt = position;
    if (e.id == kNumberOverflow) tooLarge = token;
    return false;
  }

  // 1-based position of the character that stopped the parser; 0: none.
  size_t syntaxAt = 0;
  // The number that stopped it, too large for any number type.
  std::string tooLarge;

 private:
  bool Put(const Scalar& v) {
    Top().Value(*this, v);
    return true;
  }
  // The frame gets the first say, as the end may belong to a container it keeps to itself.
  // Otherwise its fault is taken before it is destroyed and handed to its parent. A parent is
  // always there: the answer frame at the bottom gives every container to another frame and so
  // never sees an end of its own.
  bool End() {
    if (Top().EndInside()) return true;
    std::string fault = Top().End();
    frames_.pop_back();
    Top().ChildDone(std::move(fault));
    return true;
  }

  std::vector<std::unique_ptr<Frame>> frames_;
};

// Declared ahead because the two refer to each other: a list opens a frame for each record, and a
// record opens one for its list members.
template <typename T>
class RecordFrame;

// A list of records: a member's, or a whole answer's (whose elements that
// are no records are reported in other words).
template <typename T>
class ListFrame : public Frame {
 public:
  // rec and key name the member; for a whole answer rec is null.
  ListFrame(std::vector<T>& out, const char* rec, const char* key) : out_(out), rec_(rec), key_(key) {}

  // A null element becomes a record with default values and the list goes on; any other plain
  // value stops it.
  void Value(Decoder&, const Scalar& v) override {
    if (stopped_) return;
    if (v.kind == Scalar::Kind::Null) {
      out_.emplace_back();
      return;
    }
    Stop(KindText(v));
  }
  // After a stop the rest of the list still has to be read past, so that start and end events stay
  // paired and a later syntax error is still found.
  void StartObject(Decoder& d) override {
    if (stopped_) return d.Push(std::make_unique<SkipFrame>());
    out_.emplace_back();
    // The reference to the new element holds as long as it is needed, since the next element is
    // added only after this record's frame has ended.
    d.Push(std::make_unique<RecordFrame<T>>(out_.back()));
  }
  void StartArray(Decoder& d) override {
    if (!stopped_) Stop("array");
    d.Push(std::make_unique<SkipFrame>());
  }
  // A faulty record does not stop the list, but only the first fault is kept, and that is the one
  // of the earliest element.
  void ChildDone(std::string fault) override {
    if (fault_.empty()) fault_ = std::move(fault);
  }
  std::string End() override { return fault_; }

 private:
  // An element that is no record ends the reading of the list.
  void Stop(const std::string& kind) {
    stopped_ = true;
    // An earlier record's fault comes before this one in list order and is kept.
    if (!fault_.empty()) return;
    fault_ = rec_
                 ? FieldMismatch(rec_, key_, kind, "array of objects")
                 : fmt::format("cannot unmarshal {} into value of type {}", kind, RecordName(static_cast<T*>(nullptr)));
  }

  std::vector<T>& out_;
  const char* rec_;
  const char* key_;
  bool stopped_ = false;
  std::string fault_;
};

// A map of whole numbers by name.
class StatesFrame : public Frame {
 public:
  StatesFrame(std::map<std::string, int64_t>& out, const char* rec, const char* key)
      : out_(out), rec_(rec), key_(key) {}

  void Key(std::string& k) override { name_ = std::move(k); }
  void Value(Decoder&, const Scalar& v) override {
    int64_t n = 0;
    // Null stores 0, as n is untouched then. A good value also erases the fault of an earlier
    // entry of the same name, since the later of the two counts.
    if (v.kind == Scalar::Kind::Null || v.AsInt(n)) {
      out_[name_] = n;
      faults_.erase(name_);
    } else {
      faults_[name_] = KindText(v);
    }
  }
  void StartObject(Decoder& d) override {
    faults_[name_] = "object";
    d.Push(std::make_unique<SkipFrame>());
  }
  void StartArray(Decoder& d) override {
    faults_[name_] = "array";
    d.Push(std::make_unique<SkipFrame>());
  }
  std::string End() override {
    if (faults_.empty()) return "";
    // The map is sorted, so {"b":"x","a":true} reports the bool of a although b came first in the
    // text. The message names the member and the kind found, not the entry.
    return FieldMismatch(rec_, key_, faults_.begin()->second, "map of int64");
  }

 private:
  std::map<std::string, int64_t>& out_;
  const char* rec_;
  const char* key_;
  std::string name_;
  std::map<std::string, std::string> faults_;  // by name, so the first in name order is reported
};

// What kind of member a field is.
struct StrK {};
struct FlagK {};
struct IntK {};
struct AnyK {};
struct StatesK {};
struct RecK {};
struct ListK {};

// Finds the member a key names and hands it to op with its kind.
template <typename Op>
struct AtField {
  const char* key;
  Op& op;
  int index = 0;
  int found = -1;
  // Every member visited raises index, matched or not, so found is its place in the Fields list,
  // or -1 for an unknown key. The field reaches op with its real type and a kind tag, which lets
  // the compiler choose the right Take or Open overload.
  template <typename F>
  void Check(const char* k, F& field, auto kind) {
    if (found < 0 && std::strcmp(k, key) == 0) {
      found = index;
      op(k, field, kind);
    }
    ++index;
  }
  void Str(const char* k, std::string& f) { Check(k, f, StrK{}); }
  void Flag(const char* k, bool& f) { Check(k, f, FlagK{}); }
  void I64(const char* k, int64_t& f) { Check(k, f, IntK{}); }
  void Any(const char* k, json& f) { Check(k, f, AnyK{}); }
  void States(const char* k, std::map<std::string, int64_t>& f) { Check(k, f, StatesK{}); }
  template <typename U>
  void Rec(const char* k, U& f) {
    Check(k, f, RecK{});
  }
  template <typename U>
  void List(const char* k, std::vector<U>& f) {
    Check(k, f, ListK{});
  }
};

// Reads one object into its record. Key finds the member's number, and the value or container that
// follows is dispatched again by the same key to the overload for its kind. Faults wait in one
// slot per member until End picks one, so a member of the wrong kind does not end the parsing.
template <typename T>
class RecordFrame : public Frame {
 public:
  explicit RecordFrame(T& out, const ListHint* hint = nullptr) : out_(out), hint_(hint) {}

  void Key(std::string& k) override {
    key_ = std::move(k);
    index_ = -1;
    // An op that does nothing serves only to set index_. This has to happen before the value
    // arrives: Dispatch updates index_ after its op has run, while Fault and Open read it within
    // the op.
    Dispatch([](const char*, auto&, auto) {});
    // The later of two members of one name counts, its fault too.
    if (index_ >= 0) faults_[index_].clear();
  }

  // For an unknown key the op is never called and the value is dropped.
  void Value(Decoder&, const Scalar& v) override {
    Dispatch([&](const char* k, auto& field, auto kind) { Take(k, field, kind, v); });
  }

  void StartObject(Decoder& d) override {
    bool taken = false;
    Dispatch([&](const char* k, auto& field, auto kind) { taken = Open(d, k, field, kind, true); });
    // Reached for an unknown key as well as for a member that cannot hold this container; in the
    // second case Open has already recorded the fault.
    if (!taken) d.Push(std::make_unique<SkipFrame>());
  }

  void StartArray(Decoder& d) override {
    bool taken = false;
    Dispatch([&](const char* k, auto& field, auto kind) { taken = Open(d, k, field, kind, false); });
    if (!taken) d.Push(std::make_unique<SkipFrame>());
  }

  void ChildDone(std::string fault) override {
    // A skipped container also ends here, with an empty fault, which must not wipe out the
    // mismatch that Open recorded for it.
    if (child_ >= 0 && !fault.empty()) faults_[child_] = std::move(fault);
  }

  std::string End() override {
    // Goes by member order, not by the order of the text: if a Package has a string in downloads
    // and then a number in name, the fault of name is reported, as it is member 0 and downloads is
    // 5.
    for (auto& f : faults_) {
      if (!f.empty()) return f;
    }
    return "";
  }

 private:
  template <typename Op>
  void Dispatch(Op op) {
    AtField<Op> at{key_.c_str(), op};
    Fields(at, out_);
    index_ = at.found;
  }

  static constexpr const char* Name() { return RecordName(static_cast<T*>(nullptr)); }

  void Fault(const char* k, const std::string& kind, const char* type) {
    faults_[index_ >= 0 ? index_ : 0] = FieldMismatch(Name(), k, kind, type);
  }

  // A value that is no container.
  void Take(const char* k, std::string& f, StrK, const Scalar& v) {
    // Null is accepted for every kind of member and sets it back to its empty value, so a null
    // after an earlier member of the same name clears that one. Only the json member stores the
    // null itself.
    if (v.kind == Scalar::Kind::Null) {
      f.clear();
    } else if (v.kind == Scalar::Kind::String) {
      f = std::move(*v.s);
    } else {
      Fault(k, KindText(v), "string");
    }
  }
  void Take(const char* k, bool& f, FlagK, const Scalar& v) {
    if (v.kind == Scalar::Kind::Null) {
      f = false;
    } else if (v.kind == Scalar::Kind::Bool) {
      f = v.b;
    } else {
      Fault(k, KindText(v), "bool");
    }
  }
  void Take(const char* k, int64_t& f, IntK, const Scalar& v) {
    if (v.kind == Scalar::Kind::Null) {
      f = 0;
    } else if (!v.AsInt(f)) {
      Fault(k, KindText(v), "int64");
    }
  }
  void Take(const char*, json& f, AnyK, const Scalar& v) { f = v.ToJSON(); }
  void Take(const char* k, std::map<std::string, int64_t>& f, StatesK, const Scalar& v) {
    f.clear();
    if (v.kind != Scalar::Kind::Null) Fault(k, KindText(v), "map of int64");
  }
  template <typename U>
  void Take(const char* k, U& f, RecK, const Scalar& v) {
    // Reset before the check, so that nothing of an earlier object of the same name is mixed into
    // this one. The list and map overloads clear their fields for the same reason.
    f = U{};
    if (v.kind != Scalar::Kind::Null) Fault(k, KindText(v), "object");
  }
  template <typename U>
  void Take(const char* k, std::vector<U>& f, ListK, const Scalar& v) {
    f.clear();
    if (v.kind != Scalar::Kind::Null) Fault(k, KindText(v), "array");
  }

  // The start of a container: read by a frame of its own (true), or a
  // fault and skipped (false).
  template <typename F, typename K>
  bool Open(Decoder&, const char* k, F&, K, bool object) {
    // Strings, flags and whole numbers end up here, as the more specific overloads below take the
    // kinds that can hold a container. An object in downloads is reported as "cannot unmarshal
    // object into field Package.downloads of type int64".
    const char* type = std::is_same_v<K, StrK>    ? "string"
                       : std::is_same_v<K, FlagK> ? "bool"
                       : std::is_same_v<K, IntK>  ? "int64"
                       : std::is_same_v<K, RecK>  ? "object"
                       : std::is_same_v<K, ListK> ? "array"
                                                  : "map of int64";
    Fault(k, object ? "object" : "array", type);
    return false;
  }
  bool Open(Decoder& d, const char*, json& f, AnyK, bool object) {
    // child_ is not set, because an AnyFrame accepts whatever it is given and ends without a
    // fault.
    d.Push(std::make_unique<AnyFrame>(f, object));
    return true;
  }
  bool Open(Decoder& d, const char* k, std::map<std::string, int64_t>& f, StatesK, bool object) {
    f.clear();
    if (!object) {
      Fault(k, "array", "map of int64");
      return false;
    }
    child_ = index_;
    d.Push(std::make_unique<StatesFrame>(f, Name(), k));
    return true;
  }
  template <typename U>
  bool Open(Decoder& d, const char* k, U& f, RecK, bool object) {
    f = U{};
    if (!object) {
      Fault(k, "array", "object");
      return false;
    }
    child_ = index_;
    // No hint is passed on, so the counted number is used only for a list of the outermost record.
    d.Push(std::make_unique<RecordFrame<U>>(f));
    return true;
  }
  template <typename U>
  bool Open(Decoder& d, const char* k, std::vector<U>& f, ListK, bool object) {
    f.clear();
    if (object) {
      Fault(k, "object", "array");
      return false;
    }
    // With room for all elements made at once, the list does not move while it fills. A count that
    // is too low costs only time and memory, as the vector still grows when needed.
    if (hint_ && hint_->member && std::strcmp(k, hint_->member) == 0) f.reserve(hint_->count);
    child_ = index_;
    d.Push(std::make_unique<ListFrame<U>>(f, Name(), k));
    return true;
  }

  T& out_;
  const ListHint* hint_;  // for the top-level record only
  std::string key_;
  int index_ = -1;  // the member the last key named; -1: none
  int child_ = -1;  // the member whose container is being read
  std::array<std::string, kMaxFields> faults_;
};

// The whole answer: one record, or a list of them (null reads as none).
template <typename T>
class AnswerFrame : public Frame {
 public:
  AnswerFrame(T& out, const ListHint& hint) : out_(out), hint_(hint) {}
  // Null is refused here like any other plain value; only the list form below accepts it.
  void Value(Decoder&, const Scalar& v) override { Wrong(KindText(v)); }
  void StartObject(Decoder& d) override { d.Push(std::make_unique<RecordFrame<T>>(out_, &hint_)); }
  void StartArray(Decoder& d) override {
    Wrong("array");
    d.Push(std::make_unique<SkipFrame>());
  }
  void ChildDone(std::string f) override {
    if (!f.empty()) fault = std::move(f);
  }
  std::string fault;

 private:
  void Wrong(const std::string& kind) {
    fault = fmt::format("cannot unmarshal {} into value of type {}", kind, RecordName(static_cast<T*>(nullptr)));
  }
  T& out_;
  const ListHint& hint_;
};

// The form for answers that are a list: null leaves the list empty, and an object in its place is
// a fault whose text has [] before the record's name.
template <typename T>
class AnswerFrame<std::vector<T>> : public Frame {
 public:
  AnswerFrame(std::vector<T>& out, const ListHint& hint) : out_(out), hint_(hint) {}
  void Value(Decoder&, const Scalar& v) override {
    if (v.kind != Scalar::Kind::Null) Wrong(KindText(v));
  }
  void StartObject(Decoder& d) override {
    Wrong("object");
    d.Push(std::make_unique<SkipFrame>());
  }
  void StartArray(Decoder& d) override {
    out_.clear();
    out_.reserve(hint_.count);
    // The null names tell ListFrame that this is the whole answer, so an element of the wrong kind
    // is reported without a member name.
    d.Push(std::make_unique<ListFrame<T>>(out_, nullptr, nullptr));
  }
  void ChildDone(std::string f) override {
    if (!f.empty()) fault = std::move(f);
  }
  std::string fault;

 private:
  void Wrong(const std::string& kind) {
    fault = fmt::format("cannot unmarshal {} into value of type []{}", kind, RecordName(static_cast<T*>(nullptr)));
  }
  std::vector<T>& out_;
  const ListHint& hint_;
};

// What stopped the parser, in the words of ParseJSON.
std::string SyntaxFault(std::string_view body, size_t first, size_t byte) {
  // Follows the same rules as the parse_error branch of ParseJSON. A change of wording or of the
  // position arithmetic has to be made in both, or the two ways of reading describe the same text
  // differently.
  size_t at = byte > 0 ? byte - 1 : 0;
  if (at >= body.size()) return "unexpected end of JSON input";
  unsigned char c = static_cast<unsigned char>(body[at]);
  std::string shown = std::isprint(c) ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02x}", c);
  if (at <= first) return fmt::format("invalid character '{}' looking for beginning of value", shown);
  return fmt::format("invalid character '{}' at offset {}", shown, at);
}

template <typename T>
struct IsList : std::false_type {};
template <typename T>
struct IsList<std::vector<T>> : std::true_type {};

template <typename T>
std::string DecodeAnswer(std::string_view body, T& out) {
  size_t first = 0;
  while (first < body.size() && std::isspace(static_cast<unsigned char>(body[first]))) ++first;
  if (first == body.size()) return "unexpected end of JSON input";
  if (!util::JSONNestingWithin(body))
    return fmt::format("the answer is nested deeper than {} levels", util::kMaxNesting);
  // Everything is decoded into this local record, so a fault at any point leaves the caller's
  // record as it was.
  T rec{};
  ListHint hint;
  constexpr bool isList = IsList<T>::value;
  if (isList || *LargeList(static_cast<T*>(nullptr))) {
    if (!isList) hint.member = LargeList(static_cast<T*>(nullptr));
    ListCounter counter(hint);
    // The count only saves memory, so this pass reports nothing: if it throws, the count falls
    // back to 0 and the decoding pass runs without a reservation.
    try {
      json::sax_parse(body.data(), body.data() + body.size(), &counter);
    } catch (const std::exception&) {
      hint.count = 0;
    }
  }
  Decoder d;
  // The Decoder owns the frame. The plain pointer is kept to read its fault after parsing and is
  // good for as long as d lives.
  auto* answer = new AnswerFrame<T>(rec, hint);
  d.Push(std::unique_ptr<Frame>(answer));
  try {
    // The result is not needed, as parse_error leaves its trace in d. The parser is strict by
    // default, so anything but white space after the value is a syntax error too.
    json::sax_parse(body.data(), body.data() + body.size(), &d);
  } catch (const std::exception& e) {
    return e.what();
  }
  // The order matters: an overflow also sets syntaxAt and would otherwise be reported as an
  // invalid character, and both come before a member of the wrong kind, which may have been noted
  // before the parser stopped.
  if (!d.tooLarge.empty()) return NumberOutOfRange(d.tooLarge);
  if (d.syntaxAt > 0) return SyntaxFault(body, first, d.syntaxAt);
  if (!answer->fault.empty()) return answer->fault;
  out = std::move(rec);
  return "";
}

// ---- the text form of a record ----------------------------------------------------
// What the log shows of an answer, written straight from the record: the
// same text as its document form dumped (members sorted by name), without
// building that document, and handed on in pieces as it grows.

constexpr size_t kTextPiece = 64u << 10;

struct TextOut {
  std::string& text;
  const TextFlush* flush;
  // Hands the text on only once it has reached 65536 bytes. It is called between elements, so a
  // piece can be larger by up to one element. The flush has to empty the text, or each later call
  // would hand out the same bytes again.
  void Piece() {
    if (flush && *flush && text.size() >= kTextPiece) (*flush)(text);
  }
};

void AppendString(TextOut& out, const std::string& s) {
  // Going through a json string gives the quotes and the escapes, and the same replacement of
  // invalid UTF-8 as a dumped document has.
  out.text += json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

void AppendText(TextOut& out, const std::string& s) { AppendString(out, s); }
void AppendText(TextOut& out, bool b) { out.text += b ? "true" : "false"; }
void AppendText(TextOut& out, int64_t n) { out.text += std::to_string(n); }
void AppendText(TextOut& out, const json& j) { out.text += j.dump(-1, ' ', false, json::error_handler_t::replace); }
void AppendText(TextOut& out, const std::map<std::string, int64_t>& m) {
  out.text += '{';
  bool first = true;
  // A std::map is walked in key order, which is also the order of a json object's members, so no
  // sorting is needed.
  for (const auto& [k, v] : m) {
    if (!first) out.text += ',';
    first = false;
    AppendString(out, k);
    out.text += ':';
    out.text += std::to_string(v);
    out.Piece();
  }
  out.text += '}';
}
// Declared ahead because the list writer calls it for its elements, while its definition needs
// Members, which follows.
template <typename T>
void AppendText(TextOut& out, const T& rec);
template <typename T>
void AppendText(TextOut& out, const std::vector<T>& list) {
  out.text += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.text += ',';
    AppendText(out, list[i]);
    // Checked after each element, which keeps the text of a long list near one piece in size
    // instead of letting the whole list gather in memory.
    out.Piece();
  }
  out.text += ']';
}

// The members of a record with how each is written.
struct Members {
  // Members differ in type, so each is kept as an untyped pointer along with the function that
  // knows its type. This lets them share one array and be sorted. The pointers lead into the
  // record, which must outlive the list.
  struct Member {
    const char* key;
    void (*append)(TextOut&, const void*);
    const void* field;
  };
  std::array<Member, kMaxFields> list{};
  size_t n = 0;

  template <typename F>
  void Add(const char* k, const F& f) {
    // A lambda without captures converts to a plain function pointer; F is fixed when it is made,
    // so the cast back always matches the field it was stored with.
    list[n++] = {k, [](TextOut& out, const void* p) { AppendText(out, *static_cast<const F*>(p)); }, &f};
  }
  void Str(const char* k, std::string& f) { Add(k, f); }
  void Flag(const char* k, bool& f) { Add(k, f); }
  void I64(const char* k, int64_t& f) { Add(k, f); }
  void Any(const char* k, json& f) { Add(k, f); }
  void States(const char* k, std::map<std::string, int64_t>& f) { Add(k, f); }
  template <typename U>
  void Rec(const char* k, U& f) {
    Add(k, f);
  }
  template <typename U>
  void List(const char* k, std::vector<U>& f) {
    Add(k, f);
  }
};

template <typename T>
void AppendText(TextOut& out, const T& rec) {
  Members m;
  // Fields takes a record that can be changed, because the decoder writes through the same list.
  Fields(m, const_cast<T&>(rec));  // only read
  // Sorting by key gives the order of a json object. A Package comes out as created, downloads,
  // name, url, verified_at, version. Only the first n entries are filled, and the rest must stay
  // out of the sort, as their null keys would reach strcmp.
  std::sort(m.list.begin(), m.list.begin() + m.n,
            [](const Members::Member& a, const Members::Member& b) { return std::strcmp(a.key, b.key) < 0; });
  out.text += '{';
  for (size_t i = 0; i < m.n; ++i) {
    if (i) out.text += ',';
    // Keys are written without escaping: they come from the literals in the Fields lists, which
    // must therefore stay free of quotes, backslashes and control characters.
    out.text += '"';
    out.text += m.list[i].key;
    out.text += "\":";
    m.list[i].append(out, m.list[i].field);
  }
  out.text += '}';
}

// Adds to whatever text already holds. The last piece is not flushed but left in text for the
// caller to write out, and with an empty flush the whole record stays there.
template <typename T>
void AppendTextOf(std::string& text, const T& rec, const TextFlush& flush) {
  TextOut out{text, &flush};
  AppendText(out, rec);
}

}  // namespace

// These overloads are the way in to the templates above, which are local to this unit. An answer
// type needs a Fields list, a RecordName and an overload here to be decoded.
std::string Decode(std::string_view b, Package& o) { return DecodeAnswer(b, o); }
std::string Decode(std::string_view b, PostPackageSearchResponse& o) { return DecodeAnswer(b, o); }
std::string Decode(std::string_view b, GetPackageVersionsResponse& o) { return DecodeAnswer(b, o); }
std::string Decode(std::string_view b, PostPackageGetResponse& o) { return DecodeAnswer(b, o); }
std::string Decode(std::string_view b, PostPackageStatusResponse& o) { return DecodeAnswer(b, o); }
std::string Decode(std::string_view b, PostPackageInstallResponse& o) { return DecodeAnswer(b, o); }
std::string Decode(std::string_view b, GetTaskStatusResponse& o) { return DecodeAnswer(b, o); }
std::string Decode(std::string_view b, PostApproveDeploymentResponse& o) { return DecodeAnswer(b, o); }
std::string Decode(std::string_view b, EnvironmentResponse& o) { return DecodeAnswer(b, o); }
std::string Decode(std::string_view b, CloudResponse& o) { return DecodeAnswer(b, o); }
std::string Decode(std::string_view b, GetSetupPreflightResponse& o) { return DecodeAnswer(b, o); }
// A vector selects the list form of AnswerFrame, and its elements are counted before they are
// decoded.
std::string Decode(std::string_view b, std::vector<EnvironmentResponse>& o) { return DecodeAnswer(b, o); }
std::string Decode(std::string_view b, std::vector<CloudResponse>& o) { return DecodeAnswer(b, o); }

// A Package has neither a list nor a map, so Piece is never reached and flush is not called.
void AppendJSONText(std::string& out, const Package& r, const TextFlush& flush) { AppendTextOf(out, r, flush); }
void AppendJSONText(std::string& out, const PostPackageSearchResponse& r, const TextFlush& flush) {
  AppendTextOf(out, r, flush);
}
void AppendJSONText(std::string& out, const GetPackageVersionsResponse& r, const TextFlush& flush) {
  AppendTextOf(out, r, flush);
}
void AppendJSONText(std::string& out, const PostPackageGetResponse& r, const TextFlush& flush) {
  AppendTextOf(out, r, flush);
}
void AppendJSONText(std::string& out, const PostPackageStatusResponse& r, const TextFlush& flush) {
  AppendTextOf(out, r, flush);
}
void AppendJSONText(std::string& out, const PostPackageInstallResponse& r, const TextFlush& flush) {
  AppendTextOf(out, r, flush);
}
void AppendJSONText(std::string& out, const GetTaskStatusResponse& r, const TextFlush& flush) {
  AppendTextOf(out, r, flush);
}
void AppendJSONText(std::string& out, const PostApproveDeploymentResponse& r, const TextFlush& flush) {
  AppendTextOf(out, r, flush);
}
void AppendJSONText(std::string& out, const EnvironmentResponse& r, const TextFlush& flush) {
  AppendTextOf(out, r, flush);
}
void AppendJSONText(std::string& out, const CloudResponse& r, const TextFlush& flush) { AppendTextOf(out, r, flush); }
void AppendJSONText(std::string& out, const GetSetupPreflightResponse& r, const TextFlush& flush) {
  AppendTextOf(out, r, flush);
}
// A list as the whole answer goes straight to the list writer, so flush may be called between its
// elements.
void AppendJSONText(std::string& out, const std::vector<EnvironmentResponse>& r, const TextFlush& flush) {
  AppendTextOf(out, r, flush);
}
void AppendJSONText(std::string& out, const std::vector<CloudResponse>& r, const TextFlush& flush) {
  AppendTextOf(out, r, flush);
}

}  // namespace kestro::backend_model
