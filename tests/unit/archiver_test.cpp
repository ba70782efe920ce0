// The project archiver on real files, with the archives checked by
// independent readers: `unzip -t` and Python's zipfile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "archiver/zip_archiver.hpp"
#include "platform/cleanup.hpp"
#include "term/io.hpp"

namespace fs = std::filesystem;
using kestro::Err;
using kestro::archiver::zipArchiver;
using nlohmann::json;

namespace {

// Gives each test a folder of its own under the system's temporary directory and removes it with
// all its contents at scope end. Declare it before whatever works inside it, since destruction
// runs in reverse order and the folder must go last.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen letters over the six X's in place, so the template has to be a
    // writable string that lives through the call; the pointer it returns is copied into path_.
    std::string tmpl = (fs::temp_directory_path() / "kestro-archiver-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code form reports a failed removal through ec instead of throwing, as an exception
    // leaving a destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Gives a plain string, so results join with + into messages and commands; / binds tighter than
  // +, so the path is joined first. The name must be relative, because fs::path drops its left
  // side when the right one is absolute. A trailing slash is kept, which some tests rely on to
  // name a source as "bp/".
  std::string operator/(const std::string& name) const { return (fs::path(path_) / name).string(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Creates the parent folders first, so a test can lay out a whole tree by naming its files. The
// unnamed stream closes at the end of its statement, so the bytes are in the file on return;
// existing content is replaced. The path needs a folder part, which tmp / name always supplies.
void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Binary mode and the buffer copy keep NUL bytes and line ends as they are. A file that cannot be
// opened reads as an empty string, just like one of zero length, so where presence itself matters
// the tests ask fs::exists or list the folder.
std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs a command line through the shell and collects its output until end of file, with error
// output folded in so that a failing assertion can print the reason. The text is not quoted here:
// callers put quotes around the paths themselves.
std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command and gives a wait status, not an exit code. Exit code 1 arrives as
  // 1 after WEXITSTATUS, while a command ended by a signal is reported as -1, so it can't pass for
  // success.
  int rc = ::pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// Runs a Python script with the arguments (already quoted). Each call writes
// the script to a file of its own: the tests of this file run in parallel
// processes, and one that rewrote a shared script while another ran it made
// that one read an empty script.
std::string RunPython(const char* script, const std::string& args, int* status) {
  // The 3 given to mkstemps is the length of ".py", the part after the X's that must stay. The
  // call creates the file and so reserves the name against parallel processes; the descriptor is
  // not needed for writing, as the script is written by path.
  std::string path = (fs::temp_directory_path() / "kestro-archiver-test-XXXXXX.py").string();
  int fd = ::mkstemps(path.data(), 3);
  if (fd < 0) {
    *status = -1;
    return "mkstemps failed";
  }
  ::close(fd);
  // The temporary stream is flushed and closed when this statement ends, before the interpreter
  // opens the file.
  std::ofstream(path) << script;
  std::string out = Shell("/usr/bin/python3 " + path + " " + args, status);
  ::unlink(path.c_str());
  return out;
}

// What Python's zipfile reads: per entry name, method, unix mode, local
// date-time and content (hex); testzip() must find no bad entry.
json PyList(const std::string& zip) {
  // The upper 16 bits of external_attr hold the unix mode, file type included. Contents travel as
  // hex because JSON strings can't carry arbitrary bytes, so a length taken from 'data' is twice
  // the number of bytes.
  const char* script =
      "import zipfile,sys,json\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "print(json.dumps([{'name':i.filename,'method':i.compress_type,'mode':i.external_attr>>16,"
      "'dt':list(i.date_time),'data':z.read(i.filename).hex()} for i in z.infolist()]))\n";
  int st = 0;
  std::string out = RunPython(script, "'" + zip + "'", &st);
  // A failure comes back as an object where success gives an array. Names and the is_array check
  // in the listing test tell the two apart and show Python's output.
  if (st != 0) return json{{"error", out}};
  return json::parse(out);
}

// Reduces what PyList gives to the entry names in archive order, so one comparison checks both
// presence and order. When Python failed, the list holds a single line with its output, which
// equals no expected list and shows the cause in the test's message.
std::vector<std::string> Names(const json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return {"<python failed: " + list.dump() + ">"};
  for (const auto& e : list) out.push_back(e["name"]);
  return out;
}

// A second reader beside Python's zipfile: unzip decompresses each entry and compares its checksum
// without writing files. Exit status 0 means neither an error nor a warning.
bool UnzipTestOK(const std::string& zip) {
  int st = 0;
  Shell("unzip -tq '" + zip + "'", &st);
  return st == 0;
}

// Builds a zip with Python from (name, unix mode, content) triples;
// mode 0 leaves the creator as MS-DOS without unix bits.
void PyZip(const std::string& zip, const std::vector<std::tuple<std::string, unsigned, std::string>>& entries) {
  // The entries go to Python in a JSON file beside the archive, not on the command line, so
  // contents of megabytes and names with quotes or backslashes pass unchanged. The file stays
  // there, which is why a later test expects "evil.zip.json" next to "evil.zip". Names and
  // contents must be valid UTF-8, or dump() throws.
  json layout = json::array();
  for (const auto& [n, m, d] : entries) layout.push_back({n, m, d});
  std::string layoutPath = zip + ".json";
  std::ofstream(layoutPath) << layout.dump();
  // Names pass through as given, including "..", absolute paths and repeats, which is what the
  // refusal tests need. Names ending in "/" stay stored, the others are deflated. The mode goes
  // into the upper half of external_attr, so 0100640 becomes 0100640 << 16 with creator 3, unix.
  const char* script =
      "import zipfile,sys,json\n"
      "with zipfile.ZipFile(sys.argv[1],'w') as z:\n"
      "  for n,m,d in json.load(open(sys.argv[2])):\n"
      "    i=zipfile.ZipInfo(n,(2020,1,2,3,4,6))\n"
      "    i.create_system=3 if m else 0\n"
      "    i.external_attr=(m<<16) if m else 0\n"
      "    if not n.endswith('/'): i.compress_type=zipfile.ZIP_DEFLATED\n"
      "    z.writestr(i,d)\n";
  int st = 0;
  std::string out = RunPython(script, "'" + zip + "' '" + layoutPath + "'", &st);
  // An ASSERT in a helper returns from the helper alone, and needs it to return void; the calling
  // test goes on with its next line.
  ASSERT_EQ(st, 0) << out;
}

// Rewrites the uncompressed size that the entry name declares, in its
// local header and in the central directory.
void PyDeclare(const std::string& zip, const std::string& name, unsigned long long size) {
  // Finds each header by its signature and patches the 4-byte size: at offset 22 in a local
  // header, whose name starts at 30, and at 24 in a central one, whose name starts at 46. Each
  // entry whose name begins with the given one is changed, repeats included. The size must fit 32
  // bits, or to_bytes raises an error and the helper fails.
  const char* script =
      "import sys\n"
      "p,name,size=sys.argv[1],sys.argv[2].encode(),int(sys.argv[3])\n"
      "b=bytearray(open(p,'rb').read())\n"
      "for sig,name_at,size_at in ((b'PK\\x03\\x04',30,22),(b'PK\\x01\\x02',46,24)):\n"
      "  at=b.find(sig)\n"
      "  while at>=0:\n"
      "    if b[at+name_at:at+name_at+len(name)]==name: b[at+size_at:at+size_at+4]=size.to_bytes(4,'little')\n"
      "    at=b.find(sig,at+4)\n"
      "open(p,'wb').write(bytes(b))\n";
  int st = 0;
  std::string out = RunPython(script, "'" + zip + "' '" + name + "' " + std::to_string(size), &st);
  ASSERT_EQ(st, 0) << out;
}

// Permission bits with setuid, setgid and sticky, without the file type. lstat looks at a link
// itself and not at its target; st starts zeroed, so a missing path gives 0.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Sets access and modification time to the same second, on a link itself if the path is one. Call
// it after the last write to the file, since writing moves the modification time again.
void SetMTime(const std::string& path, std::time_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// Streams for an archiver whose messages a test wants to read back through out.str() and
// err.str(). The io member is built from the three streams, so it has to stay declared after them:
// members are initialised in order of declaration. Keep the object alive as long as the archiver
// that was given its io.
struct Captured {
  std::istringstream in;
  std::ostringstream out, err;
  kestro::term::IO io{in, out, err, false, false, false};
};

// Sets the process's file mode mask and puts the earlier one back at scope end. Tests that compare
// exact modes fix it first, as the result would otherwise depend on the shell that started them.
// The mask belongs to the whole process, so it also holds for threads an extraction starts.
struct UmaskGuard {
  mode_t old;
  explicit UmaskGuard(mode_t m) : old(::umask(m)) {}
  ~UmaskGuard() { ::umask(old); }
};

}  // namespace

// The manifest given as the last argument is packed twice: first at the top of the archive, then
// in its place under "bp/". Later checks use positions in this list: 0 and 2 are the two
// manifests, 3 is "bp/src/" and 5 is main.tf.
TEST(ZipArchiverArchive, ProjectWithManifestGivesEntriesInOrderWithTimesAndModes) {
  UmaskGuard um(022);
  TempDir tmp;
  Write(tmp / "bp/kestro.json", "{\"name\":\"bp\"}");
  Write(tmp / "bp/src/terraform/main.tf", "resource \"x\" \"y\" {}\n");
  ::chmod((tmp / "bp/src/terraform/main.tf").c_str(), 0640);
  ::chmod((tmp / "bp/src").c_str(), 0750);
  // A local time with an even second, because a zip time stamp counts in steps of two seconds.
  // Months count from 0 here, so 4 is May and reads back as 5 from the archive.
  std::tm tm{};
  tm.tm_year = 2021 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 6;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 10;
  // -1 makes mktime work out whether daylight saving time applies on that day; a fixed 0 would
  // shift the hour in zones that have it in May.
  tm.tm_isdst = -1;
  std::time_t when = std::mktime(&tm);
  SetMTime(tmp / "bp/src/terraform/main.tf", when);

  Captured c;
  zipArchiver a(c.io);
  std::string dest = tmp / "out.zip";
  ASSERT_EQ(a.Archive({tmp / "bp"}, dest, ".kestroignore", "", {tmp / "bp/kestro.json"}), nullptr);
  EXPECT_EQ(c.out.str(), "");
  // With the mask set to 022 above, 0666 & ~022 leaves 0644.
  EXPECT_EQ(ModeOf(dest), 0644u) << "created 0666 before the mask";
  EXPECT_TRUE(UnzipTestOK(dest));
  json list = PyList(dest);
  ASSERT_EQ(Names(list), (std::vector<std::string>{"kestro.json", "bp/", "bp/kestro.json", "bp/src/",
                                                   "bp/src/terraform/", "bp/src/terraform/main.tf"}));
  for (const auto& e : list) {
    std::string name = e["name"];
    bool dir = name.back() == '/';
    EXPECT_EQ(e["method"], dir ? 0 : 8) << name << ": folders stored, files deflated";
    // 0170000 selects the file type from the mode: 0040000 is a folder, 0100000 a regular file.
    // The permission bits are compared separately below.
    EXPECT_EQ(static_cast<unsigned>(e["mode"]) & 0170000, dir ? 0040000u : 0100000u) << name;
  }
  EXPECT_EQ(static_cast<unsigned>(list[3]["mode"]) & 07777, 0750u);
  EXPECT_EQ(static_cast<unsigned>(list[5]["mode"]) & 07777, 0640u);
  EXPECT_EQ(list[5]["dt"], json({2021, 5, 6, 7, 8, 10}));
  EXPECT_EQ(list[5]["data"], "7265736f757263652022782220227922207b7d0a");
  EXPECT_EQ(list[0]["data"], list[2]["data"]);
}

// Recompresses the packed data with zlib in a Python script and compares sizes, since a zip entry
// doesn't record its numeric level. The fixed seed keeps the input the same from run to run.
TEST(ZipArchiverArchive, DeflateAtLevelSixNotNine) {
  TempDir tmp;
  // Compressible but not trivially so: level 6 and level 9 give different sizes.
  std::mt19937 rng(7);
  std::string text;
  const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "epsilon ", "zeta ", "eta ", "theta "};
  while (text.size() < 400000) text += words[rng() % 8] + std::to_string(rng() % 1000) + "\n";
  Write(tmp / "p/data.txt", text);
  zipArchiver a;
  ASSERT_EQ(a.Archive({tmp / "p"}, tmp / "o.zip", "", "", {}), nullptr);
  std::string script = tmp / "lvl.py";
  // The window value -15 asks for raw deflate without the zlib header, the form a zip entry holds.
  // The size also depends on zlib's memory level, so both 8 and 9 are tried: one has to match at
  // level 6, and neither may match at level 9.
  std::ofstream(script) << "import zipfile,zlib,sys\n"
                           "z=zipfile.ZipFile(sys.argv[1]); i=z.getinfo('p/data.txt'); d=z.read(i)\n"
                           "def size(l,m):\n"
                           "  c=zlib.compressobj(l,zlib.DEFLATED,-15,m); return len(c.compress(d)+c.flush())\n"
                           "print(any(i.compress_size==size(6,m) for m in (8,9)),"
                           " all(i.compress_size!=size(9,m) for m in (8,9)))\n";
  EXPECT_EQ(Shell("/usr/bin/python3 " + script + " " + (tmp / "o.zip")), "True True\n");
}

// Each case is a tree, its ignore files and the exact entries expected. In the fifth, "build/" has
// no inner slash and matches at any depth, while "!build/keep/" has one and is tied to the ignore
// file's own folder. So bp/build/keep/k comes back, bp/sub/build/keep/k does not, and bp/sub/ is
// left as an entry with nothing in it.
TEST(ZipArchiverArchive, IgnoreFilesAtSeveralDepths) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // a name ending in "/" is an empty folder
    std::vector<std::string> want;
  };
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {"*.log at the root reaches every depth; a deeper negation brings nothing back",
       {{"bp/.kestroignore", "*.log\n"}, {"bp/a.log", ""}, {"bp/keep.txt", ""}, {"bp/sub/.kestroignore", "!keep.log\n"},
        {"bp/sub/keep.log", ""}, {"bp/sub/b.txt", ""}, {"bp/sub/deeper/c.log", ""}},
       {"kestro.json", "bp/", "bp/.kestroignore", "bp/keep.txt", "bp/kestro.json", "bp/sub/", "bp/sub/.kestroignore",
        "bp/sub/b.txt", "bp/sub/deeper/"}},
      {"a folder name leaves out the folder and its contents; anchors are relative to their file",
       {{"bp/.kestroignore", ".terraform\n/top.txt\n"}, {"bp/.terraform/providers/p.bin", "x"}, {"bp/top.txt", ""},
        {"bp/mod/top.txt", ""}, {"bp/mod/.kestroignore", "/local.txt\nsecret/\n"}, {"bp/mod/local.txt", ""},
        {"bp/mod/x/local.txt", ""}, {"bp/mod/x/secret/k", ""}, {"bp/mod/secret", "a file, not a folder"}},
       {"kestro.json", "bp/", "bp/.kestroignore", "bp/kestro.json", "bp/mod/", "bp/mod/.kestroignore",
        "bp/mod/secret", "bp/mod/top.txt", "bp/mod/x/", "bp/mod/x/local.txt"}},
      {"a root pattern that matches the manifest leaves it out of both places",
       {{"bp/.kestroignore", "kestro.json\n"}, {"bp/main.tf", ""}},
       {"bp/", "bp/.kestroignore", "bp/main.tf"}},
      {"an ignore file that ignores itself",
       {{"bp/.kestroignore", ".kestroignore\n"}, {"bp/empty/", ""}},
       {"kestro.json", "bp/", "bp/empty/", "bp/kestro.json"}},
      {"below an ignored folder a later negation of the same file brings a path back; the ignored folder gives "
       "no entry",
       {{"bp/.kestroignore", "a/*/c\n!a/b/c/d/\n!a/b/c/d/e.txt\nbuild/\n!build/keep/\n"}, {"bp/a/b/c/d/e.txt", ""},
        {"bp/a/b/c/f.txt", ""}, {"bp/a/b/x.txt", ""}, {"bp/build/keep/k", ""}, {"bp/build/other/k", ""},
        {"bp/sub/build/keep/k", ""}},
       {"kestro.json", "bp/", "bp/.kestroignore", "bp/a/", "bp/a/b/", "bp/a/b/c/d/", "bp/a/b/c/d/e.txt",
        "bp/a/b/x.txt", "bp/build/keep/", "bp/build/keep/k", "bp/kestro.json", "bp/sub/"}},
      {"a folder line then a negation below it; a deeper file's negation brings nothing back",
       {{"bp/.kestroignore", "build\n!build/keep.txt\n"}, {"bp/build/keep.txt", "k"}, {"bp/build/other.txt", ""},
        {"bp/build/.kestroignore", "!other.txt\n"}, {"bp/build/deep/keep.txt", ""}},
       {"kestro.json", "bp/", "bp/.kestroignore", "bp/build/keep.txt", "bp/kestro.json"}},
  };
  // clang-format on
  for (const auto& tc : cases) {
    // A new folder for each case, so no ignore file or archive of an earlier case can affect the
    // next.
    TempDir tmp;
    Write(tmp / "bp/kestro.json", "{}");
    for (const auto& [name, text] : tc.files) {
      if (name.back() == '/') {
        fs::create_directories(tmp / name);
      } else {
        Write(tmp / name, text);
      }
    }
    Captured c;
    zipArchiver a(c.io);
    std::string dest = tmp / "out.zip";
    ASSERT_EQ(a.Archive({tmp / "bp"}, dest, ".kestroignore", "", {tmp / "bp/kestro.json"}), nullptr) << tc.what;
    // Compares order as well as names: the manifest first, then the walk sorted by name within
    // each folder, so ".kestroignore" stands before "keep.txt".
    EXPECT_EQ(Names(PyList(dest)), tc.want) << tc.what;
    EXPECT_TRUE(UnzipTestOK(dest)) << tc.what;
    EXPECT_EQ(c.out.str(), "") << tc.what;
    // The listing of a dry run takes the same walk: the same entries.
    auto listed = a.List({tmp / "bp"}, ".kestroignore", "", {tmp / "bp/kestro.json"});
    ASSERT_TRUE(listed) << tc.what << ": " << kestro::model::Text(listed.error());
    std::vector<std::string> names;
    for (const auto& e : *listed) names.push_back(e.name);
    EXPECT_EQ(names, tc.want) << tc.what;
  }
}

// What a listing says of each entry against what the archive holds: names
// and order, a file's size, links inside the source packed as what they
// lead to, links out of it or to nothing left out with the same warning.
TEST(ZipArchiverArchive, ListingAgreesWithTheArchiveEntryByEntry) {
  TempDir tmp;
  Write(tmp / "bp/kestro.json", "{}");
  Write(tmp / "bp/big.bin", std::string(700 * 1024, 'x'));
  Write(tmp / "bp/empty.txt", "");
  Write(tmp / "bp/sub/a.tf", "abc");
  // Lies beside "bp" and not in it, so the link to it below leads out of the source.
  Write(tmp / "secret", "key");
  fs::create_symlink(tmp / "bp/sub/a.tf", tmp / "bp/inside.tf");
  fs::create_symlink(tmp / "bp/sub", tmp / "bp/inside-folder");
  fs::create_symlink(tmp / "secret", tmp / "bp/outside.tf");
  fs::create_symlink(tmp / "nothing", tmp / "bp/dangling.tf");
  // One set of streams for each run, so that the warnings of packing and of listing can be
  // compared as whole texts at the end.
  Captured packed, listedIO;
  std::string dest = tmp / "out.zip";
  ASSERT_EQ(zipArchiver(packed.io).Archive({tmp / "bp"}, dest, ".kestroignore", "", {tmp / "bp/kestro.json"}), nullptr);
  auto listed = zipArchiver(listedIO.io).List({tmp / "bp"}, ".kestroignore", "", {tmp / "bp/kestro.json"});
  ASSERT_TRUE(listed) << kestro::model::Text(listed.error());
  json zip = PyList(dest);
  ASSERT_TRUE(zip.is_array()) << zip.dump();
  ASSERT_EQ(listed->size(), zip.size());
  for (size_t i = 0; i < zip.size(); ++i) {
    const auto& entry = (*listed)[i];
    std::string name = zip[i]["name"];
    EXPECT_EQ(entry.name, name);
    EXPECT_EQ(entry.folder, name.back() == '/') << name;
    // Two hex digits stand for one byte: big.bin has 716,800 bytes and gives 1,433,600 digits.
    // Folders have no data and must be listed with size 0.
    EXPECT_EQ(entry.size, std::string(zip[i]["data"]).size() / 2) << name;
  }
  // A link to a file inside the source appears as that file. The link to a folder gives the entry
  // "bp/inside-folder/" alone, without a copy of a.tf below it.
  EXPECT_EQ(Names(zip),
            (std::vector<std::string>{"kestro.json", "bp/", "bp/big.bin", "bp/empty.txt", "bp/inside-folder/",
                                      "bp/inside.tf", "bp/kestro.json", "bp/sub/", "bp/sub/a.tf"}));
  EXPECT_EQ(listedIO.err.str(), packed.err.str());
  EXPECT_NE(packed.err.str().find("warning: bp/outside.tf left out: a symbolic link to "), std::string::npos)
      << packed.err.str();
  EXPECT_NE(packed.err.str().find("warning: bp/dangling.tf left out: "), std::string::npos) << packed.err.str();
}

TEST(ZipArchiverArchive, ASourceInsideAnIgnoredFolderOfAnotherIsLeftOut) {
  // The second source is never reached by the first one's walk, so the
  // folders between it and the ignore file are matched when it starts.
  TempDir tmp;
  Write(tmp / "bp/.kestroignore", "mod/\n");
  Write(tmp / "bp/mod/x/y/f.txt", "");
  Write(tmp / "bp/other/x2/g.txt", "");
  Captured c;
  zipArchiver a(c.io);
  // The third source is the counterpart: it also lies inside the first, but under no ignored
  // folder, so it is packed both in its place under "bp/" and again as "x2/". The three base names
  // bp, x and x2 have to differ, since equal ones are refused as duplicates.
  ASSERT_EQ(a.Archive({tmp / "bp", tmp / "bp/mod/x", tmp / "bp/other/x2"}, tmp / "o.zip", ".kestroignore", "", {}),
            nullptr);
  EXPECT_EQ(Names(PyList(tmp / "o.zip")),
            (std::vector<std::string>{"bp/", "bp/.kestroignore", "bp/other/", "bp/other/x2/", "bp/other/x2/g.txt",
                                      "x2/", "x2/g.txt"}));
}

// With an empty ignore file name, the "*" in .kestroignore has no effect and the file is packed
// like any other. The fourth argument works independently of that and still leaves out "skip.me".
// A manifest path that does not exist is passed over without an error.
TEST(ZipArchiverArchive, WithoutIgnoreFileNameEverythingIsPacked) {
  TempDir tmp;
  Write(tmp / "tf/.kestroignore", "*\n");
  Write(tmp / "tf/main.tf", "");
  Write(tmp / "tf/skip.me", "");
  zipArchiver a;
  ASSERT_EQ(a.Archive({tmp / "tf"}, tmp / "o.zip", "", "skip.me", {tmp / "missing.json"}), nullptr);
  EXPECT_EQ(Names(PyList(tmp / "o.zip")), (std::vector<std::string>{"tf/", "tf/.kestroignore", "tf/main.tf"}));
}

// Pins the exact error texts, which name the path concerned, together with what is left at the
// destination after a failure.
TEST(ZipArchiverArchive, FailuresAndTheirTexts) {
  TempDir tmp;
  Write(tmp / "a/x/f.txt", "1");
  Write(tmp / "b/x/g.txt", "2");
  Write(tmp / "file.txt", "single");
  zipArchiver a;

  std::string dest = tmp / "dup.zip";
  Write(dest, "old content");
  // Both sources end in "x" and would share one folder in the archive. The destination has been
  // replaced by then: its old content is gone, and what remains is a valid archive without
  // entries, not even the extra file.
  Err e = a.Archive({tmp / "a/x", tmp / "b/x"}, dest, ".kestroignore", "", {tmp / "file.txt"});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "duplicate folder name found: x");
  EXPECT_EQ(Names(PyList(dest)), std::vector<std::string>{}) << "an empty archive is left";

  e = a.Archive({tmp / "nope"}, tmp / "missing.zip", "", "", {});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(),
            "process source " + (tmp / "nope") + ": lstat " + (tmp / "nope") + ": no such file or directory");

  e = a.Archive({tmp / "a"}, tmp / "no/such/dir/out.zip", "", "", {});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "open " + (tmp / "no/such/dir/out.zip") + ": no such file or directory");

  // A file source gives one entry under its base name.
  ASSERT_EQ(a.Archive({tmp / "file.txt", tmp / "a"}, tmp / "f.zip", "", "", {}), nullptr);
  EXPECT_EQ(Names(PyList(tmp / "f.zip")), (std::vector<std::string>{"file.txt", "a/", "a/x/", "a/x/f.txt"}));
}

// The archive is written into the folder being packed, so the walk meets its own output. Packing
// it would store a file that is still growing. The stale out.zip makes sure the name already
// exists before the first run.
TEST(ZipArchiverArchive, DestinationInsideItsSourceIsPassedOver) {
  TempDir tmp;
  Write(tmp / "bp/main.tf", "x");
  Write(tmp / "bp/out.zip", "stale bytes");
  zipArchiver a;
  ASSERT_EQ(a.Archive({tmp / "bp"}, tmp / "bp/out.zip", ".kestroignore", "", {}), nullptr);
  EXPECT_EQ(Names(PyList(tmp / "bp/out.zip")), (std::vector<std::string>{"bp/", "bp/main.tf"}));
  EXPECT_TRUE(UnzipTestOK(tmp / "bp/out.zip"));
  // Spelled another way, it is still the same file.
  ASSERT_EQ(a.Archive({tmp / "bp/"}, tmp / "bp/../bp/./out.zip", "", "", {}), nullptr);
  // The destination was spelled "bp/../bp/./out.zip" this time, so comparing path strings would
  // not have recognised it. The source "bp/" still gives the folder name "bp", not an empty one.
  EXPECT_EQ(Names(PyList(tmp / "bp/out.zip")), (std::vector<std::string>{"bp/", "bp/main.tf"}));
}

TEST(ZipArchiverArchive, UnreadableIgnoreFileIsReportedAndTheArchiveStillMade) {
  TempDir tmp;
  Write(tmp / "bp/.kestroignore", "*.tmp\n");
  Write(tmp / "bp/sub/a.tmp", "");
  Write(tmp / "bp/sub/b.txt", "");
  // A folder where the ignore file should be cannot be read as a file.
  fs::create_directories(tmp / "bp/sub/.kestroignore");
  Captured c;
  zipArchiver a(c.io);
  ASSERT_EQ(a.Archive({tmp / "bp"}, tmp / "o.zip", ".kestroignore", "", {}), nullptr);
  EXPECT_EQ(c.out.str(), "Error reading ignore file in " + (tmp / "bp/sub") + ": " + (tmp / "bp/sub/.kestroignore") +
                             " is not a regular file\n");
  EXPECT_EQ(Names(PyList(tmp / "o.zip")),
            (std::vector<std::string>{"bp/", "bp/.kestroignore", "bp/sub/", "bp/sub/.kestroignore/", "bp/sub/b.txt"}));
}

TEST(ZipArchiverArchive, ManyFoldersWithIgnoreFilesAgreeWithASerialReading) {
  // More folders with ignore files than there are reader threads.
  TempDir tmp;
  std::vector<std::string> want = {"bp/"};
  for (int i = 0; i < 40; ++i) {
    std::string d = fmt::format("d{:02}", i);
    // Each folder's rule hides one file of that folder alone: d07 has "*.7" and x.7. If rules were
    // attached to the wrong folder, an x file with a number would turn up in the archive. The
    // two-digit folder names make sorted order equal to the order of this loop.
    Write(tmp / ("bp/" + d + "/.kestroignore"), fmt::format("*.{}\n", i));
    Write(tmp / ("bp/" + d + "/x." + std::to_string(i)), "");
    Write(tmp / ("bp/" + d + "/x.keep"), "");
    want.push_back("bp/" + d + "/");
    want.push_back("bp/" + d + "/.kestroignore");
    want.push_back("bp/" + d + "/x.keep");
  }
  zipArchiver a;
  ASSERT_EQ(a.Archive({tmp / "bp"}, tmp / "o.zip", ".kestroignore", "", {}), nullptr);
  EXPECT_EQ(Names(PyList(tmp / "o.zip")), want);
}

TEST(ZipArchiverArchive, MoreEntriesThanAZip16BitCountAreAllWrittenInOrder) {
  // Past 65,535 entries the end record needs its 64-bit form, and entries
  // leave for the file while the walk is still going.
  TempDir tmp;
  constexpr int kFolders = 70, kFiles = 1000;
  for (int d = 0; d < kFolders; ++d) {
    std::string dir = tmp / fmt::format("bp/d{:02}", d);
    fs::create_directories(dir);
    for (int f = 0; f < kFiles; ++f) {
      int fd = ::open(fmt::format("{}/f{:04}", dir, f).c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      // Every hundredth file holds one byte and the others are empty; f0900 is one of those with
      // data, and the script reads it back. The negation before the cast keeps compilers quiet
      // about the unused result of write.
      if (f % 100 == 0) (void)!::write(fd, "x", 1);
      ::close(fd);
    }
  }
  zipArchiver a;
  ASSERT_EQ(a.Archive({tmp / "bp"}, tmp / "o.zip", "", "", {}), nullptr);
  std::string script = tmp / "count.py";
  std::ofstream(script) << "import zipfile,sys\n"
                           "z=zipfile.ZipFile(sys.argv[1]); n=z.namelist()\n"
                           "assert z.testzip() is None\n"
                           "print(len(n), n[0], n[1], n[2], n[-1], n==sorted(n), z.read('bp/d69/f0900').decode())\n";
  // 70 folders with 1,000 files each make 70,000 files; the 70 folder entries and "bp/" bring that
  // to 70,071. The zero-padded numbers make name order and number order agree, so comparing with
  // the sorted list checks the order of writing.
  EXPECT_EQ(Shell("/usr/bin/python3 " + script + " " + (tmp / "o.zip")),
            "70071 bp/ bp/d00/ bp/d00/f0000 bp/d69/f0999 True x\n");
  EXPECT_TRUE(UnzipTestOK(tmp / "o.zip"));
}

TEST(ZipArchiverExtract, RoundTripStreamsLargeFilesAndKeepsModes) {
  // A mask of 0 lets the modes that extraction asks for show up unchanged in the checks below.
  UmaskGuard um(0);
  TempDir tmp;
  // The odd 17 bytes leave a partial last block after the full mebibytes. Values from 0 to 6
  // include NUL bytes and compress only to about a third, far from the 100-fold ratio at which a
  // large extraction is refused.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 rng(1);
  for (auto& ch : big) ch = static_cast<char>(rng() % 7);
  Write(tmp / "p/big.bin", big);
  Write(tmp / "p/run.sh", "#!/bin/sh\n");
  ::chmod((tmp / "p/run.sh").c_str(), 04640);
  Write(tmp / "p/empty.txt", "");
  zipArchiver a;
  ASSERT_EQ(a.Archive({tmp / "p"}, tmp / "o.zip", "", "", {}), nullptr);
  EXPECT_TRUE(UnzipTestOK(tmp / "o.zip"));
  ASSERT_EQ(a.Extract(tmp / "o.zip", tmp / "out/nested"), nullptr);
  EXPECT_EQ(Read(tmp / "out/nested/p/big.bin"), big);
  EXPECT_EQ(Read(tmp / "out/nested/p/empty.txt"), "");
  // The file was packed with 04640; the setuid bit is dropped on extraction and 0640 remains.
  EXPECT_EQ(ModeOf(tmp / "out/nested/p/run.sh"), 0640u) << "only the rwx bits are taken over";
  EXPECT_EQ(ModeOf(tmp / "out"), 0755u);
}

TEST(ZipArchiverExtract, ReplacesExistingFilesAndCreatesFolders0755) {
  UmaskGuard um(0);
  TempDir tmp;
  std::string zip = tmp / "in.zip";
  // Files are written on several threads: of two entries with one name the
  // later still wins, as one by one.
  std::vector<std::tuple<std::string, unsigned, std::string>> entries = {{"a/b/c/file.txt", 0100640, "new"},
                                                                         {"top.txt", 0100600, "fresh"},
                                                                         {"dos.txt", 0, "d"},
                                                                         {"twice.txt", 0100644, "1"}};
  // Sizes run from 0 bytes for f0 to 4,950 for f99, so empty files are covered too. These entries
  // also put a hundred others between the two named "twice.txt".
  for (int i = 0; i < 100; ++i) entries.push_back({"many/f" + std::to_string(i), 0100644, std::string(i * 50, 'x')});
  entries.push_back({"twice.txt", 0100644, "2"});
  PyZip(zip, entries);
  // Longer than the new content "fresh", so writing over it without cutting it to length would
  // leave a visible tail.
  Write(tmp / "out/top.txt", "old and longer content");
  zipArchiver a;
  ASSERT_EQ(a.Extract(zip, tmp / "out"), nullptr);
  EXPECT_EQ(Read(tmp / "out/twice.txt"), "2");
  for (int i = 0; i < 100; ++i) EXPECT_EQ(Read(tmp / ("out/many/f" + std::to_string(i))), std::string(i * 50, 'x'));
  EXPECT_EQ(Read(tmp / "out/top.txt"), "fresh");
  EXPECT_EQ(Read(tmp / "out/a/b/c/file.txt"), "new");
  EXPECT_EQ(ModeOf(tmp / "out/a"), 0755u);
  EXPECT_EQ(ModeOf(tmp / "out/a/b/c"), 0755u);
  EXPECT_EQ(ModeOf(tmp / "out/a/b/c/file.txt"), 0640u);
  EXPECT_EQ(ModeOf(tmp / "out/dos.txt"), 0666u) << "no unix bits: the usual default";
}

// Each archive must be refused with the exact message and without any trace on disk. Several cases
// put a harmless ok.txt first, which shows that all names and modes are checked before the first
// file is written. Paths are judged in cleaned form but reported as spelled:
// "a/../.vscode/tasks.json" counts as .vscode/tasks.json. A very long name is cut to 160
// characters in the message, followed by its full length.
TEST(ZipArchiverExtract, RefusesEntriesThatWouldEscape) {
  struct Case {
    const char* what;
    std::vector<std::tuple<std::string, unsigned, std::string>> entries;
    std::string error;
  };
  TempDir tmp;
  // Absolute, yet inside the test's own folder: if it were written after all, the check below
  // would see it and the clean-up would remove it.
  std::string absTarget = tmp / "abs-target.txt";
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {"climbing name", {{"ok.txt", 0100644, "fine"}, {"../outside.txt", 0100644, "bad"}},
       "illegal file path: ../outside.txt"},
      {"climbing after a folder", {{"a/../../outside.txt", 0100644, "bad"}}, "illegal file path: a/../../outside.txt"},
      {"backslash climbing", {{"..\\outside.txt", 0100644, "bad"}}, "illegal file path: ..\\outside.txt"},
      {"absolute name", {{absTarget, 0100644, "bad"}}, "illegal file path: " + absTarget},
      {"symbolic link", {{"link", 0120777, "/etc/passwd"}, {"after.txt", 0100644, "x"}},
       "illegal file type: link is a symbolic link"},
      // Nothing that another program would run: no dot-folders, no ".git"
      // file, no execute bits.
      {"file in a dot-folder", {{"ok.txt", 0100644, "fine"}, {".git/hooks/pre-commit", 0100644, "x"}},
       "illegal file path: .git/hooks/pre-commit lies in the dot-folder .git"},
      {"dot-folder reached by climbing", {{"a/../.vscode/tasks.json", 0100644, "x"}},
       "illegal file path: a/../.vscode/tasks.json lies in the dot-folder .vscode"},
      {"dot-folder entry", {{"m/.terraform/", 040755, ""}}, "illegal file path: m/.terraform/ lies in the dot-folder .terraform"},
      {"dot-folder without unix bits", {{"m/.hidden/x.tf", 0, "x"}}, "illegal file path: m/.hidden/x.tf lies in the dot-folder .hidden"},
      {"git link file, spelled as Windows reads it", {{"sub/.GIT.", 0100644, "gitdir: /x"}},
       "illegal file path: sub/.GIT. would be read by git as a repository link"},
      {"executable file", {{"ok.txt", 0100644, "fine"}, {"run.sh", 0100750, "#!/bin/sh"}},
       "illegal file mode: run.sh is executable (0750)"},
      // The destination itself: a file "." had its temporary file made in the
      // destination's parent.
      {"the destination as a file", {{"ok.txt", 0100644, "fine"}, {".", 0100644, "x"}},
       "illegal file path: . is the destination folder itself"},
      {"the destination reached by climbing", {{"x/..", 0100644, "x"}},
       "illegal file path: x/.. is the destination folder itself"},
      {"the destination as a folder", {{"a/b/../../", 040755, ""}},
       "illegal file path: a/b/../../ is the destination folder itself"},
      {"a name no file system takes", {{"ok.txt", 0100644, "fine"}, {std::string(256, 'n'), 0100644, "x"}},
       "illegal file path: " + std::string(160, 'n') + "\u2026 (256 bytes) has a name of 256 bytes, more than the 255 "
       "this system takes"},
  };
  // clang-format on
  for (const auto& tc : cases) {
    std::string zip = tmp / "evil.zip";
    PyZip(zip, tc.entries);
    std::string dest = tmp / "dest";
    fs::remove_all(dest);
    zipArchiver a;
    Err e = a.Extract(zip, dest);
    ASSERT_NE(e, nullptr) << tc.what;
    EXPECT_EQ(e->Error(), tc.error) << tc.what;
    EXPECT_FALSE(fs::exists(tmp / "outside.txt")) << tc.what;
    EXPECT_FALSE(fs::exists(absTarget)) << tc.what;
    EXPECT_FALSE(fs::exists(dest + "/link")) << tc.what;
    EXPECT_FALSE(fs::exists(dest)) << tc.what << ": a refused archive writes nothing, not even the destination";
    // Lists what lies beside the destination, where a forgotten working file could remain. Just
    // the archive and the layout file from PyZip may be there. The names are sorted because a
    // directory is read in no fixed order.
    std::vector<std::string> beside;
    for (const auto& f : fs::directory_iterator(tmp.path())) beside.push_back(f.path().filename().string());
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"evil.zip", "evil.zip.json"})) << tc.what;
  }
  // Dot files themselves, and folders with their usual modes, are fine.
  std::string zip = tmp / "fine.zip";
  PyZip(zip, {{".terraform.lock.hcl", 0100644, "lock"}, {"mod/", 040755, ""}, {"mod/.gitignore", 0100600, "*"}});
  zipArchiver a;
  ASSERT_EQ(a.Extract(zip, tmp / "fine"), nullptr);
  EXPECT_EQ(Read(tmp / "fine/.terraform.lock.hcl"), "lock");
  EXPECT_EQ(Read(tmp / "fine/mod/.gitignore"), "*");
}

// Covers the limits on size: an entry must hold exactly what it declares, the total may not pass
// 1024 MiB, and above 1 MiB in all it may not exceed 100 times the archive. Each case starts with
// an old.tf in the destination, which has to survive all of them.
TEST(ZipArchiverExtract, SizesAreBoundedAndAFailedEntryLeavesNoFile) {
  UmaskGuard um(022);
  TempDir tmp;
  zipArchiver a;
  struct Case {
    const char* what;
    std::vector<std::tuple<std::string, unsigned, std::string>> entries;
    std::string declareName;  // this entry's size is rewritten to declareSize
    unsigned long long declareSize;
    std::string error;              // empty: extracts
    std::vector<std::string> want;  // files in the destination afterwards
  };
  // Zeros deflate to roughly a thousandth, so both strings are far past the 100-fold ratio. They
  // differ in lying on either side of 1 MiB: 2,097,152 bytes are refused, 524,288 are extracted.
  const std::string zeros2M(2 << 20, '\0'), zeros512K(512 << 10, '\0');
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {"more data than declared: cut off, nothing written, the older file of that name kept",
       {{"a.tf", 0100644, "first"}, {"old.tf", 0100644, zeros2M}, {"z.tf", 0100644, "never"}}, "old.tf", 10,
       "read old.tf: more data than the 10 bytes it declares", {"old.tf"}},
      {"less data than declared", {{"short.tf", 0100644, "abc"}}, "short.tf", 5, "read short.tf: ", {"old.tf"}},
      {"more than 1 GiB declared in all", {{"a.tf", 0100644, "x"}, {"b.tf", 0100644, "y"}}, "b.tf", 0xFFFFFF00ull,
       "archive too large: its files hold more than 1024 MiB", {"old.tf"}},
      {"2 MiB of zeros: far more than 100 times the archive", {{"z.tf", 0100644, zeros2M}}, "", 0,
       "archive too large: its files hold 2097152 bytes in ", {"old.tf"}},
      {"below 1 MiB in all, a high ratio is fine", {{"z.tf", 0100644, zeros512K}}, "", 0, "", {"old.tf", "z.tf"}},
  };
  // clang-format on
  for (const auto& tc : cases) {
    std::string zip = tmp / "in.zip", dest = tmp / "out";
    fs::remove_all(dest);
    Write(dest + "/old.tf", "as it was");
    PyZip(zip, tc.entries);
    // Changes the declared size and leaves the data alone. 10 bytes declared for 2 MiB of zeros
    // pass any check of the declared total, so that the excess shows up while reading. 0xFFFFFF00
    // is just under 4 GiB and still fits the 4-byte field.
    if (!tc.declareName.empty()) PyDeclare(zip, tc.declareName, tc.declareSize);
    Err e = a.Extract(zip, dest);
    if (tc.error.empty()) {
      EXPECT_EQ(e, nullptr) << tc.what;
    } else {
      ASSERT_NE(e, nullptr) << tc.what;
      // Compares the beginning alone, as some of the expected texts stop before a part that
      // varies, such as the size of the archive.
      EXPECT_EQ(e->Error().substr(0, tc.error.size()), tc.error) << tc.what << ": " << e->Error();
    }
    std::vector<std::string> got;
    for (const auto& f : fs::directory_iterator(dest)) got.push_back(f.path().filename().string());
    std::sort(got.begin(), got.end());
    // In the first case a.tf is good and comes before the faulty entry, yet it isn't in the
    // expected list either: a failed extraction leaves none of its files behind.
    EXPECT_EQ(got, tc.want) << tc.what << ": no partial or temporary file is left";
    if (tc.declareName == "old.tf") {
      EXPECT_EQ(Read(dest + "/old.tf"), "as it was") << tc.what;
    }
  }
}

// Of two files of one name the later is what is left, in a new destination
// as over an old one; the earlier is still read, and a fault in it still
// fails the extraction.
TEST(ZipArchiverExtract, RepeatedNamesLeaveTheLaterAndAreAllChecked) {
  TempDir tmp;
  zipArchiver a;
  std::vector<std::tuple<std::string, unsigned, std::string>> entries;
  // 300 entries share the seven names f0.tf to f6.tf, and each holds its own number, so the
  // content left behind tells which entry won.
  for (int i = 0; i < 300; ++i) entries.push_back({"f" + std::to_string(i % 7) + ".tf", 0100644, std::to_string(i)});
  // This name and the next are spelled differently but both clean to sub/f1.tf, so they count as
  // repeats of one file. The later one must win with its content and its mode, 0600.
  entries.push_back({"sub/./f1.tf", 0100644, "cleaned"});
  entries.push_back({"sub/x/../f1.tf", 0100600, "last"});
  std::string zip = tmp / "in.zip";
  PyZip(zip, entries);
  for (bool existing : {false, true}) {
    std::string dest = tmp / (existing ? "old" : "new");
    if (existing) Write(dest + "/f3.tf", "before");
    ASSERT_EQ(a.Extract(zip, dest), nullptr) << existing;
    for (int k = 0; k < 7; ++k) {
      // The greatest number up to 299 that leaves remainder k when divided by 7. For k = 0: 299 %
      // 7 is 5, so 294; for k = 5: 294 % 7 is 0, so 299.
      int last = 299 - (299 - k) % 7;
      EXPECT_EQ(Read(dest + "/f" + std::to_string(k) + ".tf"), std::to_string(last));
    }
    EXPECT_EQ(Read(dest + "/sub/f1.tf"), "last");
    EXPECT_EQ(ModeOf(dest + "/sub/f1.tf") & 0777, 0600u);
    std::vector<std::string> left;
    for (const auto& f : fs::recursive_directory_iterator(dest)) left.push_back(f.path().filename().string());
    // Seven files, the folder "sub" and sub/f1.tf make nine. A folder "sub/x" from the uncleaned
    // spelling would make ten.
    EXPECT_EQ(left.size(), 9u) << "no temporary file or copy is left";
  }
  // The earlier one of a repeated name holds more than it declares.
  PyZip(zip, {{"a.tf", 0100644, std::string(3000, 'a')}, {"b.tf", 0100644, "b"}, {"a.tf", 0100644, "second"}});
  // Both entries named a.tf now declare 6 bytes. That is right for the later one, "second", so the
  // error can come only from the earlier one with its 3,000 bytes.
  PyDeclare(zip, "a.tf", 6);
  Err e = a.Extract(zip, tmp / "bad");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "read a.tf: more data than the 6 bytes it declares");
  EXPECT_FALSE(fs::exists(tmp / "bad"));
}

// Names without the UTF-8 mark that are not UTF-8 are read in the zip
// format's own code page, IBM 437, as other readers read them.
TEST(ZipArchiverExtract, NamesThatAreNotUtf8AreReadAsCodePage437) {
  TempDir tmp;
  std::string zip = tmp / "in.zip";
  // The "#" holds the place of one byte that the script then replaces. The first name is plain
  // ASCII when Python writes it, so it gets no UTF-8 mark; the second is not, so it does.
  PyZip(zip, {{"gr#e.tf", 0100644, "hi"}, {"caf\u00e9.tf", 0100644, "utf8"}});
  // Swaps one byte for another in both headers, so all offsets in the archive stay right. Byte
  // 0x81 can't start a UTF-8 sequence, and in code page 437 it is "ü".
  const char* script =
      "import sys\n"
      "p=sys.argv[1]\n"
      "b=open(p,'rb').read().replace(b'gr#e.tf', b'gr\\x81e.tf')\n"
      "open(p,'wb').write(b)\n";
  int st = 0;
  std::string out = RunPython(script, "'" + zip + "'", &st);
  ASSERT_EQ(st, 0) << out;
  zipArchiver a;
  ASSERT_EQ(a.Extract(zip, tmp / "out"), nullptr);
  EXPECT_EQ(Read(tmp / "out/gr\u00fce.tf"), "hi");
  EXPECT_EQ(Read(tmp / "out/caf\u00e9.tf"), "utf8");
}

// A path is refused by its whole length before any of its folders is made
// (their making once recursed once per folder: 32,700 of them overflowed
// the stack), and one within the limit is made folder by folder.
TEST(ZipArchiverExtract, PathsAreHeldToTheSystemsLimit) {
  TempDir tmp;
  zipArchiver a;
  std::string zip = tmp / "in.zip";
  std::string deep;
  // 3,000 times "d/" and "f.tf" give a path of 6,004 bytes, the number the message must state. The
  // 1,500 levels further down give 3,004, which with the destination in front stays below Linux's
  // limit of 4,096.
  for (int i = 0; i < 3000; ++i) deep += "d/";
  PyZip(zip, {{"ok.tf", 0100644, "x"}, {deep + "f.tf", 0100644, "deep"}});
  Err e = a.Extract(zip, tmp / "out");
  ASSERT_NE(e, nullptr);
  // rfind with position 0 looks at the very start of the text only, so this asks whether the
  // message begins that way.
  EXPECT_EQ(e->Error().rfind("illegal file path: d/d/d/", 0), 0u) << e->Error();
  EXPECT_NE(e->Error().find("\u2026 (6004 bytes) is too long: "), std::string::npos) << e->Error();
  EXPECT_FALSE(fs::exists(tmp / "out"));
  std::string within;
  for (int i = 0; i < 1500; ++i) within += "d/";
  PyZip(zip, {{within + "f.tf", 0100644, "deep"}});
  ASSERT_EQ(a.Extract(zip, tmp / "out"), nullptr);
  EXPECT_EQ(Read(tmp / ("out/" + within + "f.tf")), "deep");
  Shell("rm -rf '" + tmp / "out" + "'");
}

// What the exit path does on an interrupt, while an extraction is under
// way on other threads: the clean-up takes back what was made and put in
// place, and the extraction makes nothing after it (a ThreadSanitizer build
// of this test watches the hand-over).
TEST(ZipArchiverExtract, ExitCleanupsMidwayTakeEverythingBack) {
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "over existing files" : "into a new folder");
    TempDir tmp;
    // 4,000 files keep the extraction busy long enough to be caught midway. They hold 8 MB in all
    // and compress well, but the headers alone take 76 bytes a file, so the archive stays within
    // the 100-fold ratio.
    for (int i = 0; i < 4000; ++i) Write(tmp / ("p/f" + std::to_string(i) + ".tf"), std::string(2048, 'a' + i % 26));
    zipArchiver a;
    ASSERT_EQ(a.Archive({tmp / "p"}, tmp / "in.zip", "", "", {}), nullptr);
    std::string dest = tmp / "dest";
    if (existing) {
      // Every ninth file exists beforehand with other content, so the clean-up has to restore
      // replaced files and remove new ones in the same folder.
      for (int i = 0; i < 4000; i += 9) Write(dest + "/p/f" + std::to_string(i) + ".tf", "mine");
    }
    // The state of the destination as sorted pairs of path and content, with folders given an
    // empty content. A destination that doesn't exist gives an empty list, which is the starting
    // state of the first round.
    auto snapshot = [&] {
      std::vector<std::pair<std::string, std::string>> all;
      if (!fs::exists(dest)) return all;
      for (const auto& f : fs::recursive_directory_iterator(dest))
        all.emplace_back(f.path().string(), f.is_directory() ? "" : Read(f.path().string()));
      std::sort(all.begin(), all.end());
      return all;
    };
    auto before = snapshot();
    // Whether the folder holds a working file or folder of the extraction, recognised by the
    // prefix ".kestro-". A folder that can't be opened counts as holding none, since dest/p or its
    // like may not be there.
    auto ours = [&](const std::string& folder) {
      std::error_code ec;
      for (const auto& f : fs::directory_iterator(folder, ec))
        if (f.path().filename().string().rfind(".kestro-", 0) == 0) return true;
      return false;
    };
    Err err;
    // Read by the waiting loop while the other thread sets it, hence atomic. err is an ordinary
    // variable and may be looked at only after join.
    std::atomic<bool> done{false};
    std::thread t([&] {
      err = a.Extract(tmp / "in.zip", dest);
      done = true;
    });
    // Over existing files the working files appear next to those they replace; for a new
    // destination, the work starts beside it in the parent. Seeing one there means that the
    // extraction has begun to write.
    const std::string where = existing ? dest + "/p" : tmp.path();
    while (!done && !ours(where)) std::this_thread::yield();
    ASSERT_FALSE(done) << "the extraction was over before it could be ended";
    kestro::platform::RunCleanups();
    t.join();
    // Comes after join, so that no extraction is still running when clean-ups are opened again.
    // The next round needs them, as it extracts in the same process.
    kestro::platform::ReopenAfterCleanups();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(snapshot(), before) << "the destination is as it was";
    EXPECT_FALSE(ours(tmp.path()));
    if (existing) {
      EXPECT_FALSE(ours(dest + "/p"));
    }
  }
}

// Covers both places a link can stand: as a folder on the way to the file, and as the file's own
// name. The second link points to a file that does not exist yet, so opening it for writing would
// create that file in "elsewhere"; the last check would find it there.
TEST(ZipArchiverExtract, DoesNotWriteThroughALinkInTheDestination) {
  TempDir tmp;
  fs::create_directories(tmp / "elsewhere");
  fs::create_directories(tmp / "dest");
  fs::create_symlink(tmp / "elsewhere", tmp / "dest/link");
  fs::create_symlink(tmp / "elsewhere/file.txt", tmp / "dest/file.txt");
  zipArchiver a;
  for (const char* name : {"link/x.txt", "file.txt"}) {
    std::string zip = tmp / "in.zip";
    PyZip(zip, {{name, 0100644, "data"}});
    Err e = a.Extract(zip, tmp / "dest");
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->Error(), std::string("illegal file path: ") + name + " passes through a symbolic link");
  }
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
}

// An empty file, a file of other content and a missing one each give a message of their own, and
// an archive refused this way does not create its destination.
TEST(ZipArchiverExtract, ArchivesThatAreNotZips) {
  TempDir tmp;
  zipArchiver a;
  Write(tmp / "empty.zip", "");
  Err e = a.Extract(tmp / "empty.zip", tmp / "o1");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "zip: not a valid zip file");
  Write(tmp / "text.zip", "<html>not a zip</html>");
  e = a.Extract(tmp / "text.zip", tmp / "o2");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "zip: Not a zip archive");
  e = a.Extract(tmp / "missing.zip", tmp / "o3");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "stat " + (tmp / "missing.zip") + ": no such file or directory");
  EXPECT_FALSE(fs::exists(tmp / "o1"));
  // A valid archive without entries creates the destination and nothing else.
  PyZip(tmp / "none.zip", {});
  e = a.Extract(tmp / "none.zip", tmp / "o4");
  // The streamed part of an assertion is evaluated only when the assertion fails, so e->Error() is
  // not reached while e is null.
  ASSERT_EQ(e, nullptr) << e->Error();
  EXPECT_TRUE(fs::is_directory(tmp / "o4"));
  EXPECT_TRUE(fs::is_empty(tmp / "o4"));
}
