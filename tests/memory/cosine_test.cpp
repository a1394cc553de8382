/*
 * Compares memory_cosine and the scores of VectorIndex scans with a plain scalar cosine, bit for
 * bit and not within a tolerance. The mirror tests write rows through the SQLite connection, call
 * sync and then scan, and match each scanned row to their own copy by rowid. A scan has to follow
 * a sync, since that is what brings the in-memory copy up to date. The generators have fixed
 * seeds, so a failing case can be run again.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>

#include "memory/cosine.h"
#include "memory/vector_index.h"
#include "memory_fixture.h"

using namespace korvane;
using korvane::test::blob_of;

namespace {

// The cosine written out with every product and sum forced through a 32-bit
// store, so that no compiler setting can fuse or widen it.
float reference_cosine(const Blob& a, const Blob& b) {
  // Unusable input gives -1, the same score as opposite vectors, so it ranks at the bottom and
  // needs no separate error.
  if (a.empty() || a.size() % 4 != 0 || a.size() != b.size()) return -1.0f;
  volatile float dot = 0.0f, sa = 0.0f, sb = 0.0f;
  for (size_t i = 0; i < a.size() / 4; ++i) {
    float x, y;
    // Copied byte by byte because a blob promises no float alignment.
    std::memcpy(&x, &a[4 * i], 4);
    std::memcpy(&y, &b[4 * i], 4);
    volatile float pxy = x * y, pxx = x * x, pyy = y * y;
    dot = dot + pxy;
    sa = sa + pxx;
    sb = sb + pyy;
  }
  // This catches more than true zero vectors: elements near 1e-39 have squares near 1e-78, far
  // below the smallest float, so the sum is 0 as well.
  if (sa == 0.0f || sb == 0.0f) return -1.0f;
  // Two roots are taken instead of one root of the product. With both sums at 1e30 the product
  // 1e60 would overflow a float, while the roots of 1e15 multiply to 1e30.
  volatile float rb = std::sqrt(static_cast<float>(sb));
  volatile float ra = std::sqrt(static_cast<float>(sa));
  volatile float den = rb * ra;
  volatile float r = dot / den;
  // Elements around 1e30 make the sums infinite, and infinity over infinity is NaN, which ends
  // here as -1.
  if (!std::isfinite(static_cast<float>(r))) return -1.0f;
  return r;
}

// Comparing patterns is stricter than comparing floats: 0.0 and -0.0 count as different, and a NaN
// can equal itself.
uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Random vectors with the awkward values mixed in: zeros, denormals, NaN,
// infinities, huge values whose products overflow.
std::vector<float> awkward_vector(std::mt19937& rng, size_t dim, int flavour) {
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> v(dim);
  for (auto& x : v) x = n(rng);
  // Flavours 0 and 7 fall through to the default and stay ordinary random vectors, so callers can
  // pass a running index and get a mix.
  switch (flavour % 8) {
    case 1: std::fill(v.begin(), v.end(), 0.0f); break;
    case 2:
      for (auto& x : v) x *= 1e-39f;  // denormals
      break;
    case 3: v[rng() % dim] = std::numeric_limits<float>::quiet_NaN(); break;
    case 4: v[rng() % dim] = std::numeric_limits<float>::infinity(); break;
    case 5:
      for (auto& x : v) x *= 1e30f;  // squares overflow
      break;
    case 6:
      for (size_t i = 0; i < dim; i += 3) v[i] = 0.0f;
      break;
    default: break;
  }
  return v;
}

TEST(Cosine, EdgeCases) {
  std::vector<float> one{1, 2, 3}, neg{-1, -2, -3}, zero{0, 0, 0};
  struct Case {
    const char* name;
    Blob a, b;
    float want;  // NaN: within a few ulp of 1
  } cases[] = {
      {"two empty blobs", {}, {}, -1.0f},
      {"3-byte blobs", {1, 2, 3}, {1, 2, 3}, -1.0f},
      {"8 against 12 bytes", blob_of({1, 2}), blob_of({1, 2, 3}), -1.0f},
      {"zero vector against another", blob_of(zero), blob_of(one), -1.0f},
      {"zero vector against itself", blob_of(zero), blob_of(zero), -1.0f},
      {"opposite vectors", blob_of(one), blob_of(neg), -1.0f},
      {"NaN element", blob_of({1, std::numeric_limits<float>::quiet_NaN(), 3}), blob_of(one), -1.0f},
      {"infinite element", blob_of({1, std::numeric_limits<float>::infinity(), 3}), blob_of(one), -1.0f},
      {"products overflow", blob_of({3e38f, 3e38f}), blob_of({3e38f, 3e38f}), -1.0f},
      {"blob against itself", blob_of(one), blob_of(one), std::numeric_limits<float>::quiet_NaN()},
  };
  for (const auto& c : cases) {
    float got = memory_cosine(c.a, c.b);
    // A NaN in want is only a marker that selects the tighter bound around 1, about 4.8e-7. It
    // can't be compared directly, since NaN equals nothing.
    if (std::isnan(c.want)) {
      EXPECT_NEAR(got, 1.0f, 4 * std::numeric_limits<float>::epsilon()) << c.name;
    } else {
      EXPECT_NEAR(got, c.want, 1e-6f) << c.name;
    }
    EXPECT_EQ(bits(got), bits(memory_cosine(c.b, c.a))) << c.name << " (argument order)";
  }
}

TEST(Cosine, BitIdenticalToScalarReference) {
  std::mt19937 rng(7);
  // The lengths 1, 3 and 17 are odd, so code that takes several floats at a time has some left
  // over.
  for (size_t dim : {1u, 3u, 17u, 768u}) {
    for (int i = 0; i < 400; ++i) {
      // Using i for one side and i / 8 for the other pairs each of the 8 flavours with each of the
      // others within 64 rounds; 400 rounds go through all pairs six times.
      Blob a = blob_of(awkward_vector(rng, dim, i)), b = blob_of(awkward_vector(rng, dim, i / 8));
      EXPECT_EQ(bits(memory_cosine(a, b)), bits(reference_cosine(a, b))) << "dim " << dim << " case " << i;
    }
  }
}

TEST(Cosine, UnalignedBlobsReadTheSame) {
  std::mt19937 rng(3);
  Blob a = blob_of(awkward_vector(rng, 33, 0)), b = blob_of(awkward_vector(rng, 33, 0));
  std::vector<uint8_t> shifted(a.size() + 3);
  // Starting one byte into the buffer puts the floats at an odd address.
  std::memcpy(shifted.data() + 1, a.data(), a.size());
  EXPECT_EQ(bits(memory_cosine(shifted.data() + 1, a.size(), b.data(), b.size())), bits(memory_cosine(a, b)));
}

TEST(Cosine, ScoreTextIsShortestRoundTrip) {
  struct Case {
    float score;
    const char* text;
  } cases[] = {{0.5f, "0.5"}, {0.3f, "0.3"}, {0.7f, "0.7"}, {-1.0f, "-1.0"}, {1.0000001f, "1.0000001"}};
  for (const auto& c : cases) EXPECT_EQ(json_dump(json_f32(c.score)), c.text) << c.score;
}

// The in-memory scan gives every row exactly the score memory_cosine gives,
// whatever mix of lengths and awkward values the table holds.
using korvane::test::MemoryTest;
TEST_F(MemoryTest, MirrorScanMatchesScalarBitForBit) {
  std::mt19937 rng(11);
  const size_t dim = 40;
  std::vector<Blob> stored;
  for (int i = 0; i < 300; ++i) {
    // Rows of 41 floats, rows one byte short and empty rows can't be compared with a 40-float
    // query and must score -1. The clearing comes last, so row 0, which meets all three
    // conditions, ends up empty.
    Blob b = blob_of(awkward_vector(rng, i % 29 == 0 ? dim + 1 : dim, i));
    if (i % 37 == 0) b.resize(b.size() - 1);  // ragged
    if (i % 53 == 0) b.clear();
    stored.push_back(b);
    auto st = state->conn->prepare(
        "INSERT INTO file_chunks (id, file_path, file_name, chunk_index, content, embedding, scraped_ms, "
        "embed_version) VALUES (?1, 'p', 'n', 0, 'c', ?2, 0, ?3)");
    ASSERT_TRUE(st);
    st->bind(1, "c" + std::to_string(i)).bind_blob(2, b.data(), b.size()).bind(3, kEmbedVersion);
    ASSERT_TRUE(st->run());
  }
  VectorIndex& index = vector_index_for(*state->conn);
  ASSERT_TRUE(index.sync(*state->conn, VecTable::Chunks));
  for (int qi = 0; qi < 40; ++qi) {
    Blob q = blob_of(awkward_vector(rng, dim, qi));
    index.scan(VecTable::Chunks, q, [&](const VecScan& v) {
      ASSERT_EQ(v.size(), stored.size());
      for (size_t i = 0; i < v.size(); ++i) {
        // Rows go into an empty table in order, so rowid 1 holds stored[0]. The scan's own order
        // is not relied on.
        size_t row = static_cast<size_t>(v.meta(i).rowid - 1);
        EXPECT_EQ(bits(v.score(i)), bits(reference_cosine(q, stored[row]))) << "query " << qi << " row " << row;
        EXPECT_EQ(v.blob(i), stored[row]);
      }
    });
  }
}

// Chunks of the mirror: rows added across several chunks, then removed from
// the first, the middle and the last (each removal moves the last row into
// the hole) and changed in place; every scan still matches the scalar cosine
// row for row.
TEST_F(MemoryTest, MirrorFollowsGrowthAndRemovalAcrossChunks) {
  std::mt19937 rng(5);
  const size_t dim = 8;
  std::map<int64_t, Blob> stored;  // rowid -> blob
  VectorIndex& index = vector_index_for(*state->conn);
  auto put = [&](int i) {
    Blob b = blob_of(awkward_vector(rng, dim, i % 3 == 0 ? 0 : i));
    auto st = state->conn->prepare(
        "INSERT OR REPLACE INTO file_chunks (id, file_path, file_name, chunk_index, content, embedding, scraped_ms, "
        "embed_version) VALUES (?1, 'p', 'n', 0, 'c', ?2, 0, ?3)");
    ASSERT_TRUE(st);
    st->bind(1, "c" + std::to_string(i)).bind_blob(2, b.data(), b.size()).bind(3, kEmbedVersion);
    ASSERT_TRUE(st->run());
    stored[state->conn->last_insert_rowid()] = b;
  };
  auto check = [&](const char* step) {
    ASSERT_TRUE(index.sync(*state->conn, VecTable::Chunks)) << step;
    Blob q = blob_of(awkward_vector(rng, dim, 0));
    index.scan(VecTable::Chunks, q, [&](const VecScan& v) {
      ASSERT_EQ(v.size(), stored.size()) << step;
      for (size_t i = 0; i < v.size(); ++i) {
        auto it = stored.find(v.meta(i).rowid);
        // Must stop here on an unknown rowid, because the next lines dereference the iterator. The
        // assertion leaves only this callback, not the whole test.
        ASSERT_NE(it, stored.end()) << step;
        EXPECT_EQ(bits(v.score(i)), bits(reference_cosine(q, it->second))) << step << " rowid " << it->first;
        EXPECT_EQ(v.blob(i), it->second) << step;
      }
    });
  };
  check("empty");
  for (int i = 0; i < 9000; ++i) {
    put(i);
    // Checks after 1, 2501, 5001 and 7501 rows, so the copy is extended several times from
    // different sizes and not just built once.
    if (i % 2500 == 0) check("growing");
  }
  check("grown");
  // Row i has rowid i + 1, so this takes the first row, the last one and some between. 8993 rows
  // remain.
  for (int64_t rowid : {1, 2, 17, 4097, 8191, 8192, 9000}) {
    exec("DELETE FROM file_chunks WHERE rowid = " + std::to_string(rowid));
    stored.erase(rowid);
  }
  check("removed");
  // Takes rows from the high end of the rowids, which leaves 8993 - 5000 = 3993 rows.
  for (int i = 0; i < 5000; ++i) {
    int64_t rowid = stored.rbegin()->first;
    exec("DELETE FROM file_chunks WHERE rowid = " + std::to_string(rowid));
    stored.erase(rowid);
  }
  check("shrunk into the first chunks");
  for (int i = 9000; i < 9100; ++i) put(i);
  check("grown again");
}

// Written rows are recorded only for a table whose copy is built (the first
// use reads the whole table anyway), and a record that grows past its cap is
// dropped for a rebuild at the next use: memory stays bounded and the copy
// still follows the table.
TEST_F(MemoryTest, MirrorRecordsWritesOnlyForBuiltTablesWithinACap) {
  VectorIndex& index = vector_index_for(*state->conn);
  auto fact = [&](int i) {
    exec("INSERT INTO long_term_facts (id, content, embedding, kind, source, created_ms, embed_version) VALUES ('f" +
         std::to_string(i) + "', 'x', X'0000803F', 'fact', 'chat', " + std::to_string(i) + ", '" + kEmbedVersion + "')");
  };
  auto chunks = [&](int from, int to) {
    // One transaction for the batch; otherwise each of the many inserts would commit by itself.
    exec("BEGIN");
    for (int i = from; i < to; ++i)
      exec("INSERT INTO file_chunks (id, file_path, file_name, chunk_index, content, embedding, scraped_ms, "
           "embed_version) VALUES ('c" + std::to_string(i) + "', 'p', 'n', 0, 'c', X'0000803F', 0, '" + kEmbedVersion +
           "')");
    exec("COMMIT");
  };
  auto rows_seen = [&](VecTable t) {
    // The sync takes in what is pending, so pending_rows must be read before this helper is
    // called, not after.
    EXPECT_TRUE(index.sync(*state->conn, t));
    size_t n = 0;
    index.scan(t, blob_of({1.0f}), [&](const VecScan& v) { n = v.size(); });
    return n;
  };
  EXPECT_EQ(rows_seen(VecTable::Chunks), 0u);  // built, empty
  for (int i = 0; i < 40; ++i) fact(i);
  chunks(0, 10);
  EXPECT_EQ(index.pending_rows(VecTable::Facts), 0u) << "a table never searched keeps no record";
  EXPECT_EQ(index.pending_rows(VecTable::Chunks), 10u);
  EXPECT_EQ(rows_seen(VecTable::Chunks), 10u);
  EXPECT_EQ(index.pending_rows(VecTable::Chunks), 0u);
  EXPECT_EQ(rows_seen(VecTable::Facts), 40u);

  // Adds kVecPendingCap + 5 rows, five more than the record may hold. With the 10 already there
  // the table has kVecPendingCap + 15.
  chunks(10, 10 + static_cast<int>(kVecPendingCap) + 5);
  EXPECT_EQ(index.pending_rows(VecTable::Chunks), 0u) << "past the cap the record is dropped";
  EXPECT_EQ(rows_seen(VecTable::Chunks), kVecPendingCap + 15);
  chunks(100000, 100003);
  EXPECT_EQ(index.pending_rows(VecTable::Chunks), 3u) << "recording resumes once the copy is rebuilt";
  EXPECT_EQ(rows_seen(VecTable::Chunks), kVecPendingCap + 18);
}

}  // namespace
