// The parallel deflater on real files: every entry inflates to its file,
// the bytes do not depend on the number of workers, and data that does not
// compress costs no more than stored blocks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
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

// Reads one entry through the writer's side: Begin, Next until empty, End.
Result ReadEntry(EntryCompressor& c, std::size_t id) {
  Result r;
  auto opened = c.Begin(id);
  EXPECT_TRUE(opened) << kestro::model::Text(kestro::ErrOf(opened));
  if (!opened) {
    c.End();
    return r;
  }
  while (true) {
    auto got = c.Next();
    EXPECT_TRUE(got) << kestro::model::Text(kestro::ErrOf(got));
    if (!got || got->empty()) break;
    r.stream.append(reinterpret_cast<const char*>(got->data()), got->size());
  }
  r.summary = c.End();
  return r;
}

std::vector<Result> CompressAll(const std::vector<std::string>& files, unsigned workers) {
  EntryCompressor c(6, workers);
  for (const auto& path : files) c.Add(path);
  std::vector<Result> out;
  for (std::size_t id = 0; id < files.size(); ++id) out.push_back(ReadEntry(c, id));
  return out;
}

std::string Deflate6(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

TEST(EntryCompressor, EveryKindOfFileRoundTripsAlikeOnAnyNumberOfWorkers) {
  Folder dir;
  const std::size_t whole = EntryCompressor::kWholeLimit, chunk = EntryCompressor::kChunk;
  struct Case {
    std::string name, data;
  };
  // A case a line, as the table reads.
  // clang-format off
  std::vector<Case> cases = {
      {"empty", ""},
      {"small", "terraform {}\n"},
      {"text", Text(300000, 1)},
      {"random", Random(300000, 2)},
      {"at-the-limit", Text(whole, 3)},
      // Cut into pieces deflated apart, stored and deflated ones side by
      // side, stretches of one kind crossing the cuts.
      {"big-mixed", Random(700000, 4) + Text(900000, 5) + Random(600000, 6) + Text(400000, 7)},
      {"big-text", Text(whole + 1, 8)},
      {"whole-pieces", Text(4 * chunk, 12)},
      {"one-byte-past-a-cut", Text(3 * chunk + 1, 13)},
      // A piece's matches reach into the window before it: the same text over and over.
      {"repeats-across-cuts", [] {
         std::string block = Text(50000, 14), s;
         while (s.size() < 1500000) s += block;
         return s;
       }()},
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
  // clang-format on
  // Many small ones after the big ones, so that workers run ahead of the writer.
  for (int i = 0; i < 200; ++i) cases.push_back({"many" + std::to_string(i), Text(5000 + i * 97, 100 + i)});
  for (int i = 0; i < 300; ++i) cases.push_back({"tiny" + std::to_string(i), Text(20 + i, 400 + i)});
  std::vector<std::string> files;
  for (const auto& c : cases) {
    std::string path = dir.path + "/" + c.name;
    std::ofstream(path, std::ios::binary) << c.data;
    files.push_back(path);
  }

  std::vector<Result> one = CompressAll(files, EntryCompressor::kWriterAlone);
  for (unsigned workers : {1u, 2u, 5u, 16u}) {
    std::vector<Result> more = CompressAll(files, workers);
    ASSERT_EQ(more.size(), one.size());
    for (std::size_t i = 0; i < one.size(); ++i)
      EXPECT_TRUE(more[i].stream == one[i].stream) << cases[i].name << " with " << workers;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& r = one[i];
    EXPECT_TRUE(Inflate(r.stream) == c.data) << c.name;
    EXPECT_EQ(r.summary.size, c.data.size()) << c.name;
    EXPECT_EQ(r.summary.compressedSize, r.stream.size()) << c.name;
    EXPECT_EQ(r.summary.crc, crc32_z(0, reinterpret_cast<const Bytef*>(c.data.data()), c.data.size())) << c.name;
  }
  auto at = [&](const std::string& name) -> const Result& {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].name == name) return one[i];
    }
    throw std::runtime_error(name);
  };
  // Random bytes cost stored blocks (5 bytes of framing per 16 KiB at most)...
  EXPECT_LE(at("random").stream.size(), 300000u + 5 * (300000 / 16384 + 2));
  // ...and text is deflated as level 6 deflates it, whole files byte for byte.
  EXPECT_TRUE(at("text").stream == Deflate6(cases[2].data));
  // Pieces primed with the window before them lose next to nothing.
  const std::string& repeats = cases[9].data;
  EXPECT_LT(at("repeats-across-cuts").stream.size(), Deflate6(repeats).size() + 64 * (repeats.size() / chunk + 1));
  EXPECT_LT(at("big-text").stream.size(), Deflate6(cases[6].data).size() * 102 / 100);
  // The mixed file: its text halves compress, its random halves are stored.
  EXPECT_LT(at("big-mixed").stream.size(), 700000u + 600000u + (900000u + 400000u) / 2);
  EXPECT_LT(at("random-then-text").stream.size(), 20000u + 280000u / 2) << "deflated for its middle";
  EXPECT_LT(at("repeated-random").stream.size(), 65536u / 10) << "deflated for its repeats";
}

TEST(EntryCompressor, AFileIsReadAsItWasWhenOpened) {
  Folder dir;
  const std::size_t chunk = EntryCompressor::kChunk;
  std::string big = Text(6 * chunk + 5000, 9);
  struct Case {
    const char* what;
    std::string before;  // what the file holds when it is opened
    std::string after;   // what it holds once Begin has opened it
    std::string want;
  };
  // A case a line, as the table reads.
  // clang-format off
  const std::vector<Case> cases = {
      {"grew after it was opened: only what it held then", big, big + "more", big},
      {"shrank within a piece", big, big.substr(0, 2 * chunk + 100), big.substr(0, 2 * chunk + 100)},
      {"shrank to a whole number of pieces", big, big.substr(0, 3 * chunk), big.substr(0, 3 * chunk)},
      {"shrank to nothing", big, "", ""},
  };
  // clang-format on
  // The writer alone: the file is opened by Begin and read by Next, so the
  // change falls in between.
  EntryCompressor c(6, EntryCompressor::kWriterAlone);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string path = dir.path + "/f" + std::to_string(i);
    std::ofstream(path, std::ios::binary) << cases[i].before;
    c.Add(path);
  }
  std::string gone = dir.path + "/gone";
  c.Add(gone);  // removed after the walk
  for (std::size_t id = 0; id < cases.size(); ++id) {
    std::string path = dir.path + "/f" + std::to_string(id);
    auto opened = c.Begin(id);
    ASSERT_TRUE(opened) << kestro::model::Text(kestro::ErrOf(opened));
    EXPECT_EQ(opened->info.size, cases[id].before.size()) << cases[id].what;
    if (cases[id].after.size() > cases[id].before.size()) {
      std::ofstream(path, std::ios::binary | std::ios::app) << cases[id].after.substr(cases[id].before.size());
    } else {
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cases[id].after.size())), 0);
    }
    std::string got;
    while (true) {
      auto piece = c.Next();
      ASSERT_TRUE(piece) << kestro::model::Text(kestro::ErrOf(piece));
      if (piece->empty()) break;
      got.append(reinterpret_cast<const char*>(piece->data()), piece->size());
    }
    EntrySummary s = c.End();
    EXPECT_EQ(s.size, cases[id].want.size()) << cases[id].what;
    EXPECT_EQ(s.compressedSize, got.size()) << cases[id].what;
    EXPECT_EQ(s.crc, crc32_z(0, reinterpret_cast<const Bytef*>(cases[id].want.data()), cases[id].want.size()))
        << cases[id].what;
    EXPECT_TRUE(Inflate(got) == cases[id].want) << cases[id].what;
  }
  auto opened = c.Begin(cases.size());
  ASSERT_FALSE(opened);
  EXPECT_TRUE(kestro::archiver::FileGone(opened.error())) << "told apart, so the writer can leave it out";
  EXPECT_NE(opened.error()->Error().find(gone), std::string::npos) << opened.error()->Error();
  c.End();
}

// Too little to start a worker for: the writer deflates each file itself
// when it gets to it, in order, failures included.
TEST(EntryCompressor, AFewSmallFilesNeedNoWorker) {
  Folder dir;
  std::vector<std::string> files;
  std::vector<std::string> texts;
  for (unsigned i = 0; i < 3; ++i) {
    texts.push_back(Text(1000 + 3000 * i, 20 + i));
    std::string path = dir.path + "/small" + std::to_string(i);
    std::ofstream(path, std::ios::binary) << texts.back();
    files.push_back(path);
  }
  std::vector<Result> got = CompressAll(files, 4);
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(Inflate(got[i].stream) == texts[i]) << i;
    EXPECT_EQ(got[i].summary.size, texts[i].size()) << i;
  }
  EntryCompressor c(6, 4);
  c.Add(files[0]);
  c.Add(dir.path + "/missing");
  c.Add(files[1]);
  EXPECT_TRUE(Inflate(ReadEntry(c, 0).stream) == texts[0]);
  auto e = c.Begin(1);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error()->Error().find("missing"), std::string::npos) << e.error()->Error();
  c.End();
  EXPECT_TRUE(Inflate(ReadEntry(c, 2).stream) == texts[1]) << "the files after it go on";
}
