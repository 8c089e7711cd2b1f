#include "gui/discovery_text.h"

#include <QCoreApplication>
#include <QStringList>
#include <string_view>

namespace kestrovane {

namespace {

bool startsWith(const std::string& s, std::string_view prefix) {
    return s.rfind(prefix, 0) == 0;
}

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
            return QCoreApplication::translate(
                       "DiscoveryText",
                       "%1 が DDC/CI に応答しません。モニターのメニューで DDC/CI をオンにしてください。")
                .arg(joined(s.silent));
        case Kind::noPermission:
            return QCoreApplication::translate(
                       "DiscoveryText",
                       "%1 を開く権限がありません。ユーザーを i2c グループに追加するか、パッケージの udev "
                       "ルールをインストールして、ログインし直してください。")
                .arg(QString::fromStdString(s.path));
        case Kind::noDeviceNodes:
            return QCoreApplication::translate(
                "DiscoveryText",
                "/dev/i2c-* がありません。i2c-dev モジュールを読み込んでください (modprobe i2c-dev)。");
        case Kind::noConnectors:
            return QCoreApplication::translate("DiscoveryText", "ディスプレイの接続端子が見つかりません。");
        case Kind::noneConnected:
            return QCoreApplication::translate("DiscoveryText", "DDC/CI に対応したモニターが接続されていません。");
    }
    return {};
}

QString advertisementText(const std::string& change) {
    // The first words say what happened; the rest (a name, the responder's error text) is in the
    // tooltip and the log.
    struct Case {
        std::string_view prefix;
        const char* text;
    };
    static constexpr Case cases[] = {
        {"not registered yet", QT_TRANSLATE_NOOP("DiscoveryText", "まだ登録していません。")},
        {"daemon running", QT_TRANSLATE_NOOP("DiscoveryText", "登録しています。")},
        {"registering", QT_TRANSLATE_NOOP("DiscoveryText", "登録しています。")},
        {"daemon registering its host name",
         QT_TRANSLATE_NOOP("DiscoveryText", "avahi-daemon がホスト名を登録し終えるのを待っています。")},
        {"host name collision",
         QT_TRANSLATE_NOOP(
             "DiscoveryText",
             "ネットワーク上にこのホスト名がもう一つあります。avahi-daemon が別の名前にするのを待っています。")},
        {"daemon not running",
         QT_TRANSLATE_NOOP("DiscoveryText", "avahi-daemon が動いていません。起動すれば自動で登録します。")},
        {"daemon failure", QT_TRANSLATE_NOOP("DiscoveryText", "avahi-daemon でエラーが起きました。")},
        {"registration failed", QT_TRANSLATE_NOOP("DiscoveryText", "DNS-SD への登録に失敗しました。")},
        {"name collision",
         QT_TRANSLATE_NOOP("DiscoveryText", "同じ名前のサービスがあるため、別の名前で登録し直しています。")},
        {"system bus not available",
         QT_TRANSLATE_NOOP("DiscoveryText", "システムの D-Bus につながらないため、avahi-daemon を使えません。")},
        {"withdrawn", QT_TRANSLATE_NOOP("DiscoveryText", "登録を取り下げました。")},
    };
    for (const Case& c : cases) {
        if (startsWith(change, c.prefix)) return QCoreApplication::translate("DiscoveryText", c.text);
    }
    return QCoreApplication::translate("DiscoveryText", "DNS-SD に登録されていません。");
}

}  // namespace kestrovane
