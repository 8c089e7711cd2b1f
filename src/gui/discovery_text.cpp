#include "gui/discovery_text.h"

#include <QCoreApplication>
#include <QStringList>

namespace kestrovane {

namespace {

QString tr(const char* text) { return QCoreApplication::translate("DiscoveryText", text); }

QString joined(const std::vector<std::string>& names) {
    QStringList out;
    for (const std::string& name : names) out << QString::fromStdString(name);
    return out.join(QStringLiteral(", "));
}

}  // namespace

QString discoveryText(const DiscoveryStatus& s) {
    using Kind = DiscoveryStatus::Kind;
    switch (s.kind) {
        case Kind::found:
            return {};
        case Kind::ddcOff:
            return tr("%1 が DDC/CI に応答しません。モニターのメニューで DDC/CI をオンにしてください。").arg(joined(s.silent));
        case Kind::noPermission:
            return tr("%1 を開く権限がありません。ユーザーを i2c グループに追加するか、パッケージの udev "
                      "ルールをインストールして、ログインし直してください。")
                .arg(QString::fromStdString(s.path));
        case Kind::noDeviceNodes:
            return tr("/dev/i2c-* がありません。i2c-dev モジュールを読み込んでください (modprobe i2c-dev)。");
        case Kind::noConnectors:
            return tr("ディスプレイの接続端子が見つかりません。");
        case Kind::noneConnected:
            return tr("DDC/CI に対応したモニターが接続されていません。");
    }
    return {};
}

}  // namespace kestrovane
