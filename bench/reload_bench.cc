// Reload benchmark on the large VERIDANE tree (bench/large_tree.h): runs the
// built halvard on a scratch copy of the demo tree with the large documents
// and prints, each beside its reference measured in the same run:
//
// - the median of the large VERIDANE reloads against their floor: the merge
//   script run alone in a fresh interpreter inside this process on the
//   reload's two merges (template with the profile override, settings
//   defaults with the policy override) plus the three child-program chains
//   that the load runs one after another (the gateway version query of the
//   version checks, the identifier list and the version query of the
//   report: each starts only once the step before it has passed); the ratio
//   against the merges with one chain is printed beside it;
// - the resident memory of halvard after each of the rounds of (a burst of
//   loopback transform requests, a large reload), and the peak over the
//   rounds against the first round;
// - the request rate of a key whose transform asks the service itself over
//   the loopback against that of a plain key;
// - the time from starting halvard in NONE mode to its first answer, beside
//   the own times of the two child chains that start-up runs (the gateway
//   version query and the update-bundle listing).
//
// Everything runs on 127.0.0.1, bounded in count and time.
//
// Usage: reload_bench [--halvard PATH] [--compare PATH] [--rounds N]
//                     [--reloads N] [--burst N] [--rate-seconds S]
//                     [--starts N] [--keep]
// --compare runs a second build (another tree, another port) in turns with
// the first, so that both see the same load of the machine.

#include <arpa/inet.h>
#include <duktape.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/large_tree.h"
#include "utils/gateway.h"
#include "utils/json_decode.h"
#include "utils/json_encode.h"
#include "utils/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The running services, stopped on the way out of a failed run too.
std::vector<pid_t> running_services;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "reload_bench: %s\n", why.c_str());
  for (const pid_t pid : running_services) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  std::exit(1);
}

// One GET on a fresh connection; status 0 when nothing came.
struct Answer {
  int status = 0;
  std::string body;
};

Answer Get(int port, const std::string& target) {
  Answer a;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return a;
  timeval tv{120, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return a;
  }
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return a;
  }
  std::string raw;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  close(fd);
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || raw.size() < 12) return a;
  a.status = std::atoi(raw.c_str() + 9);
  const size_t body = raw.find("\r\n\r\n");
  if (body != std::string::npos) a.body = raw.substr(body + 4);
  return a;
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

struct Options {
  std::string halvard = HALVARD_BIN_DIR "/halvard";
  std::string compare;  // another build's halvard, measured side by side
  int rounds = 16;
  int reloads = 11;
  int burst = 200;
  double rate_seconds = 3;
  int starts = 7;
  bool keep = false;
};

// The scratch tree: the demo tree with the large documents, laid out as
// scripts/demo lays it out.
class Tree {
 public:
  // large: the generated documents over the demo's; else the demo tree.
  Tree(int port, bool large) {
    char tmpl[] = "/tmp/reload_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) Die("mkdtemp failed");
    root_ = tmpl;
    fs::copy(HALVARD_EXAMPLES_DIR "/gw", gw(), fs::copy_options::recursive);
    fs::copy(HALVARD_EXAMPLES_DIR "/zm", zm(), fs::copy_options::recursive);
    fs::create_directories(gw() + "/bin");
    fs::create_directories(gw() + "/log");
    fs::create_directories(zm() + "/bin");
    for (const char* tool : {"zmprod_util", "zminfo"}) {
      fs::copy_file(HALVARD_PLATFORM_DIR "/bin/" + std::string(tool), zm() + "/bin/" + tool);
    }
    for (const char* tool : {"ck_list", "curl_cli"}) {
      fs::copy_file(HALVARD_PLATFORM_DIR "/bin/" + std::string(tool), gw() + "/bin/" + tool);
    }
    sizes_ = "the demo tree";
    if (large) {
      const bench::LargeTree docs = bench::MakeLargeTree();
      if (const std::string err = bench::WriteLargeTree(gw(), docs); !err.empty()) Die(err);
      sizes_ = "template " + std::to_string(docs.template_json.size() / 1024) + " KB, overrides " +
               std::to_string(docs.dynamic_overrides.size() / 1024) + " KB, settings defaults " +
               std::to_string(docs.settings_defaults.size() / 1024) + " KB, file-type database " +
               std::to_string(docs.file_types_db.size() / 1024) + " KB";
    }
    const std::string conf = gw() + "/conf/halvard.json";
    WriteFile(conf, std::regex_replace(ReadFile(conf), std::regex(R"("Port": *[0-9]+)"),
                                       "\"Port\": " + std::to_string(port)));
    SetNoneMode();
  }
  ~Tree() {
    if (!keep_) fs::remove_all(root_);
  }

  void SetNoneMode() const {
    WriteFile(gw() + "/rez/vexal_current_policy",
              R"({"PolicyType":"NONE","StateDir":")" + state() + R"(","UpdatesDir":""})");
  }
  void Keep() { keep_ = true; }
  std::string gw() const { return root_ + "/gw"; }
  std::string zm() const { return root_ + "/zm"; }
  std::string state() const { return gw() + "/state/local/REZ"; }
  const std::string& root() const { return root_; }
  const std::string& sizes() const { return sizes_; }

 private:
  std::string root_;
  std::string sizes_;
  bool keep_ = false;
};

// halvard running on the tree, stopped with SIGTERM when this goes.
class Service {
 public:
  Service(const std::string& halvard, const Tree& tree, int port) : port_(port) {
    std::fflush(stdout);  // else the child flushes the parent's buffered lines too
    start_ = Clock::now();
    pid_ = fork();
    if (pid_ < 0) Die("fork failed");
    if (pid_ == 0) {
      const std::string out = tree.root() + "/halvard.out";
      freopen(out.c_str(), "a", stdout);
      freopen(out.c_str(), "a", stderr);
      if (chdir(tree.gw().c_str()) != 0) _exit(127);
      setenv("GWDIR", tree.gw().c_str(), 1);
      setenv("ZMDIR", tree.zm().c_str(), 1);
      execl(halvard.c_str(), halvard.c_str(), "-conf", "halvard.json", "-log", "error", static_cast<char*>(nullptr));
      _exit(127);
    }
    running_services.push_back(pid_);
  }
  ~Service() {
    std::erase(running_services, pid_);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  // Milliseconds from the start to the first answer of /mode.
  double WaitReady() const {
    const auto deadline = start_ + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      if (Get(port_, "/mode").status == 200) return Ms(Clock::now() - start_);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    Die("halvard did not answer within 30 s");
  }
  long RssKb() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
  }

 private:
  int port_;
  pid_t pid_ = -1;
  Clock::time_point start_;
};

// The merge script's entry run in a fresh interpreter: the interpreter
// alone, without a child process, limits or conversions.
double MergeAloneMs(const std::string& script, const std::string& base, const std::string& overrides) {
  const std::string program = script + "\nEntryPoint.getFullDynamicContent(baseJson, overridesJson);";
  const auto start = Clock::now();
  duk_context* ctx = duk_create_heap_default();
  duk_push_lstring(ctx, base.data(), base.size());
  duk_put_global_string(ctx, "baseJson");
  duk_push_lstring(ctx, overrides.data(), overrides.size());
  duk_put_global_string(ctx, "overridesJson");
  if (duk_peval_lstring(ctx, program.data(), program.size()) != 0) Die("merge script failed");
  std::string merged = duk_safe_to_string(ctx, -1);
  duk_destroy_heap(ctx);
  if (merged.size() < 2) Die("merge script answered nothing");
  return Ms(Clock::now() - start);
}

// The user override of the state object for uid, as the service hands it to
// the merge script: decoded and encoded again compactly.
std::string UserOverrideText(const std::string& overrides_file, const std::string& uid) {
  auto [all, err] = utils::DecodeAny(ReadFile(overrides_file));
  if (err) Die("overrides: " + err.message());
  for (const auto& element : all) {
    if (element.value("targetObjId", "") == uid) return utils::EncodeAny(element.at("userOverride")).value;
  }
  Die("no override for " + uid);
}

// Median milliseconds of runs of bash -c cmd with the system runner.
double ChainMs(const std::string& cmd, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    auto [out, err] = utils::SystemRunner().Run({"bash", "-c", cmd});
    if (err) Die(cmd + ": " + err.message() + " " + out);
    times.push_back(Ms(Clock::now() - start));
  }
  return Median(times);
}

// Successful GETs of target per second, from threads clients, for seconds.
double Rate(int port, const std::string& target, double seconds, int threads) {
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&] {
      while (Clock::now() < until) {
        (Get(port, target).status == 200 ? done : failed)++;
      }
    });
  }
  const auto start = Clock::now();
  for (auto& c : clients) c.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed > 0) std::printf("  (%ld failed requests of %s)\n", failed.load(), target.c_str());
  return static_cast<double>(done) / elapsed;
}

void Burst(int port, const std::string& target, int count, int threads) {
  std::atomic<int> next{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&] {
      while (next++ < count) Get(port, target);
    });
  }
  for (auto& c : clients) c.join();
}

double ReloadMs(int port, const Tree& tree) {
  const auto start = Clock::now();
  const Answer a = Get(port, "/reload?mode=VERIDANE&state_dir=" + tree.state());
  const double ms = Ms(Clock::now() - start);
  if (a.status != 200) Die("reload answered " + std::to_string(a.status) + ": " + a.body);
  return ms;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value for " + a);
      return argv[++i];
    };
    // Absolute: the service starts in its product tree.
    if (a == "--halvard")
      o.halvard = fs::absolute(value()).string();
    else if (a == "--compare")
      o.compare = fs::absolute(value()).string();
    else if (a == "--rounds")
      o.rounds = std::stoi(value());
    else if (a == "--reloads")
      o.reloads = std::stoi(value());
    else if (a == "--burst")
      o.burst = std::stoi(value());
    else if (a == "--rate-seconds")
      o.rate_seconds = std::stod(value());
    else if (a == "--starts")
      o.starts = std::stoi(value());
    else if (a == "--keep")
      o.keep = true;
    else
      Die("unknown option " + a);
  }
  return o;
}

}  // namespace

// One halvard build under test, with trees of its own (a port each).
struct Side {
  Side(std::string binary, bool keep) : halvard(std::move(binary)) {
    large_port = FreePort();
    large = std::make_unique<Tree>(large_port, true);
    demo_port = FreePort();
    while (demo_port == large_port) demo_port = FreePort();
    demo = std::make_unique<Tree>(demo_port, false);
    if (keep) large->Keep();
  }
  std::string halvard;
  int large_port = 0;
  int demo_port = 0;
  std::unique_ptr<Tree> large;
  std::unique_ptr<Tree> demo;
  std::vector<double> starts, demo_reloads, large_reloads;
};

int main(int argc, char** argv) {
  const Options opt = Parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  // Several builds are measured in turns, so that the load of the machine
  // falls on all of them alike.
  std::vector<std::unique_ptr<Side>> sides;
  sides.push_back(std::make_unique<Side>(opt.halvard, opt.keep));
  if (!opt.compare.empty()) sides.push_back(std::make_unique<Side>(opt.compare, false));
  const Tree& tree = *sides[0]->large;
  setenv("GWDIR", tree.gw().c_str(), 1);
  setenv("ZMDIR", tree.zm().c_str(), 1);
  setenv("GW_EVENTS_LOG", (tree.root() + "/events.log").c_str(), 1);
  setenv("CURL_CLI_LOG", (tree.root() + "/curl_cli.log").c_str(), 1);
  setenv("PATH", (tree.zm() + "/bin:" + std::getenv("PATH")).c_str(), 1);
  std::printf("tree: %s (%s)\n", tree.root().c_str(), tree.sizes().c_str());
  for (const auto& side : sides) std::printf("halvard: %s\n", side->halvard.c_str());

  // Start-up in NONE mode to the first answer, beside the two chains.
  for (int i = 0; i < opt.starts; ++i) {
    for (auto& side : sides) {
      side->large->SetNoneMode();
      const Service service(side->halvard, *side->large, side->large_port);
      side->starts.push_back(service.WaitReady());
    }
  }
  const double version_chain = ChainMs(utils::kGwVersionCommand, 9);
  const double listing_chain = ChainMs(utils::kZmUpdatesCommand, 9);
  const double cks_chain = ChainMs(tree.gw() + "/bin/ck_list", 9);

  // The demo tree's reload, whose time is mostly its three programs.
  {
    std::vector<std::unique_ptr<Service>> services;
    for (auto& side : sides) {
      services.push_back(std::make_unique<Service>(side->halvard, *side->demo, side->demo_port));
      services.back()->WaitReady();
      ReloadMs(side->demo_port, *side->demo);
    }
    for (int i = 0; i < 21; ++i) {
      for (auto& side : sides) side->demo_reloads.push_back(ReloadMs(side->demo_port, *side->demo));
    }
  }

  // The floor of a large reload, measured now, in this run.
  const std::string script = ReadFile(tree.gw() + "/bin/mdc_obj_ops.bundle.js");
  const std::string template_text =
      ReadFile(tree.gw() + "/rez/tp_veridane_policy/" + std::string(bench::kLargeTemplateName) + ".json");
  const std::string overrides_file = tree.state() + "/local.dynamic_overrides.json";
  const std::string profile_override = UserOverrideText(overrides_file, "prof-large-0001");
  const std::string policy_override = UserOverrideText(overrides_file, "pol-large-0001");
  auto [defaults, defaults_err] = utils::ReadJsonFileCompact(tree.gw() + "/conf/settings_policy_defaults.json");
  if (defaults_err) Die(defaults_err.message());

  std::vector<std::unique_ptr<Service>> services;
  for (auto& side : sides) {
    side->large->SetNoneMode();
    services.push_back(std::make_unique<Service>(side->halvard, *side->large, side->large_port));
    services.back()->WaitReady();
    ReloadMs(side->large_port, *side->large);  // the first reload warms the caches of the system
  }
  // Reloads and the floor's merges in turns, so that they see the same load.
  std::vector<double> merges;
  for (int i = 0; i < opt.reloads; ++i) {
    merges.push_back(MergeAloneMs(script, template_text, profile_override) +
                     MergeAloneMs(script, defaults, policy_override));
    for (auto& side : sides) side->large_reloads.push_back(ReloadMs(side->large_port, *side->large));
  }
  const double merge_alone = Median(merges);
  const double floor_ms = merge_alone + 2 * version_chain + cks_chain;

  std::printf("child chains alone: version query %.1f ms, update-bundle listing %.1f ms, identifier list %.1f ms\n",
              version_chain, listing_chain, cks_chain);
  std::printf(
      "large reload floor: %.1f ms (merge script alone %.1f ms + its three child chains one after the other "
      "%.1f ms)\n",
      floor_ms, merge_alone, 2 * version_chain + cks_chain);
  for (size_t k = 0; k < sides.size(); ++k) {
    Side& side = *sides[k];
    const int port = side.large_port;
    std::printf("\n== %s\n", side.halvard.c_str());
    std::printf(
        "start-up (NONE) to first answer: median %.1f ms over %d starts (its two chains one after the "
        "other: %.1f ms)\n",
        Median(side.starts), opt.starts, version_chain + listing_chain);
    std::printf("demo VERIDANE reload: median %.1f ms over 21 (its three programs one after the other: %.1f ms)\n",
                Median(side.demo_reloads), 2 * version_chain + cks_chain);
    const double reload = Median(side.large_reloads);
    std::printf(
        "large VERIDANE reload: median %.1f ms over %d; floor %.1f ms; ratio %.2f (target <= 1.5); against the "
        "merges and one chain %.2f\n",
        reload, opt.reloads, floor_ms, reload / floor_ms, reload / (merge_alone + version_chain));

    // Keys: the loopback transform key against the plain key, interleaved.
    const std::string plain = "/policy/" + std::string(bench::kPlainKey);
    const std::string loopback = "/policy/" + std::string(bench::kLoopbackKey);
    const Answer probe = Get(port, loopback);
    if (probe.status != 200 || probe.body.find("emulation_location") == std::string::npos) {
      Die("the loopback key answered " + std::to_string(probe.status) + ": " + probe.body);
    }
    double plain_rate = 0;
    double loopback_rate = 0;
    for (int i = 0; i < 2; ++i) {
      plain_rate += Rate(port, plain, opt.rate_seconds / 2, 4) / 2;
      loopback_rate += Rate(port, loopback, opt.rate_seconds / 2, 4) / 2;
    }
    std::printf(
        "keys (4 clients, new connection per request): plain %.0f/s, loopback transform %.0f/s; ratio "
        "%.2f (target >= 0.25)\n",
        plain_rate, loopback_rate, loopback_rate / plain_rate);

    // Resident memory over rounds of (a transform burst, a large reload), on
    // a service started afresh.
    services[k].reset();
    side.large->SetNoneMode();
    const Service service(side.halvard, *side.large, port);
    service.WaitReady();
    std::vector<long> rss;
    std::string list;
    for (int r = 0; r < opt.rounds; ++r) {
      Burst(port, loopback, opt.burst, 4);
      ReloadMs(port, *side.large);
      rss.push_back(service.RssKb());
      list += (r ? " " : "") + std::to_string(rss.back() / 1024);
    }
    const long peak = *std::max_element(rss.begin(), rss.end());
    std::printf(
        "resident memory after each of %d rounds (burst of %d, large reload), MiB: %s; peak/first %.2f "
        "(target <= 1.5)\n",
        opt.rounds, opt.burst, list.c_str(), static_cast<double>(peak) / static_cast<double>(rss.front()));
  }
  return 0;
}
