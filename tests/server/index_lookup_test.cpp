// The index's look-ups of many paths, names and name prefixes at once: one ordered pass over the
// rows answers as a look-up of each key alone does, and reads the index in a few statements.
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/ascii.hpp"
#include "server/index.hpp"
#include "server/index/rows.hpp"
#include "server/index_fixture.hpp"
#include "server/sqlite.hpp"
#include "server/temp_folder.hpp"

using holvane_server::index::Index;
using holvane_server::index::IndexedFile;
using holvane_server::sqlite::Connection;
using holvane_server::sqlite::Result;

namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = holvane_base::ascii::to_lower(c);
  return out;
}

class IndexLookups : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }

  // Starts again with an empty index in a new folder, for each case of a table.
  void fresh() {
    index_.reset();
    dir_ = std::make_unique<TempFolder>();
    auto opened = Index::open(dir_->path());
    ASSERT_TRUE(opened) << opened.error().display();
    index_ = *opened;
  }

  std::string sql(std::string_view text) { return index_sql(*index_, text); }

  // Writes the rows in one transaction.
  void record(const holvane_core::registry::DeviceId& device, const std::vector<IndexedFile>& rows) {
    auto written = index_->guarded([&](Connection& conn) -> Result<void> {
      auto tx = holvane_server::sqlite::Transaction::begin(conn);
      if (!tx) return std::unexpected(std::move(tx.error()));
      auto insert = conn.prepare(holvane_server::index::kRecordFileSql);
      if (!insert) return std::unexpected(std::move(insert.error()));
      for (const auto& row : rows) {
        insert->reset();
        HOLVANE_TRY(holvane_server::index::run_with_file(*insert, device, row));
      }
      return tx->commit();
    });
    ASSERT_TRUE(written) << written.error().display();
  }

  // How many statements the index's connection starts running while `work` runs.
  template <typename Work>
  size_t statements_run(Work work) {
    size_t started = 0;
    const auto trace = [&](auto callback, void* context) {
      ASSERT_TRUE(index_->guarded([&](Connection& conn) -> Result<void> {
        sqlite3_trace_v2(conn.handle(), callback == nullptr ? 0 : SQLITE_TRACE_STMT, callback, context);
        return {};
      }));
    };
    using Callback = int (*)(unsigned, void*, void*, void*);
    const Callback count = [](unsigned, void* context, void*, void* text) {
      // A trigger's program is announced as a comment of its own.
      if (!std::string_view(static_cast<const char*>(text)).starts_with("--")) ++*static_cast<size_t*>(context);
      return 0;
    };
    trace(count, &started);
    work();
    trace(Callback{nullptr}, nullptr);
    return started;
  }

  std::unique_ptr<TempFolder> dir_;
  std::shared_ptr<Index> index_;
  const holvane_core::registry::DeviceId a_ = device_id('a');
  const holvane_core::registry::DeviceId b_ = device_id('b');
};

}  // namespace

// 6,000 keys of each kind in ascending order, half of them held, against rows of two devices:
// a handful of statements for each look-up, not one per key.
TEST_F(IndexLookups, ManyKeysInOrderAreLookedUpInAFewStatements) {
  constexpr size_t kKeys = 6'000;
  const auto path = [](size_t i) { return fmt::format("DCIM/Camera/IMG_{:05}.jpg", i); };
  const auto numbered = [](size_t i) { return fmt::format("DCIM/Camera/IMG_{:05} (2).jpg", i); };
  std::vector<IndexedFile> rows;
  for (size_t i = 0; i < kKeys; i += 2) rows.push_back({path(i), path(i), sha('1'), 5});
  for (size_t i = 0; i < kKeys; i += 10) rows.push_back({numbered(i), numbered(i), sha('1'), 5});
  record(a_, rows);
  for (auto& row : rows) row.path = row.mapped = "DCIM/Other/" + row.path;
  record(b_, rows);
  std::vector<std::string> paths, names, prefixes;
  for (size_t i = 0; i < kKeys; ++i) {
    paths.push_back(path(i));
    names.push_back(i % 2 == 0 ? path(i) : lowered(path(i)));
    prefixes.push_back(lowered(fmt::format("DCIM/Camera/IMG_{:05} (", i)));
  }
  const std::vector<std::string_view> path_views(paths.begin(), paths.end());
  const std::vector<std::string_view> name_views(names.begin(), names.end());
  // The first look-up names the rows just written.
  ASSERT_TRUE(index_->names_taken(a_, std::vector<std::string_view>{"x"}));
  ASSERT_TRUE(index_->names_taken(b_, std::vector<std::string_view>{"x"}));

  std::expected<std::vector<IndexedFile>, holvane_server::index::IndexError> found;
  const size_t files_statements = statements_run([&] { found = index_->files_at(a_, path_views); });
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->size(), kKeys / 2);
  EXPECT_EQ(found->front().path, path(0));
  for (const auto& file : *found) EXPECT_EQ(file.path, file.mapped);

  std::expected<std::vector<bool>, holvane_server::index::IndexError> taken;
  const size_t names_statements = statements_run([&] { taken = index_->names_taken(a_, name_views); });
  ASSERT_TRUE(taken) << taken.error().display();
  EXPECT_EQ(std::count(taken->begin(), taken->end(), true), static_cast<ptrdiff_t>(kKeys / 2));
  EXPECT_TRUE((*taken)[0]);
  EXPECT_FALSE((*taken)[1]);

  std::expected<std::vector<std::string>, holvane_server::index::IndexError> beginning;
  const size_t prefix_statements = statements_run([&] { beginning = index_->names_beginning(a_, prefixes); });
  ASSERT_TRUE(beginning) << beginning.error().display();
  ASSERT_EQ(beginning->size(), kKeys / 10);
  EXPECT_EQ(beginning->back(), lowered(numbered(kKeys - 10)));

  EXPECT_LE(files_statements, 10u);
  EXPECT_LE(names_statements, 10u);
  EXPECT_LE(prefix_statements, 10u);
}

// Rows and keys made to sort next to each other ("a", "a (2)", "a.jpg", "a/b", "A"), keys in any
// order, repeated, far apart and close together, another device's rows beside them, keys that are
// not text, and names that could not be saved: every answer is the one a look-up of each key
// alone gives.
TEST_F(IndexLookups, OrderedPassesAnswerAsALookupOfEachKeyAlone) {
  const std::vector<std::string> parts = {"a", "A", "b", "a (2)", "a (2).jpg", "a.jpg", "A.JPG", "a.jpg.x", "a-b",
                                          "a b", "a.b", "ab", "a0", "a!", "(", "z", "Z (3)"};
  for (uint32_t seed = 0; seed < 60; ++seed) {
    SCOPED_TRACE(seed);
    fresh();
    std::mt19937 rng(seed);
    const auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
    const auto random_path = [&] {
      std::string p = pick(parts);
      for (uint32_t n = rng() % 3; n > 0; --n) p += "/" + pick(parts);
      return p;
    };
    const bool unsaveable = seed % 3 == 2;
    std::map<std::string, IndexedFile> held;  // the device's rows by path
    std::vector<IndexedFile> mine, other, late;
    for (uint32_t i = 20 + rng() % 300; i > 0; --i) {
      const std::string p = random_path();
      const IndexedFile row{p, rng() % 3 == 0 ? random_path() : p, sha('1'), p.size()};
      if (rng() % 4 == 0) {
        other.push_back(row);
        continue;
      }
      // Rows written after the names were saved stay unnamed when the index cannot be written.
      (unsaveable && rng() % 3 == 0 ? late : mine).push_back(row);
    }
    for (const auto* written : {&mine, &late}) {
      for (const auto& row : *written) held[row.path] = row;
    }
    record(a_, mine);
    record(b_, other);
    ASSERT_TRUE(index_->names_taken(a_, std::vector<std::string_view>{"x"}));
    // A row whose path and a name that are not text: no text key reaches them.
    sql(fmt::format("INSERT INTO files VALUES ('{0}', x'61', 'blob', 1, '{1}'); DELETE FROM names_pending; "
                    "INSERT INTO names VALUES ('{0}', 'blob name', x'61')",
                    a_.str(), sha('1')));
    record(a_, late);
    if (unsaveable) sql("PRAGMA query_only = 1");

    std::multiset<std::string> names;
    for (const auto& [p, row] : held) names.insert(lowered(row.mapped));
    std::vector<std::string> paths, asked, prefixes;
    for (uint32_t i = rng() % 200; i > 0; --i) {
      const bool of_a_row = rng() % 2 == 0 && !held.empty();
      std::string p = of_a_row ? std::next(held.begin(), rng() % held.size())->first : random_path();
      switch (rng() % 4) {
        case 0: asked.push_back(p); break;
        case 1: asked.push_back(p.substr(0, p.rfind('/') == std::string::npos ? p.size() : p.rfind('/'))); break;
        case 2: asked.push_back(lowered(p)); break;
        default: {
          std::string upper = p;
          for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          asked.push_back(upper);
        }
      }
      prefixes.push_back(lowered(p.substr(0, 1 + rng() % p.size())));
      if (rng() % 3 == 0) prefixes.back() = lowered(p) + " (";
      paths.push_back(std::move(p));
    }
    // Runs in order, backwards and repeated, beside the random order.
    const auto shape = [&](std::vector<std::string>& keys) {
      const size_t third = keys.size() / 3;
      std::sort(keys.begin(), keys.begin() + third);
      std::sort(keys.begin() + third, keys.begin() + 2 * third, std::greater<>());
      if (!keys.empty()) keys.push_back(keys.front());
    };
    shape(paths);
    shape(asked);
    shape(prefixes);

    const std::vector<std::string_view> path_views(paths.begin(), paths.end());
    auto found = index_->files_at(a_, path_views);
    ASSERT_TRUE(found) << found.error().display();
    std::vector<std::string> got, want;
    for (const auto& f : *found) got.push_back(f.path + "|" + f.mapped);
    for (const auto& p : paths) {
      if (const auto it = held.find(p); it != held.end()) want.push_back(p + "|" + it->second.mapped);
    }
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);

    const std::vector<std::string_view> asked_views(asked.begin(), asked.end());
    auto taken = index_->names_taken(a_, asked_views);
    ASSERT_TRUE(taken) << taken.error().display();
    for (size_t i = 0; i < asked.size(); ++i) {
      const std::string name = lowered(asked[i]);
      const auto below = names.lower_bound(name + "/");
      const bool expected = names.contains(name) || (below != names.end() && below->starts_with(name + "/"));
      EXPECT_EQ((*taken)[i], expected) << asked[i];
    }

    auto beginning = index_->names_beginning(a_, prefixes);
    ASSERT_TRUE(beginning) << beginning.error().display();
    std::vector<std::string> expected_names;
    for (const auto& prefix : prefixes) {
      for (auto it = names.lower_bound(prefix); it != names.end() && it->starts_with(prefix); ++it) {
        expected_names.push_back(*it);
      }
    }
    std::sort(beginning->begin(), beginning->end());
    std::sort(expected_names.begin(), expected_names.end());
    EXPECT_EQ(*beginning, expected_names);

    if (unsaveable) {
      // The look-ups ran with those rows unnamed.
      sql("PRAGMA query_only = 0");
      std::set<std::string> late_paths;
      for (const auto& row : late) late_paths.insert(row.path);
      EXPECT_EQ(sql("SELECT count(*) FROM names_pending"), fmt::format("{}\n", late_paths.size()));
    }
  }
}
