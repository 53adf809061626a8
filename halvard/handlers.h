#pragma once

// The nine routes of the service and the state they share.
//
// The loaded policy is one immutable Manager, published through
// utils::Published: a request reads it once, without a lock, and keeps it to
// its end. Reloads are serial: the server runs /reload one at a time
// (THREADS.md). Which thread runs each route is the server's (placement.h);
// the route table states only what each route's work does.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "halvard/router.h"
#include "policy/policy.h"
#include "policy/profiles_handler.h"
#include "transform/effect.h"
#include "utils/bridge/collector_bridge.h"
#include "utils/http.h"
#include "utils/latest_task_queue.h"
#include "utils/logger.h"
#include "utils/paths.h"
#include "utils/published.h"

namespace halvard {

// What the routes call in the rest of the service; tests substitute fakes.
struct HandlerDeps {
  using TransformFn = std::function<std::string(const std::string& name, const utils::Logger& logger,
                                                const std::string& param, const std::string& data)>;
  using LoadFn = std::function<utils::Result<policy::LoadOutcome>(policy::Mode mode, const std::string& state_dir,
                                                                  const std::string& updates_dir,
                                                                  const policy::VersionInputs& versions)>;
  using EventFn = std::function<void(bool is_error, const std::string& text)>;
  using ConvertFn = std::function<utils::Result<std::string>(const std::string& report)>;
  using ReportFn = std::function<void(const std::string& report)>;
  using ReportChangeFn = std::function<void(const std::string& previous, const std::string& next)>;

  TransformFn transform;
  // What running the named transform involves; empty: that it may block,
  // for every one.
  std::function<transform::Effect(const std::string& name)> transform_effect;
  LoadFn load_policy;
  EventFn send_event;
  ConvertFn convert_report;
  ReportFn send_report;
  ReportChangeFn send_report_by_policy_change;
  std::string current_policy_path;
  // The product tree that a reload's "$GWDIR" directories name.
  utils::ProductPaths paths;

  // The service's own wiring over the product tree at paths; policy loads
  // read its set files through tracker, and events and uploads go through
  // bridge; both outlive the handlers.
  static HandlerDeps Production(const utils::ProductPaths& paths, tolvane_wrapper::Tracker& tracker,
                                const utils::CollectorBridge& bridge);
};

class Handlers {
 public:
  Handlers(utils::Logger logger, std::shared_ptr<const policy::Manager> policy, HandlerDeps deps);
  // Drops a report upload still waiting and waits for the running one.
  ~Handlers();

  void VexalQueryHandler(const utils::HttpRequest& req, utils::HttpResponse& res);
  void GlobalPolicyQueryHandler(const utils::HttpRequest& req, utils::HttpResponse& res);
  void VexalGetProfileHandler(const utils::HttpRequest& req, utils::HttpResponse& res);
  void VexalGetModeHandler(const utils::HttpRequest& req, utils::HttpResponse& res);
  // The whole reload on the calling thread: its "Start" record, the reload
  // and the record of its end. The server runs the same steps apart: the
  // first as the request arrives, the last once its answer is written
  // (Routes).
  void ReloadHandler(const utils::HttpRequest& req, utils::HttpResponse& res);
  void VexalGetReloadMsgHandler(const utils::HttpRequest& req, utils::HttpResponse& res);
  void VexalGetInfoHandler(const utils::HttpRequest& req, utils::HttpResponse& res);
  void VexalGetDiagnosticsHandler(const utils::HttpRequest& req, utils::HttpResponse& res);
  void NumOfProfilesHandler(const utils::HttpRequest& req, utils::HttpResponse& res);

  // The routes in their registration order, each with what its work does.
  // A /policy/ request is placed by the transform its key runs in the
  // policy it reads once, and answered from that same policy.
  std::vector<Route> Routes();

 private:
  // The /policy/ answer from a key-map mode's profiles, and from the local-set
  // profiles (TRADITIONAL, or a mapped key with a local-set path).
  void HandleVeridanePolicyQuery(const policy::ProfilesHandler& profiles, const std::string& key,
                                 const utils::HttpRequest& req, utils::HttpResponse& res);
  void HandleLocalSetQuery(const policy::ProfilesHandler& profiles, const std::string& key,
                           const utils::HttpRequest& req, utils::HttpResponse& res);
  // The /policy/ answer from manager, which the caller read once.
  void Query(const std::shared_ptr<const policy::Manager>& manager, const utils::HttpRequest& req,
             utils::HttpResponse& res);
  // What answering a /policy/ request does under manager.
  Work QueryWork(const policy::Manager* manager, const utils::HttpRequest& req) const;
  // Queues a report upload that nobody waits for: one runs at a time and a
  // newer one replaces the one waiting. A failure to start one is logged.
  void StartReportTask(std::function<void()> task);
  // The reload proper; ReloadHandler times it. Reloads never overlap (see
  // the top of this file).
  void Reload(const utils::HttpRequest& req, utils::HttpResponse& res, const utils::Logger& logger);
  // A reload's logger: its records carry caller=ReloadHandler, wherever the
  // server runs its steps.
  static utils::Logger ReloadLogger();
  // A reload's start: the record "Start"; what it answers writes the
  // record of the reload's end with the time since.
  std::function<void()> BeginReload();

  utils::Logger logger_;
  utils::Published<policy::Manager> policy_ptr_;
  HandlerDeps deps_;
  utils::LatestTaskQueue reports_;
};

// The versions a policy load compares, from the configuration; in_policy_inst
// tells whether the load installs a policy. What the checks find goes into
// the configuration's reload fields as they find it.
policy::VersionInputs ConfiguredVersions(bool in_policy_inst);

// The one writer of the configuration's reload fields: what a load's version
// checks found, and whether the load installs a policy.
void SetReloadFields(const policy::VersionOutcome& found, bool in_policy_inst);

}  // namespace halvard
