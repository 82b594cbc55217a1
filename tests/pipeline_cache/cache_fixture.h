// Test support: the graphics layer's cache and base folders pointed at a fresh temporary folder, and the
// pipeline workers stopped again at the end.
#pragma once

#include "easel/easel.h"
#include "easel/pipeline_cache/pipelines.h"
#include "support/temp_dir.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace pctest {

class CacheFolder {
public:
  CacheFolder() : dir_("tk-pipeline-cache") {
    cache_ = (dir_ / "cache").string();
    base_ = (dir_ / "base").string();
    std::filesystem::create_directories(cache_);
    std::filesystem::create_directories(base_);
    saved_ = easel::mutable_config();
    easel::mutable_config().cache_path = cache_.c_str();
    easel::mutable_config().base_path = base_.c_str();
  }
  ~CacheFolder() { easel::mutable_config() = saved_; }
  std::filesystem::path cache() const { return cache_; }
  std::filesystem::path base() const { return base_; }
  /// Points the cache folder elsewhere (a path that cannot hold files).
  void set_cache(const std::string& path) {
    cache_ = path;
    easel::mutable_config().cache_path = cache_.c_str();
  }

private:
  tktest::TempDir dir_;
  std::string cache_, base_;
  EaselConfig saved_{};
};

/// A connection of the test's own to a database file.
struct Db {
  sqlite3* db = nullptr;
  explicit Db(const std::filesystem::path& path) { sqlite3_open(path.c_str(), &db); }
  ~Db() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << "\n" << sql;
  }
  int64_t scalar(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    int64_t v = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      v = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
    return v;
  }
};

} // namespace pctest
