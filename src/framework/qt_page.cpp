// What a window's page reaches: the embedded assets under the app scheme,
// and the application through the bridge object of the web channel.
#include <QBuffer>
#include <QFile>
#include <QWebEngineUrlRequestJob>

#include "framework/qt_app.h"
#include "framework/qt_internal.h"

namespace orvanite::framework::qt {

QString bridge_script(const std::string& label) {
  QFile channel(":/qtwebchannel/qwebchannel.js");
  QFile bridge(":/orvanite/framework/bridge.js");
  if (!channel.open(QIODevice::ReadOnly) || !bridge.open(QIODevice::ReadOnly)) return {};
  QString body = QString::fromUtf8(bridge.readAll());
  body.replace("__ORVANITE_LABEL__", qs(Json(label).dump()));
  return "(function () {\n" + QString::fromUtf8(channel.readAll()) + "\n" + body + "\n})();\n";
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
