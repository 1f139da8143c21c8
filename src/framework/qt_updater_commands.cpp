// The updater as the page drives it: check, download, install, and the
// resource ids under which the page holds an offered update.
#include <fmt/format.h>

#include "framework/os_info.h"
#include "framework/qt_app.h"

namespace orvanite::framework::qt {

// Registers the updater's page commands on the router and keeps each offered update in updates_,
// under a numeric resource id that is handed back to the page. check asks the Updater for a newer
// release; if there is one, it stores it as a HeldUpdate and returns its fields with a new rid.
// download, install and download_and_install look that rid up, lock the held update's own mutex
// and work on it, and resources close drops the rid. Downloaded bytes wait in the held update's
// package between download and install. held_update is the lookup they share: it returns null for
// an unknown rid, and updates_mutex_ is held only during the map access.
std::shared_ptr<QtApp::HeldUpdate> QtApp::held_update(std::uint32_t rid) {
  std::lock_guard lock(updates_mutex_);
  auto it = updates_.find(rid);
  return it == updates_.end() ? nullptr : it->second;
}

// Network and disk work runs on workers; download events reach the page as
// events named after the id it passed.
void QtApp::add_updater_commands() {
  // The platform and architecture are joined with a dash, so "linux" and "x86_64" would give
  // "linux-x86_64". The directory of the running executable is passed as well.
  updater_ = std::make_unique<Updater>(config_.updater, config_.version, os_platform() + "-" + os_arch(),
                                       std::filesystem::path(exe_path_).parent_path());
  router_.add_granted("plugin:updater|check", "updater:allow-check", CommandMode::Async,
                      [this](Invocation&) -> CommandResult {
                        // check yields a result holding an optional: an error fails the command,
                        // and an empty optional means there is no update, which answers null.
                        auto update = updater_->check();
                        if (!update) return err(update.error());
                        if (!*update) return Json(nullptr);
                        auto held = std::make_shared<HeldUpdate>();
                        // The update moves into a shared holder, so the reply and later commands
                        // all read this one copy.
                        held->update = std::move(**update);
                        const Update& u = held->update;
                        Json out{{"currentVersion", u.current_version}, {"version", u.version}, {"date", u.date},
                                 {"body", u.body}, {"rawJson", u.raw_json}};
                        // The rid is read and advanced under the same lock as the map insert, so
                        // two concurrent checks cannot get the same id.
                        std::lock_guard lock(updates_mutex_);
                        out["rid"] = next_update_rid_;
                        updates_[next_update_rid_++] = std::move(held);
                        return out;
                      });
  // Builds the progress callback for one download. An empty id gives an empty function; otherwise
  // each event is emitted under the prefix followed by the id, so id "7" gives
  // UPDATER_DOWNLOAD_EVENT_PREFIX + "7".
  auto event_sink = [this](const std::string& id) -> DownloadEventFn {
    if (id.empty()) return {};
    std::string name = UPDATER_DOWNLOAD_EVENT_PREFIX + id;
    return [this, name](const DownloadEvent& e) {
      Json payload;
      switch (e.kind) {
        case DownloadEvent::Kind::Started:
          payload = {{"event", "Started"}, {"data", Json::object()}};
          // contentLength is added only when the size is known; otherwise data stays an empty
          // object.
          if (e.content_length) payload["data"]["contentLength"] = *e.content_length;
          break;
        case DownloadEvent::Kind::Progress:
          payload = {{"event", "Progress"}, {"data", {{"chunkLength", e.chunk_length}}}};
          break;
        case DownloadEvent::Kind::Finished:
          payload = {{"event", "Finished"}};
          break;
      }
      (void)emit(name, payload);
    };
  };
  // A null onEvent maps to the empty id, which means no events are sent; any other value must be a
  // string.
  auto read_event_id = [](const Json& v) -> Result<std::string> {
    if (v.is_null()) return std::string();
    return read_string(v);
  };
  // Reads rid, finds the held update and runs fn while holding that update's mutex. Two commands
  // on one rid therefore run one after the other, while other rids and the map stay free during
  // fn.
  auto with_update = [this](Invocation& inv, const std::function<CommandResult(HeldUpdate&)>& fn) -> CommandResult {
    auto rid = inv.arg_u32("rid");
    if (!rid) return err(rid.error());
    auto held = held_update(*rid);
    if (!held) return err("resource id is invalid");
    std::lock_guard lock(held->mutex);
    return fn(*held);
  };
  router_.add_granted("plugin:updater|download", "updater:allow-download", CommandMode::Async,
                      [this, with_update, event_sink, read_event_id](Invocation& inv) -> CommandResult {
                        auto id = inv.arg("onEvent", read_event_id);
                        if (!id) return err(id.error());
                        return with_update(inv, [&](HeldUpdate& h) -> CommandResult {
                          auto bytes = updater_->download(h.update, event_sink(*id));
                          if (!bytes) return err(bytes.error());
                          // The package is kept for a later install command; a second download
                          // replaces it.
                          h.package = std::move(*bytes);
                          return Json(nullptr);
                        });
                      });
  router_.add_granted("plugin:updater|install", "updater:allow-install", CommandMode::Async,
                      [this, with_update](Invocation& inv) -> CommandResult {
                        return with_update(inv, [&](HeldUpdate& h) -> CommandResult {
                          // install on a rid needs an earlier successful download on the same rid.
                          if (!h.package) return err("the update has not been downloaded");
                          auto ok = updater_->install(h.update, *h.package);
                          if (!ok) return err(ok.error());
                          // The package is dropped after a successful install, so installing again
                          // fails until the update is downloaded again.
                          h.package.reset();
                          return Json(nullptr);
                        });
                      });
  router_.add_granted("plugin:updater|download_and_install", "updater:allow-download-and-install",
                      CommandMode::Async,
                      [this, with_update, event_sink, read_event_id](Invocation& inv) -> CommandResult {
                        auto id = inv.arg("onEvent", read_event_id);
                        if (!id) return err(id.error());
                        return with_update(inv, [&](HeldUpdate& h) -> CommandResult {
                          // Here the bytes stay local and are never stored in the held update.
                          auto bytes = updater_->download(h.update, event_sink(*id));
                          if (!bytes) return err(bytes.error());
                          auto ok = updater_->install(h.update, *bytes);
                          if (!ok) return err(ok.error());
                          return Json(nullptr);
                        });
                      });
  // Frees a held update; an unknown or already closed rid is an error. A command already running
  // on it keeps its own shared_ptr until it ends.
  router_.add_granted("plugin:resources|close", "core:resources:allow-close", CommandMode::Sync,
                      [this](Invocation& inv) -> CommandResult {
                        auto rid = inv.arg_u32("rid");
                        if (!rid) return err(rid.error());
                        std::lock_guard lock(updates_mutex_);
                        if (updates_.erase(*rid) == 0) return err("resource id is invalid");
                        return Json(nullptr);
                      });
}

}  // namespace orvanite::framework::qt
