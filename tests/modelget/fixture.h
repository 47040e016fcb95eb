// Test helpers for the model downloader: a data folder of our own, and a recorder of the
// manager's callbacks.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modelget/modelget.h"
#include "support/child.h"
#include "support/env.h"

namespace murmel::modelget::test {

using ScopedEnv = murmel::testing::ScopedEnv;

// A fresh data folder: XDG_DATA_HOME points at a temporary folder, so the data folder is
// <tmp>/murmel, the models folder <tmp>/murmel/models and the sibling tool's folder
// <tmp>/Kobbelfetch/models. PATH is emptied so that no whisper-cli is found.
class DataHome {
 public:
  DataHome() : xdg_("XDG_DATA_HOME", tmp_.path()), path_("PATH", "") {}
  std::string Base() const { return tmp_.path(); }
  std::string Models() const { return tmp_ / "murmel/models"; }
  std::string Sibling() const { return tmp_ / "Kobbelfetch/models"; }
  std::string ConfigFile() const { return tmp_ / "murmel/config.json"; }

 private:
  testing::TempDir tmp_;
  ScopedEnv xdg_;
  ScopedEnv path_;
};

inline void MkdirAll(const std::string& p) {
  for (size_t i = 1; i <= p.size(); i++) {
    if (i == p.size() || p[i] == '/') mkdir(p.substr(0, i).c_str(), 0755);
  }
}

inline bool Exists(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0;
}

// Records Progress and Done as they come from the worker.
class Recorder {
 public:
  Callbacks Make() {
    Callbacks cb;
    cb.Progress = [this](const Progress& p) {
      std::lock_guard lock(mu_);
      progress_.push_back(p);
      cv_.notify_all();
    };
    cb.Done = [this](const Done& d) {
      std::lock_guard lock(mu_);
      done_.push_back(d);
      cv_.notify_all();
    };
    return cb;
  }

  // The first Done, waiting for it up to the limit; a test failure when none comes.
  Done WaitDone(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !done_.empty(); })) {
      ADD_FAILURE() << "no Done within " << limit.count() << " ms";
      return Done{};
    }
    return done_.front();
  }
  // Waits until a Progress with at least `bytes` received has come.
  bool WaitReceived(int64_t bytes, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit,
                        [&] { return !progress_.empty() && progress_.back().Received >= bytes; });
  }
  std::vector<Progress> ProgressSeen() {
    std::lock_guard lock(mu_);
    return progress_;
  }
  std::vector<Done> DoneSeen() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Progress> progress_;
  std::vector<Done> done_;
};

}  // namespace murmel::modelget::test
