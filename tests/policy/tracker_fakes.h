#pragma once

// Fakes for tests that run the set-file watcher's tracker without inotify or
// the conversion tool.

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "policy/tolvane_wrapper/tolvane_wrapper.h"
#include "tests/support/test_support.h"

namespace policy_test {

// Delivers no events; the tests read the JSON copies on demand.
class IdleWatcher : public tolvane_wrapper::Watcher {
 public:
  utils::Error Add(const std::string&) override { return {}; }
  tolvane_wrapper::WatchItem Next() override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return {};
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// Stands in for the tool: the set files of these tests are JSON already.
class CopyConverter : public utils::CommandRunner {
 public:
  utils::Result<std::string> Run(const std::vector<std::string>& argv) override {
    try {
      testing_support::WriteFile(argv.at(4), testing_support::ReadFile(argv.at(2)));
    } catch (const std::exception&) {
      return {"", utils::Error("exit status 1")};
    }
    return {};
  }
};

}  // namespace policy_test
