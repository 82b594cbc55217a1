// Test support: the graphics layer's cache and base folders pointed at a fresh temporary folder, and the
// pipeline workers stopped again at the end.
#pragma once

#include "easel/easel.h"
#include "easel/pipeline_cache/pipelines.h"
#include "support/temp_dir.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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

/// Another process holding a write transaction ("BEGIN IMMEDIATE") on a database until destroyed.
class WriterProcess {
public:
  explicit WriterProcess(const std::filesystem::path& db) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      sqlite3* c = nullptr;
      const bool ok = sqlite3_open(db.c_str(), &c) == SQLITE_OK &&
                      sqlite3_exec(c, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
      const char said = ok ? '1' : '0';
      (void)!write(ready[1], &said, 1);
      char b;
      (void)!read(release[0], &b, 1); // end of file once the test lets go
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char said = '0';
    (void)!read(ready[0], &said, 1);
    close(ready[0]);
    held_ = said == '1';
  }
  ~WriterProcess() {
    if (release_ >= 0) close(release_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  WriterProcess(const WriterProcess&) = delete;
  WriterProcess& operator=(const WriterProcess&) = delete;
  bool held() const { return held_; }

private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

/// A file's bytes.
inline std::string bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace pctest
