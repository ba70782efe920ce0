// The parallel deflater on real files: every entry inflates to its file,
// the bytes do not depend on the number of workers, and data that does not
// compress costs no more than stored blocks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archiver/entry_compressor.hpp"

namespace fs = std::filesystem;
using kestro::archiver::EntryCompressor;
using kestro::archiver::EntrySummary;

namespace {

struct Folder {
  std::string path;
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "kestro-deflate-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string Random(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Text(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  const char* words[] = {"resource ", "variable ", "output ", "module ", "= ", "{\n", "}\n", "\"aws\" "};
  std::string s;
  while (s.size() < n) s += words[rng() % 8] + std::to_string(rng() % 100) + " ";
  s.resize(n);
  return s;
}

std::string Inflate(const std::string& raw) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END) << "the stream ends with its final block";
  EXPECT_EQ(z.avail_in, 0u) << "nothing after the final block";
  inflateEnd(&z);
  return out;
}

struct Result {
  std::string stream;
  EntrySummary summary;
};

std::vector<Result> CompressAll(const std::vector<std::pair<std::string, std::uint64_t>>& files, unsigned workers) {
  EntryCompressor c(6, workers);
  for (const auto& [path, size] : files) c.Add(path, size);
  std::vector<Result> out;
  for (std::size_t id = 0; id < files.size(); ++id) {
    Result r;
    EXPECT_EQ(c.Begin(id), nullptr);
    char buf[7000];  // not a divisor of any piece: reads straddle them
    while (true) {
      auto got = c.Read(buf, sizeof buf);
      EXPECT_TRUE(got) << kestro::model::Text(kestro::ErrOf(got));
      if (!got || *got == 0) break;
      r.stream.append(buf, *got);
    }
    r.summary = c.End();
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

TEST(EntryCompressor, EveryKindOfFileRoundTripsAlikeOnAnyNumberOfWorkers) {
  Folder dir;
  const std::size_t whole = EntryCompressor::kWholeLimit;
  struct Case {
    std::string name, data;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"small", "terraform {}\n"},
      {"text", Text(300000, 1)},
      {"random", Random(300000, 2)},
      {"at-the-limit", Text(whole, 3)},
      // Streamed by the writer, switching between stored and deflated pieces.
      {"big-mixed", Random(700000, 4) + Text(900000, 5) + Random(600000, 6) + Text(400000, 7)},
      {"big-text", Text(whole + 1, 8)},
      // Read by a worker in pieces: the start does not compress, the middle
      // (read on its own) does.
      {"random-then-text", Random(20000, 9) + Text(280000, 10)},
      // Every byte value about as often as any other, yet one block over and
      // over: only deflating a sample shows that it compresses.
      {"repeated-random", [] {
         std::string block = Random(1024, 11), s;
         for (int i = 0; i < 64; ++i) s += block;
         return s;
       }()},
  };
  // Many small ones after the big ones, so that workers run ahead of the writer.
  for (int i = 0; i < 200; ++i) cases.push_back({"many" + std::to_string(i), Text(5000 + i * 97, 100 + i)});
  std::vector<std::pair<std::string, std::uint64_t>> files;
  for (const auto& c : cases) {
    std::string path = dir.path + "/" + c.name;
    std::ofstream(path, std::ios::binary) << c.data;
    files.push_back({path, c.data.size()});
  }

  std::vector<Result> one = CompressAll(files, 1);
  for (unsigned workers : {2u, 5u}) {
    std::vector<Result> more = CompressAll(files, workers);
    ASSERT_EQ(more.size(), one.size());
    for (std::size_t i = 0; i < one.size(); ++i) EXPECT_TRUE(more[i].stream == one[i].stream) << cases[i].name << " with " << workers;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& r = one[i];
    EXPECT_TRUE(Inflate(r.stream) == c.data) << c.name;
    EXPECT_EQ(r.summary.size, c.data.size()) << c.name;
    EXPECT_EQ(r.summary.compressedSize, r.stream.size()) << c.name;
    EXPECT_EQ(r.summary.crc, crc32_z(0, reinterpret_cast<const Bytef*>(c.data.data()), c.data.size())) << c.name;
  }
  // Random bytes cost stored blocks (5 bytes of framing per 16 KiB at most)...
  EXPECT_LE(one[3].stream.size(), 300000u + 5 * (300000 / 16384 + 2));
  // ...and text is deflated as level 6 deflates it.
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string level6(deflateBound(&z, cases[2].data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(cases[2].data.data());
  z.avail_in = static_cast<uInt>(cases[2].data.size());
  z.next_out = reinterpret_cast<Bytef*>(level6.data());
  z.avail_out = static_cast<uInt>(level6.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  level6.resize(z.total_out);
  deflateEnd(&z);
  EXPECT_TRUE(one[2].stream == level6);
  // The mixed file: its text halves compress, its random halves are stored.
  EXPECT_LT(one[5].stream.size(), 700000u + 600000u + (900000u + 400000u) / 2);
  EXPECT_LT(one[7].stream.size(), 20000u + 280000u / 2) << "deflated for its middle";
  EXPECT_LT(one[8].stream.size(), 65536u / 10) << "deflated for its repeats";
}

TEST(EntryCompressor, AFileIsReadAsTheWalkSawIt) {
  Folder dir;
  std::string big = Text(EntryCompressor::kWholeLimit + 5000, 9);
  const std::size_t piece = EntryCompressor::kWorkerPiece;
  struct Case {
    const char* what;
    std::string now;     // what the file holds when it is read
    std::uint64_t seen;  // its size when the walk saw it
    std::string want;
  };
  const std::vector<Case> cases = {
      {"grew after the walk: only what it saw", "0123456789", 4, "0123"},
      {"shrank, streamed by the writer: what is there, nothing invented", big.substr(0, 100000), big.size(),
       big.substr(0, 100000)},
      {"shrank, read by a worker in pieces", big.substr(0, 200000), 300000, big.substr(0, 200000)},
      {"shrank to a whole number of pieces", big.substr(0, 2 * piece), 300000, big.substr(0, 2 * piece)},
      {"grew, read by a worker in pieces", big.substr(0, 400000), 300000, big.substr(0, 300000)},
  };
  EntryCompressor c(6, 2);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string path = dir.path + "/f" + std::to_string(i);
    std::ofstream(path, std::ios::binary) << cases[i].now;
    c.Add(path, cases[i].seen);
  }
  std::string gone = dir.path + "/gone";
  c.Add(gone, 10);  // removed after the walk
  for (std::size_t id = 0; id < cases.size(); ++id) {
    ASSERT_EQ(c.Begin(id), nullptr) << cases[id].what;
    std::string got;
    char buf[4096];
    std::size_t n;
    do {
      auto read = c.Read(buf, sizeof buf);
      ASSERT_TRUE(read) << kestro::model::Text(read.error());
      n = *read;
      got.append(buf, n);
    } while (n > 0);
    EntrySummary s = c.End();
    EXPECT_EQ(s.size, cases[id].want.size()) << cases[id].what;
    EXPECT_EQ(s.compressedSize, got.size()) << cases[id].what;
    EXPECT_EQ(s.crc, crc32_z(0, reinterpret_cast<const Bytef*>(cases[id].want.data()), cases[id].want.size()))
        << cases[id].what;
    EXPECT_TRUE(Inflate(got) == cases[id].want) << cases[id].what;
  }
  kestro::Err e = c.Begin(cases.size());
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->Error().find(gone), std::string::npos) << e->Error();
}

// Too little to start a worker for: the writer deflates each file itself
// when it gets to it, in order, failures included.
TEST(EntryCompressor, AFewSmallFilesNeedNoWorker) {
  Folder dir;
  std::vector<std::pair<std::string, std::uint64_t>> files;
  std::vector<std::string> texts;
  for (unsigned i = 0; i < 3; ++i) {
    texts.push_back(Text(1000 + 3000 * i, 20 + i));
    std::string path = dir.path + "/small" + std::to_string(i);
    std::ofstream(path, std::ios::binary) << texts.back();
    files.push_back({path, texts.back().size()});
  }
  std::vector<Result> got = CompressAll(files, 4);
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(Inflate(got[i].stream) == texts[i]) << i;
    EXPECT_EQ(got[i].summary.size, texts[i].size()) << i;
  }
  EntryCompressor c(6, 4);
  c.Add(files[0].first, files[0].second);
  c.Add(dir.path + "/missing", 10);
  ASSERT_EQ(c.Begin(0), nullptr);
  char buf[4096];
  while (true) {
    auto n = c.Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
  }
  c.End();
  kestro::Err e = c.Begin(1);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->Error().find("missing"), std::string::npos) << e->Error();
}
