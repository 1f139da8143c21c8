// What a window's page reaches: the embedded assets under the app scheme,
// and the application through the bridge object of the web channel; and
// where its navigations may go.
#include <QBuffer>
#include <QFile>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineUrlRequestJob>

#include "framework/opener.h"
#include "framework/qt_app.h"
#include "framework/qt_internal.h"

namespace orvanite::framework::qt {

QString bridge_script(const std::string& label, bool software) {
  QFile channel(":/qtwebchannel/qwebchannel.js");
  QFile bridge(":/orvanite/framework/bridge.js");
  if (!channel.open(QIODevice::ReadOnly) || !bridge.open(QIODevice::ReadOnly)) return {};
  QString body = QString::fromUtf8(bridge.readAll());
  body.replace("__ORVANITE_LABEL__", qs(Json(label).dump()));
  body.replace("__ORVANITE_RENDERING__", software ? "\"software\"" : "\"gpu\"");
  // The document's own origin is read before any of its scripts can run.
  QString origin = qs(Json(app_origin().toStdString()).dump());
  return "(function () {\nif (location.protocol + \"//\" + location.host !== " + origin + ") return;\n" +
         QString::fromUtf8(channel.readAll()) + "\n" + body + "\n})();\n";
}

QString app_origin() { return QString("%1://%2").arg(ASSET_SCHEME, ASSET_HOST); }

bool is_app_url(const QUrl& url) {
  return url.scheme() == ASSET_SCHEME && url.host() == ASSET_HOST && url.port() == -1;
}

AppPage::AppPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
  // Left unanswered, the request opens no window: window.open() gives null.
  connect(this, &QWebEnginePage::newWindowRequested, this, [](QWebEngineNewWindowRequest& request) {
    (void)open_url(request.requestedUrl().toEncoded().toStdString());
  });
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
  if (is_app_url(url)) return true;
  if (is_main_frame && type == NavigationTypeLinkClicked) (void)open_url(url.toEncoded().toStdString());
  return false;
}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  auto served = assets_.serve(job->requestUrl().path().toStdString());
  if (!served) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray(served->bytes.data(), static_cast<qsizetype>(served->bytes.size())));
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(served->mime_type), buffer);
}

void Bridge::invoke(int id, const QString& command, const QString& args_json) {
  app_.dispatch(*this, label_, id, command, args_json);
}

}  // namespace orvanite::framework::qt
