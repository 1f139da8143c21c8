// Building an application from a configuration, and building the
// configuration on a thread of its own.
#include <pthread.h>

#include <fmt/format.h>

#include "framework/application.h"
#include "framework/qt_app.h"
#include "framework/store.h"

namespace orvanite::framework {

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(plugin);
  return *this;
}
Builder& Builder::launch_at_login_args(std::vector<std::string> args) {
  launch_args_ = std::move(args);
  return *this;
}
Builder& Builder::setup(SetupFn fn) {
  setup_ = std::move(fn);
  return *this;
}
Builder& Builder::on_window_event(WindowEventFn fn) {
  window_event_ = std::move(fn);
  return *this;
}
Builder& Builder::commands(CommandRouter router) {
  router_ = std::move(router);
  return *this;
}

Result<std::unique_ptr<Application>> Builder::build(const AppConfig& config) {
  // The version is checked before any toolkit object is created.
  if (!is_semantic_version(config.version)) return err(fmt::format("invalid version {}", config.version));
  auto app = std::make_unique<qt::QtApp>(config, plugins_, launch_args_, setup_, window_event_, router_);
  // If building the windows fails, the error is returned and the app is destroyed when this scope
  // ends.
  if (auto built = app->build_windows(); !built) return err(built.error());
  return std::unique_ptr<Application>(std::move(app));
}

Result<AppConfig> build_on_thread(std::size_t stack_bytes, const std::function<Result<AppConfig>()>& fn) {
  // The job lives on this stack frame; the join below keeps it alive until the thread has written
  // its result.
  struct Job {
    const std::function<Result<AppConfig>()>* fn;
    std::optional<Result<AppConfig>> result;
  } job{&fn, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        j->result.emplace((*j->fn)());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns the error number directly instead of setting errno.
  if (rc != 0) return err(os_error_text(rc));
  pthread_join(thread, nullptr);
  // After the join, the thread body has already filled the result.
  return std::move(*job.result);
}

}  // namespace orvanite::framework
